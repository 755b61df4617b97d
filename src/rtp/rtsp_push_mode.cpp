// The push start of the RTP-family session: connect to the RTSP server, announce the stream,
// set up its track, start it, and hand the stream object to the pipeline as its sink.
//
// Two request exchanges exist (see RtspExchange). The record exchange goes first, as the
// servers in use today take only that one. A server that refuses SETUP or the start request
// of one exchange (an answer other than 200, a closed connection or silence, but not a stop)
// gets the other exchange on the next attempt, and so on back and forth; an exchange that has
// worked stays in use for every restart of the same session.
#include <chrono>
#include <exception>
#include <memory>

#include "rtp/rtp_stream_session.h"
#include "session/rtsp_session.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// A connect that has not completed after this long counts as failed.
constexpr auto kConnectTimeout = std::chrono::milliseconds(20000);
// Poll step of the connect wait.
constexpr int kConnectPollMs = 1000;
// Pause after a failed exchange before the retry is announced, so that a server that
// refuses does not get a new attempt at once.
constexpr int kFailurePauseMs = 10000;
// The send buffer holds this many seconds of the stream, so a frame goes out at once unless
// the connection has stalled for that long.
constexpr int kSendBufferSeconds = 32;
constexpr int kMillisecondsPerSecond = 1000;

RtspExchange OtherExchange(RtspExchange exchange) {
  return exchange == RtspExchange::Record ? RtspExchange::Play : RtspExchange::Record;
}

}  // namespace

int CRtspSession::StartPushMode() {
  std::unique_ptr<AacHbrStreamSession> stream;
  try {
    stream = std::make_unique<AacHbrStreamSession>(stopEvent_, pushExchange_);
  } catch (const std::exception&) {
    // No memory, no thread, no event or no randomness: the stream cannot be made.
    ReportError(1);
    return -1;
  }

  const StreamParams& p = params_;
  const WaveFormat& wf = p.waveFormat;
  // The result is not needed: a connect that did not start never turns writable either.
  stream->OpenPushConnection(p.host, p.port, p.fileName, p.encoderConfig.bitrate * kSendBufferSeconds / 8);

  const auto started = Clock::now();
  while (!stream->IsWritable()) {
    if (Clock::now() - started > kConnectTimeout) {
      NotifyConnectionLost();
      stream->Stop();
      return 0;
    }
    if (WaitForEvent(stopEvent_, kConnectPollMs)) {
      stream->Stop();
      return -1;
    }
  }

  // Any failure after the connect: no TEARDOWN (nothing plays yet), a pause that a stop cuts
  // short, then the retry notice.
  auto failed = [this, &stream] {
    stream->Stop();
    stream.reset();
    if (WaitForEvent(stopEvent_, kFailurePauseMs)) return -1;
    NotifyConnectionLost();
    return 0;
  };

  const std::string config = encoder_ ? encoder_->ConfigString() : "";
  if (stream->AnnounceWithAuth(p.user, p.password, p.name, p.description, wf.samplesPerSec, wf.channels,
                               p.encoderConfig.bitrate, config) != 0) {
    return failed();
  }
  if (stopEvent_.IsSet()) {
    stream->Stop();
    return -1;
  }
  if (stream->SetupTrack() != 0 || stream->StartStream() != 0) {
    if (!stopEvent_.IsSet() && !stream->abortedEvent().IsSet()) pushExchange_ = OtherExchange(pushExchange_);
    return failed();
  }

  AacHbrStreamSession& running = *stream;
  AdoptSink(std::move(stream));
  running.SetTimestampStep(wf.blockAlign != 0 ? static_cast<uint32_t>(inputBlockSize_ / wf.blockAlign) : 0);
  connected_ = true;
  running.SendReport();
  StartReportTimer(running.ReportIntervalSeconds() * kMillisecondsPerSecond);
  return 0;
}

}  // namespace qv
