#include "session/http_session.h"

#include <chrono>

#include "http/icecast_sender.h"
#include "http/shoutcast_sender.h"

namespace qv {

void CHttpSession::NotifyConnectionLost() { Notify(WM_CONNECTION_LOST, 0); }

int CHttpSession::FailedStep(CSocketSender& sender) {
  if (WaitForEvent(stopEvent_, kRetryPauseMs)) {
    sender.Stop();
    return -1;
  }
  NotifyConnectionLost();
  sender.Stop();
  return 0;
}

int CHttpSession::ConnectSink() {
  std::unique_ptr<CSocketSender> sender;
  if (params_.type == kStreamShoutcast) {
    sender = std::make_unique<CShoutcastSender>(stopEvent_);
  } else if (params_.type == kStreamIcecast2) {
    sender = std::make_unique<CIcecastSender>(params_.fileName, stopEvent_);
  } else {
    ReportError(1);
    return -1;
  }

  // The send buffer holds 16 seconds of the stream, so a unit goes out at once unless the
  // connection has stalled. Connect's own result is not needed: the wait below tells.
  const int sendBufferBytes = params_.encoderConfig.bitrate * 16 / 8;
  sender->Connect(params_.host, params_.port, sendBufferBytes);

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  while (!sender->IsWritable()) {
    if (Clock::now() - started > std::chrono::milliseconds(kConnectTimeoutMs)) {
      NotifyConnectionLost();
      sender->Stop();
      return 0;
    }
    if (WaitForEvent(stopEvent_, kRetryPauseMs)) {
      sender->Stop();
      return -1;
    }
  }

  if (sender->Login(params_.password) != 0) return FailedStep(*sender);
  if (stopEvent_.IsSet()) {
    sender->Stop();
    return -1;
  }
  const WaveFormat& wf = params_.waveFormat;
  if (sender->SendHeaders(params_.name, params_.description, params_.url, params_.encoderConfig.bitrate / 1000,
                          params_.genre, params_.isPublic, static_cast<int>(wf.samplesPerSec),
                          wf.channels) != 0) {
    return FailedStep(*sender);
  }
  if (stopEvent_.IsSet()) {
    sender->Stop();
    return -1;
  }

  const std::string title = CurrentTitle();
  sender->SetTitle(title);
  if (!title.empty()) Notify(WM_TITLE_SENT, 0, title);
  AdoptSink(std::move(sender));
  return 0;
}

}  // namespace qv
