#include "session/rtsp_push_output.h"

#include <exception>
#include <memory>

#include "rtp/rtsp_push_sender.h"
#include "session/output.h"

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

void RtspPushOutput::NotifyConnectionLost(Output& output, std::string why) {
  output.Notify(Notification::Lost(StreamFamily::Rtp, LostCause::Connection, std::move(why)));
}

// Connect to the RTSP server, announce the stream, set up its track, start it, and hand the
// sender to the output as its sink.
//
// Two request exchanges exist (see RtspExchange). The record exchange goes first, as the
// servers in use today take only that one. A server that refuses SETUP or the start request
// of one exchange (an answer other than 200, a closed connection or silence, but not a stop)
// gets the other exchange on the next attempt, and so on back and forth; an exchange that has
// worked stays in use for every restart of the same session.
ConnectResult RtspPushOutput::Connect(Output& output) {
  Event& stop = output.stopEvent();
  std::unique_ptr<RtspPushSender> sender;
  try {
    sender = std::make_unique<RtspPushSender>(stop, pushExchange_, output.timers().replyTimeoutMs);
  } catch (const std::exception&) {
    // No memory, no event or no randomness: the sender cannot be made.
    return output.SenderNotCreated(StreamFamily::Rtp);
  }

  const StreamParams& p = output.params();
  // A connect that did not start never turns writable either, so the wait below tells.
  sender->OpenPushConnection(p.host, p.port, p.fileName, p.encoderConfig.bitrate * kPushSendBufferSeconds / 8);
  if (std::optional<ConnectResult> failed = output.AwaitConnect(*sender, [&sender] { return sender->IsWritable(); })) {
    return *failed;
  }

  // Any failure after the connect: no TEARDOWN (nothing plays yet), a pause that a stop cuts
  // short, then the retry notice.
  auto failed = [this, &output, &sender, &stop]() -> ConnectResult {
    const std::string why = AttemptFailureText(sender->LastFailure());
    sender->Stop();
    sender.reset();
    if (WaitForEvent(stop, output.timers().pushFailurePauseMs)) return {ConnectOutcome::GiveUp};
    NotifyConnectionLost(output, why);
    return {ConnectOutcome::RetryArranged};
  };

  bool announced = false;
  try {
    announced = sender->AnnounceWithAuth(p.user, p.password, p.name, p.description, p.pcmFormat.sampleRate,
                                         p.pcmFormat.channels, p.encoderConfig.bitrate, output.EncoderConfigString());
  } catch (const std::exception&) {
    // The announcement draws random numbers for its session id: none to be had.
    sender->Stop();
    return output.SenderNotCreated(StreamFamily::Rtp);
  }
  if (!announced) return failed();
  if (stop.IsSet()) {
    sender->Stop();
    return {ConnectOutcome::GiveUp};
  }
  if (!sender->SetupTrack() || !sender->StartStream()) {
    if (!stop.IsSet() && !sender->abortedEvent().IsSet()) pushExchange_ = OtherExchange(pushExchange_);
    return failed();
  }

  RtspPushSender& running = *sender;
  running.SetTimestampStep(output.SampleFramesPerUnit());
  const int reportMs = running.ReportIntervalSeconds() * kMillisecondsPerSecond;
  output.AdoptSink(std::move(sender));
  running.SendReport();
  ConnectResult connected(ConnectOutcome::Connected, p.url);
  connected.reportIntervalMs = reportMs;
  return connected;
}

}  // namespace qv
