#include "session/encoder_session.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "platform/overloaded.h"
#include "session/encoder_bank.h"
#include "session/stream_request.h"

namespace qv {

namespace {

// The status line of a server that did not start: the port (and the address, when one was
// chosen) the operator set, so the cause can be found, and that the stream is not affected.
std::string ServerFailureText(RtspServer::StartResult result, const RtspServerConfig& config) {
  std::string where = "port " + std::to_string(config.port);
  if (!config.bindAddress.empty()) where += " (address " + config.bindAddress + ")";
  const std::string problem =
      result == RtspServer::StartResult::PortInUse ? where + " is in use" : "cannot start on " + where;
  return "RTSP server: " + problem + "; the stream goes on without it.";
}
}  // namespace

EncoderSession::EncoderSession(SessionObserver& observer, const SessionTimers& timers)
    : observer_(observer),
      timers_(timers),
      recorder_([this](const std::string& why) { Notify(Notification::Recording(RecordingStatus::Stopped, why)); },
                [this](const std::string& path) { Notify(Notification::Recording(RecordingStatus::Recording, path)); }),
      listenerPoller_(timers.listenerPollMs) {}

EncoderSession::~EncoderSession() {
  stopEvent_.Set();
  Stop();
}

bool EncoderSession::StartSession(const StreamParams& params) {
  params_ = params;
  everConnected_ = false;
  inputLost_ = false;
  serverTried_ = false;
  recordingTried_ = false;
  earlierOverruns_ = 0;
  stats_.Reset();
  {
    std::lock_guard lock(metersLock_);
    metersOn_ = params.metersOn;
  }
  // The HTTP family announces the dialog's title when it connects. The RTP family carries
  // only titles handed over later: the dialog's field is not theirs, and whatever an earlier
  // stream left in it must not ride along with the first report.
  SetCurrentTitle(IsHttpFamily(params.type) ? params.title : std::string());
  if (!HasEnded()) Start();  // false when already running: the post below still reaches it
  if (params.countListeners) {
    if (std::optional<ListenerQuery> query = ListenerCountQuery()) {
      listenerPoller_.Start(std::move(*query), [this](std::optional<int> count) { stats_.SetListeners(count); });
    }
  }
  return Post(SessionStart{});
}

void EncoderSession::StopSession() {
  stopEvent_.Set();
  PostQuit();
  ResetLevels();
  capturing_ = false;
  connected_ = false;
  WaitForEvent(doneEvent_, kStopDoneWaitMs);
  if (!Join(kStopJoinWaitMs)) {
    // Every wait of the session is bounded and wakes on the stop event, so this is reached
    // only if something is badly stuck; a thread cannot be killed safely, so wait it out.
    Stop();
  }
}

void EncoderSession::SetMetersOn(bool on) {
  std::lock_guard lock(metersLock_);
  metersOn_ = on;
  ResetLevels();
}

void EncoderSession::ResetLevels() {
  {
    std::lock_guard lock(levelLock_);
    levels_ = LevelRecord{};
  }
  PostLevels(LevelRecord{});
}

void EncoderSession::SetSessionTitle(const std::string& title) {
  SetCurrentTitle(title);
  if (!title.empty()) Notify(Notification::Title(title));
  Post(SessionTitle{});
}

StreamStatsSnapshot EncoderSession::ReadStats() const { return stats_.Read(StreamStats::Clock::now()); }

std::vector<OutputStatus> EncoderSession::ReadOutputs() const {
  return {OutputStatus{0, std::string(kMainOutputName), connected_, ReadStats()}};
}

LevelRecord EncoderSession::CurrentLevels() {
  std::lock_guard lock(levelLock_);
  return levels_;
}

std::string EncoderSession::CurrentTitle() {
  std::lock_guard lock(titleLock_);
  return title_;
}

void EncoderSession::SetCurrentTitle(const std::string& title) {
  std::lock_guard lock(titleLock_);
  title_ = title;
}

void EncoderSession::OnMessage(const SessionMessage& message) {
  std::visit(Overloaded{
                 [this](const SessionStart&) { StartOrRestart(); },
                 [this](const SessionTitle&) { PushTitle(); },
                 [this](const SessionBlockDone& done) { OnBlockDone(done); },
                 [this](const SessionInputLost& lost) { OnInputLost(lost); },
             },
             message);
}

void EncoderSession::OnThreadEnd() {
  listenerPoller_.Stop();
  StopEverything();
  // Only here, at the session's end: restarts keep the server and its players, and the
  // recording its file.
  server_.Stop();
  recorder_.End();
  doneEvent_.Set();
}

void EncoderSession::StartOrRestart() {
  if (connected_) return;
  StopEverything();

  // While the input is away, only the input is tried, once a second: no encoder is made and
  // no status line shown for an attempt that cannot stream. The block size is the last
  // encoder's; the parameters have not changed since.
  if (inputLost_ && !InputIsBack()) return;

  auto giveUp = [this] { PostQuit(); };
  Notify(Notification::Status(SessionStep::InitEncoder));
  if (CreateEncoder() != 0) return giveUp();
  StartServerOnce();
  StartRecordingOnce();

  Notify(Notification::Status(SessionStep::Connecting));
  const ConnectResult connect = ConnectSink();
  switch (connect.outcome) {
    case ConnectOutcome::GiveUp:
      return giveUp();
    case ConnectOutcome::RetryArranged:
      // Go again at once: the failed attempt already waited its one, ten or twenty seconds.
      Post(SessionStart{});
      return;
    case ConnectOutcome::Connected:
      break;
  }

  Notify(Notification::Status(SessionStep::InitSound));
  if (const CaptureError error = StartCapture(); error != CaptureError::None) {
    if (!everConnected_) {
      ReportError(SessionErrorFrom(error));
      return giveUp();
    }
    // The input went away again between the check and the open: wait for it as before.
    inputLost_ = true;
    Post(SessionStart{});
    return;
  }

  Notify(Notification::Status(SessionStep::Connected, connect.destination, connect.playerAddress));
  if (!connect.warning.empty()) Notify(Notification::Warning(connect.warning));
  everConnected_ = true;
  capturing_ = true;
  connected_ = true;
  Post(SessionTitle{});
}

bool EncoderSession::InputIsBack() {
  SoundInput probe;
  if (probe.Open(params_.deviceKey, params_.pcmFormat, inputBlockSize_, [](int, size_t) {}) == CaptureError::None) {
    inputLost_ = false;
    return true;
  }
  Notify(Notification::InputLost());
  if (WaitForEvent(stopEvent_, timers_.inputRetryPauseMs)) {
    PostQuit();
  } else {
    Post(SessionStart{});
  }
  return false;
}

void EncoderSession::OnInputLost(const SessionInputLost& lost) {
  if (stopEvent_.IsSet() || !capturing_ || lost.generation != captureGeneration_) return;
  // Like a lost connection: the stream starts over, with the server connection made again
  // once the input is back, so listeners hear it from a clean start.
  connected_ = false;
  capturing_ = false;
  inputLost_ = true;
  Post(SessionStart{});
}

void EncoderSession::PushTitle() {
  if (connected_ && capturing_ && sink_) sink_->SetTitle(CurrentTitle());
}

int EncoderSession::CreateEncoder() {
  auto encoder = std::make_unique<AacEncoder>();
  encoder->SetUnitHandler([this](std::span<const uint8_t> unit) {
    server_.PushUnit(unit);
    if (!sink_) return true;
    const int sent = sink_->Send(unit);
    if (sent < 0) return false;
    // 0: nothing went out (a stop came, or a datagram found no room), so nothing is counted or
    // recorded: the figures and the archive follow what listeners got.
    if (sent > 0) {
      stats_.AddSent(unit.size(), StreamStats::Clock::now());
      recorder_.Append(unit);
    }
    return true;
  });

  size_t blockBytes = 0;
  const SessionError error =
      ConfigureEncoder(*encoder, params_.pcmFormat, params_.encoderConfig, params_.outputFormat, blockBytes);
  if (error != SessionError::None) {
    ReportError(error);
    if (sink_) {
      sink_->Stop();
      sink_.reset();
    }
    return -1;
  }
  inputBlockSize_ = blockBytes;
  encoder_ = std::move(encoder);
  return 0;
}

void EncoderSession::StartServerOnce() {
  if (serverTried_ || !params_.serve) return;
  serverTried_ = true;
  RtspServerFormat format;
  format.adts = params_.outputFormat == kOutputAdts;
  format.audioSpecificConfig = EncoderConfigString();
  format.sampleRate = static_cast<int>(params_.pcmFormat.sampleRate);
  format.channels = params_.pcmFormat.channels;
  // A unit spans this many frames at the PCM rate: 1024 for AAC-LC, 2048 for HE-AAC, whose
  // core runs at half the rate.
  format.samplesPerUnit = SampleFramesPerUnit();
  const RtspServer::StartResult result = server_.Start(*params_.serve, format);
  if (result == RtspServer::StartResult::Started) {
    Notify(Notification::Server(ServerStatus::Serving, server_.PlayerUrl()));
  } else {
    Notify(Notification::Server(
        result == RtspServer::StartResult::PortInUse ? ServerStatus::PortInUse : ServerStatus::Failed,
        ServerFailureText(result, *params_.serve)));
  }
}

void EncoderSession::StartRecordingOnce() {
  if (recordingTried_ || !params_.record) return;
  recordingTried_ = true;
  RecordingConfig config = *params_.record;
  config.streamName = params_.name;
  config.unitFormat = params_.outputFormat;
  config.audioConfig = EncoderConfigString();
  // A recording that cannot begin has said why through its status handler.
  recorder_.Begin(config);
}

void EncoderSession::AdoptSink(std::unique_ptr<StreamSink> sink) {
  sink_ = std::move(sink);
  connected_ = true;
  stats_.OnConnected(StreamStats::Clock::now());
}

std::optional<EncoderSession::ConnectResult> EncoderSession::AwaitConnect(StreamSink& sender,
                                                                        const std::function<bool()>& isConnected) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  while (!isConnected()) {
    if (Clock::now() - started > std::chrono::milliseconds(timers_.connectTimeoutMs)) {
      AttemptFailure failure = sender.LastFailure();
      if (failure.kind == AttemptFailure::Kind::Unknown) {
        // The connect is still pending: nothing came back from the server's side at all.
        failure.kind = AttemptFailure::Kind::NoReply;
        failure.waitMs = timers_.connectTimeoutMs;
      }
      NotifyConnectionLost(AttemptFailureText(failure));
      sender.Stop();
      return ConnectResult(ConnectOutcome::RetryArranged);
    }
    if (WaitForEvent(stopEvent_, timers_.connectPollMs)) {
      sender.Stop();
      return ConnectResult(ConnectOutcome::GiveUp);
    }
  }
  return std::nullopt;
}

EncoderSession::ConnectResult EncoderSession::SenderNotCreated(StreamFamily family) {
  if (!everConnected_) {
    ReportError(SessionError::OutOfResources);
    return {ConnectOutcome::GiveUp};
  }
  Notify(Notification::Lost(family, LostCause::OutOfResources));
  if (WaitForEvent(stopEvent_, timers_.resourceRetryPauseMs)) return {ConnectOutcome::GiveUp};
  return {ConnectOutcome::RetryArranged};
}

uint32_t EncoderSession::SampleFramesPerUnit() const {
  const uint32_t frameBytes = params_.pcmFormat.frameBytes();
  return frameBytes != 0 ? static_cast<uint32_t>(inputBlockSize_ / frameBytes) : 0;
}

void EncoderSession::StopEverything() {
  connected_ = false;
  capturing_ = false;
  earlierOverruns_ += capture_.OverrunCount();
  capture_.Close();
  // Nothing is measured while the pipeline is down (a retry, a restart, the stop): the meters
  // read silence until the next block.
  ResetLevels();
  encoder_.reset();
  if (sink_) {
    sink_->Close();
    sink_->Stop();
    sink_.reset();
    stats_.OnDisconnected(StreamStats::Clock::now());
  }
}

CaptureError EncoderSession::StartCapture() {
  const uint64_t generation = ++captureGeneration_;
  auto onDone = [this, generation](int index, size_t bytes) { Post(SessionBlockDone{generation, index, bytes}); };
  auto onLost = [this, generation] { Post(SessionInputLost{generation}); };
  CaptureError error = capture_.Open(params_.deviceKey, params_.pcmFormat, inputBlockSize_, onDone, onLost);
  if (error == CaptureError::None) error = capture_.Start();
  if (error != CaptureError::None) capture_.Close();
  return error;
}

void EncoderSession::OnBlockDone(const SessionBlockDone& done) {
  if (stopEvent_.IsSet() || !connected_ || !capturing_ || done.generation != captureGeneration_) return;
  std::span<const uint8_t> block = capture_.Block(done.index);
  if (block.empty()) return;
  block = block.first(std::min(block.size(), done.bytes));

  {
    // Measuring, posting and storing under the meters lock keeps the records true: once
    // SetMetersOn has posted and stored its silent record, no record of an earlier block can
    // follow it, neither to the front end nor into CurrentLevels.
    std::lock_guard lock(metersLock_);
    if (metersOn_) {
      const LevelRecord measured = meter_.Measure(block, params_.pcmFormat.channels);
      PostLevels(measured);
      AfterLevelsMeasured();
      std::lock_guard levelLock(levelLock_);
      levels_ = measured;
    }
  }
  ++blocksHandled_;
  stats_.SetOverruns(earlierOverruns_ + capture_.OverrunCount());
  const bool sent = !encoder_ || encoder_->Encode(block);
  AfterBlockEncoded();
  // A STOP that came meanwhile ends the stream: no restart, and no retry notice after the
  // front end has already shown "Disconnected".
  if (stopEvent_.IsSet()) return;
  if (sent && connected_) {
    capture_.Requeue(done.index);
    ++blocksRequeued_;
    return;
  }
  connected_ = false;
  capturing_ = false;
  Post(SessionStart{});
  // The sink is still this connection's: it knows why its send failed.
  NotifyConnectionLost(sink_ ? AttemptFailureText(sink_->LastFailure()) : std::string());
}

}  // namespace qv
