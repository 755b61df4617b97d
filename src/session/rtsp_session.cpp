#include "session/rtsp_session.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "platform/random_source.h"
#include "rtp/multicast_sender.h"
#include "rtp/rtsp_push_sender.h"

namespace qv {

namespace {

// The push connection's send buffer holds this many seconds of the stream, so a frame goes
// out at once unless the connection has stalled for that long.
constexpr int kPushSendBufferSeconds = 32;
constexpr int kMillisecondsPerSecond = 1000;

RtspExchange OtherExchange(RtspExchange exchange) {
  return exchange == RtspExchange::Record ? RtspExchange::Play : RtspExchange::Record;
}

}  // namespace

RtspSession::~RtspSession() {
  stopEvent().Set();
  Stop();
}

RtspSession::ConnectResult RtspSession::ConnectSink() {
  return params().type == kStreamRtpMulticast ? StartMulticastMode() : StartPushMode();
}

void RtspSession::NotifyConnectionLost(std::string why) {
  KillReportTimer();
  if (params().type == kStreamRtpMulticast) multicastFailed_ = true;
  Notify(Notification::Lost(StreamFamily::Rtp, LostCause::Connection, std::move(why)));
}

void RtspSession::StartReportTimer(int periodSeconds) { SetTimer(kReportTimerId, periodSeconds * kMillisecondsPerSecond); }

void RtspSession::KillReportTimer() { KillTimer(kReportTimerId); }

void RtspSession::OnTimer(uint32_t timerId) {
  if (timerId != kReportTimerId) return;
  if (stopEvent().IsSet()) {
    KillReportTimer();
    return;
  }
  if (connected() && sink() != nullptr) sink()->SendReport();
}

// Push: connect to the RTSP server, announce the stream, set up its track, start it, and
// hand the sender to the pipeline as its sink.
//
// Two request exchanges exist (see RtspExchange). The record exchange goes first, as the
// servers in use today take only that one. A server that refuses SETUP or the start request
// of one exchange (an answer other than 200, a closed connection or silence, but not a stop)
// gets the other exchange on the next attempt, and so on back and forth; an exchange that has
// worked stays in use for every restart of the same session.
RtspSession::ConnectResult RtspSession::StartPushMode() {
  std::unique_ptr<RtspPushSender> sender;
  try {
    sender = std::make_unique<RtspPushSender>(stopEvent(), pushExchange_, timers().replyTimeoutMs);
  } catch (const std::exception&) {
    // No memory, no event or no randomness: the sender cannot be made.
    return SenderNotCreated(StreamFamily::Rtp);
  }

  const StreamParams& p = params();
  // A connect that did not start never turns writable either, so the wait below tells.
  sender->OpenPushConnection(p.host, p.port, p.fileName, p.encoderConfig.bitrate * kPushSendBufferSeconds / 8);
  if (std::optional<ConnectResult> failed = AwaitConnect(*sender, [&sender] { return sender->IsWritable(); })) {
    return *failed;
  }

  // Any failure after the connect: no TEARDOWN (nothing plays yet), a pause that a stop cuts
  // short, then the retry notice.
  auto failed = [this, &sender]() -> ConnectResult {
    const std::string why = AttemptFailureText(sender->LastFailure());
    sender->Stop();
    sender.reset();
    if (WaitForEvent(stopEvent(), timers().pushFailurePauseMs)) return {ConnectOutcome::GiveUp};
    NotifyConnectionLost(why);
    return {ConnectOutcome::RetryArranged};
  };

  bool announced = false;
  try {
    announced = sender->AnnounceWithAuth(p.user, p.password, p.name, p.description, p.pcmFormat.sampleRate,
                                         p.pcmFormat.channels, p.encoderConfig.bitrate, EncoderConfigString());
  } catch (const std::exception&) {
    // The announcement draws random numbers for its session id: none to be had.
    sender->Stop();
    return SenderNotCreated(StreamFamily::Rtp);
  }
  if (!announced) return failed();
  if (stopEvent().IsSet()) {
    sender->Stop();
    return {ConnectOutcome::GiveUp};
  }
  if (!sender->SetupTrack() || !sender->StartStream()) {
    if (!stopEvent().IsSet() && !sender->abortedEvent().IsSet()) pushExchange_ = OtherExchange(pushExchange_);
    return failed();
  }

  RtspPushSender& running = *sender;
  AdoptSink(std::move(sender));
  running.SetTimestampStep(SampleFramesPerUnit());
  running.SendReport();
  StartReportTimer(running.ReportIntervalSeconds());
  return {ConnectOutcome::Connected, p.url};
}

// Multicast: a new sender with a new random group, the SDP file for players, the first
// sender report at once and then one per report interval.
RtspSession::ConnectResult RtspSession::StartMulticastMode() {
  if (multicastFailed_) {
    multicastFailed_ = false;
    if (WaitForEvent(stopEvent(), timers().multicastFailurePauseMs)) return {ConnectOutcome::GiveUp};
  }
  const StreamParams& p = params();
  const int port = p.port > 0 ? p.port : TraitsOf(Destination::RtpMulticast).defaultPort;

  std::unique_ptr<MulticastSender> sender;
  int intervalSeconds = 0;
  try {
    sender = std::make_unique<MulticastSender>();
    // A socket that cannot be made shows at the first Send, which then reports the broken
    // connection and the session starts over.
    sender->OpenMulticastSockets(port, p.multicastTtl);
    RandomSource random;
    intervalSeconds = MulticastSender::ReportIntervalSeconds(p.encoderConfig.bitrate, random);
  } catch (const std::exception&) {
    // No memory, or no randomness for the stream's identity or group: nothing to send with.
    return SenderNotCreated(StreamFamily::Rtp);
  }

  sender->SetClockRate(static_cast<int32_t>(p.pcmFormat.sampleRate));
  sender->SetReportBitrate(p.encoderConfig.bitrate);
  // Players need the file to find the group, but the stream itself does not: one that
  // cannot be written is said, and the stream goes on.
  const bool sdpWritten = sender->WriteMulticastSdp(p.sdpFile, p.name, p.description, p.pcmFormat.sampleRate,
                                                    p.pcmFormat.channels, p.multicastTtl, EncoderConfigString());
  sender->SetTimestampStep(SampleFramesPerUnit());

  char address[64];
  std::snprintf(address, sizeof address, "Multicast Address: %s:%d", sender->groupText().c_str(), sender->port());
  MulticastSender& running = *sender;
  AdoptSink(std::move(sender));
  ConnectResult connected(ConnectOutcome::Connected, address);
  if (sdpWritten) {
    connected.playerAddress = running.sdpFileName();
  } else {
    connected.warning = std::string(kSdpNotWrittenText) + running.sdpError();
  }
  running.SendReport();
  StartReportTimer(intervalSeconds);
  return connected;
}

}  // namespace qv
