#include "session/multicast_output.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "platform/random_source.h"
#include "rtp/multicast_sender.h"
#include "session/output.h"

namespace qv {

namespace {

constexpr int kMillisecondsPerSecond = 1000;

}  // namespace

void MulticastOutput::NotifyConnectionLost(Output& output, std::string why) {
  failed_ = true;
  output.Notify(Notification::Lost(StreamFamily::Rtp, LostCause::Connection, std::move(why)));
}

// A new sender with a new random group, the SDP file for players, the first sender report at
// once and then one per report interval.
ConnectResult MulticastOutput::Connect(Output& output) {
  if (failed_) {
    failed_ = false;
    if (WaitForEvent(output.stopEvent(), output.timers().multicastFailurePauseMs)) return {ConnectOutcome::GiveUp};
  }
  const StreamParams& p = output.params();
  const int port = p.port > 0 ? p.port : TraitsOf(Destination::RtpMulticast).defaultPort;

  std::unique_ptr<MulticastSender> sender;
  int intervalSeconds = 0;
  try {
    sender = std::make_unique<MulticastSender>();
    // A socket that cannot be made shows at the first Send, which then reports the broken
    // connection and the output starts over.
    sender->OpenMulticastSockets(port, p.multicastTtl);
    RandomSource random;
    intervalSeconds = MulticastSender::ReportIntervalSeconds(p.encoderConfig.bitrate, random);
  } catch (const std::exception&) {
    // No memory, or no randomness for the stream's identity or group: nothing to send with.
    return output.SenderNotCreated(StreamFamily::Rtp);
  }

  sender->SetClockRate(static_cast<int32_t>(p.pcmFormat.sampleRate));
  sender->SetReportBitrate(p.encoderConfig.bitrate);
  // Players need the file to find the group, but the stream itself does not: one that
  // cannot be written is said, and the stream goes on.
  const bool sdpWritten = sender->WriteMulticastSdp(p.sdpFile, p.name, p.description, p.pcmFormat.sampleRate,
                                                    p.pcmFormat.channels, p.multicastTtl, output.EncoderConfigString());
  sender->SetTimestampStep(output.SampleFramesPerUnit());

  char address[64];
  std::snprintf(address, sizeof address, "Multicast Address: %s:%d", sender->groupText().c_str(), sender->port());
  MulticastSender& running = *sender;
  output.AdoptSink(std::move(sender));
  ConnectResult connected(ConnectOutcome::Connected, address);
  if (sdpWritten) {
    connected.playerAddress = running.sdpFileName();
  } else {
    connected.warning = std::string(kSdpNotWrittenText) + running.sdpError();
  }
  running.SendReport();
  connected.reportIntervalMs = intervalSeconds * kMillisecondsPerSecond;
  return connected;
}

}  // namespace qv
