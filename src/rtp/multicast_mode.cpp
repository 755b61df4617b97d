// The multicast start of the RTP-family session: a new sender with a new random group, the
// SDP file for players, the first sender report at once and then one per report interval.
#include <cstdio>
#include <exception>
#include <memory>

#include "platform/random_source.h"
#include "rtp/multicast_sender.h"
#include "session/rtsp_session.h"

namespace qv {

namespace {

// The RTP port when the stream parameters name none (the multicast start leaves the port
// at 0): the default port of RTP/AVP audio, with the RTCP reports on 5005 beside it. Port 0
// itself cannot be sent to.
constexpr int kDefaultMulticastPort = 5004;
constexpr int kMillisecondsPerSecond = 1000;

}  // namespace

int CRtspSession::StartMulticastMode() {
  const int port = params_.port > 0 ? params_.port : kDefaultMulticastPort;
  const int timeToLive = params_.multicastTtl;
  const WaveFormat& wf = params_.waveFormat;

  std::unique_ptr<MulticastSender> sender;
  int intervalSeconds = 0;
  try {
    sender = std::make_unique<MulticastSender>();
    // A socket that cannot be made shows at the first Send, which then reports the broken
    // connection and the session starts over.
    sender->OpenMulticastSockets(port, timeToLive);
    RandomSource random;
    intervalSeconds = MulticastSender::ReportIntervalSeconds(params_.encoderConfig.bitrate, random);
  } catch (const std::exception&) {
    // No memory, or no randomness for the stream's identity or group: nothing to send with.
    ReportError(1);
    return -1;
  }

  sender->SetClockRate(static_cast<int32_t>(wf.samplesPerSec));
  sender->SetReportBitrate(params_.encoderConfig.bitrate);
  const char* config = encoder_ ? encoder_->ConfigString() : "";
  sender->WriteMulticastSdp(params_.name, params_.description, wf.samplesPerSec, wf.channels, timeToLive, config);
  if (wf.blockAlign != 0) sender->SetTimestampStep(static_cast<uint32_t>(inputBlockSize_ / wf.blockAlign));

  char address[64];
  std::snprintf(address, sizeof address, "Multicast Address: %s:%d", sender->groupText().c_str(), sender->port());
  MulticastSender* const running = sender.get();
  AdoptSink(std::move(sender));
  params_.url = address;

  running->SendReport();
  StartReportTimer(intervalSeconds * kMillisecondsPerSecond);
  return 0;
}

}  // namespace qv
