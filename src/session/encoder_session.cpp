#include "session/encoder_session.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "platform/overloaded.h"
#include "serve/mount_path.h"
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

EncoderSession::EncoderSession(SessionObserver& observer, const SessionTimers& timers, SessionSeams seams)
    : observer_(observer), timers_(timers), seams_(std::move(seams)) {}

EncoderSession::~EncoderSession() {
  stopEvent_.Set();
  for (OutputSlot& slot : outputs_) slot.output->Quit();
  Stop();
}

bool EncoderSession::StartSession(const StreamParams& params) {
  if (started_) return false;
  started_ = true;
  params_ = params;
  {
    std::lock_guard lock(metersLock_);
    metersOn_ = params.metersOn;
  }

  std::vector<StreamParams> records;
  records.push_back(params);
  records.front().furtherOutputs.clear();
  for (StreamParams further : params.furtherOutputs) {
    further.countListeners = params.countListeners;
    records.push_back(std::move(further));
  }
  std::vector<EncoderSpec> specs;
  for (const StreamParams& record : records) specs.push_back({record.encoderConfig, record.pcmFormat, record.outputFormat});
  plan_ = PlanOutputs(specs);
  watch_ = std::make_unique<ProgrammeWatch>(params.alarms, plan_.capture);
  PrepareCommands();
  {
    // Until the first block, the statistics show this stream's watch, not the last one's.
    std::lock_guard lock(programmeLock_);
    programme_ = watch_->Status();
  }

  const bool tagged = records.size() > 1;
  try {
    for (size_t i = 0; i < records.size(); ++i) {
      std::unique_ptr<OutputKind> kind = seams_.makeKind ? seams_.makeKind(records[i]) : MakeOutputKind(records[i]);
      if (!kind) return false;
      OutputSlot slot;
      slot.encoder = plan_.encoderOfOutput[i];
      slot.output = std::make_unique<Output>(
          i, tagged, records[i], std::move(kind), observer_, timers_, everConnected_,
          [this](size_t output, uint64_t attempt, Output::Report report) {
            Post(SessionOutputReport{output, attempt, report});
          });
      fanOut_.AddOutput(slot.encoder, slot.output->queue(), plan_.stripAdts[i]);
      outputs_.push_back(std::move(slot));
    }
  } catch (const std::exception&) {
    // No memory, or no descriptor for an output's event: nothing can stream.
    ReportError(SessionError::OutOfResources);
    return false;
  }
  fanOut_.SetServer(&server_);

  for (OutputSlot& slot : outputs_) {
    if (!slot.output->Start()) {
      ReportError(SessionError::OutOfResources);
      return false;
    }
  }
  if (!HasEnded() && !Start()) {
    ReportError(SessionError::OutOfResources);
    return false;
  }
  for (OutputSlot& slot : outputs_) slot.output->StartListenerCount();
  return Post(SessionStart{});
}

void EncoderSession::StopSession() {
  stopEvent_.Set();
  // Every output's waits end now, not once the session thread gets round to them.
  for (OutputSlot& slot : outputs_) slot.output->Quit();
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
  // Nobody hears of a command after STOP: a running one is stopped with the stream.
  commands_.reset();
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
  if (!title.empty()) Notify(Notification::Title(title));
  for (OutputSlot& slot : outputs_) slot.output->SetTitle(title);
}

StreamStatsSnapshot EncoderSession::ReadStats() const {
  return outputs_.empty() ? StreamStatsSnapshot{} : outputs_.front().output->ReadStats();
}

std::vector<OutputStatus> EncoderSession::ReadOutputs() const {
  std::vector<OutputStatus> all;
  for (const OutputSlot& slot : outputs_) {
    const Output& output = *slot.output;
    std::string name = output.name();
    if (name.empty()) name = kMainOutputName;
    all.push_back({output.index(), std::move(name), output.connected(), output.ReadStats()});
  }
  return all;
}

LevelRecord EncoderSession::CurrentLevels() {
  std::lock_guard lock(levelLock_);
  return levels_;
}

void EncoderSession::OnMessage(const SessionMessage& message) {
  std::visit(Overloaded{
                 [this](const SessionStart&) { StartOrRestart(); },
                 [this](const SessionBlockDone& done) { OnBlockDone(done); },
                 [this](const SessionInputLost& lost) { OnInputLost(lost); },
                 [this](const SessionOutputReport& report) { OnOutputReport(report); },
             },
             message);
}

bool EncoderSession::OnThreadStart() {
  pthread_setname_np(pthread_self(), "qv-session");
  return true;
}

void EncoderSession::OnThreadEnd() {
  for (OutputSlot& slot : outputs_) slot.output->Quit();
  CloseCapture();
  for (OutputSlot& slot : outputs_) slot.output->Join(kStopDoneWaitMs);
  connected_ = false;
  // Only here, at the session's end: restarts keep the server and its players, and the
  // recordings their files.
  server_.Stop();
  for (OutputSlot& slot : outputs_) slot.output->EndRecording();
  doneEvent_.Set();
}

void EncoderSession::StartOrRestart() {
  if (stopEvent_.IsSet()) return;
  CloseCapture();

  // While the input is away, only the input is tried, once a second: no encoder is made and
  // no status line shown for an attempt that cannot stream. The block size is the last
  // encoders'; the parameters have not changed since.
  if (inputLost_ && !InputIsBack()) return;

  Notify(Notification::Status(SessionStep::InitEncoder));
  if (!CreateEncoders()) return PostQuit();
  StartServerOnce();
  for (OutputSlot& slot : outputs_) {
    if (slot.state != OutputState::Ended) AttemptOutput(slot);
  }
}

bool EncoderSession::CreateEncoders() {
  const SessionError error =
      bank_.Create(plan_.capture, plan_.encoders, [this](size_t encoder, std::span<const uint8_t> unit) {
        fanOut_.Deliver(encoder, unit);
        return true;
      });
  if (error != SessionError::None) {
    bank_.Clear();
    ReportError(error);
    return false;
  }
  if (!encodersMade_) {
    // Once: an encoder made again for the same spec says the same, and an output's thread may
    // be reading these while a restart makes the encoders again.
    encodersMade_ = true;
    for (OutputSlot& slot : outputs_) {
      // What the output's own units decode under: its encoder's configuration for raw units
      // (those it takes without their ADTS headers included), none for ADTS frames.
      const std::string config =
          slot.output->params().outputFormat == kOutputAdts ? std::string() : bank_.RawConfigString(slot.encoder);
      slot.output->SetEncoderFacts(config, bank_.SampleFramesPerUnit(slot.encoder));
      // A recording that cannot begin has said why through its status handler.
      slot.output->BeginRecording(config);
    }
  }
  return true;
}

void EncoderSession::StartServerOnce() {
  if (serverTried_ || !params_.serve) return;
  serverTried_ = true;
  // Output 1 at the configured path ("/live"), every further output at one made from its name;
  // a further output whose path another one has already is heard there, not twice.
  std::vector<RtspServerStream> streams;
  std::vector<size_t> outputOfStream;
  for (const OutputSlot& slot : outputs_) {
    const StreamParams& p = slot.output->params();
    const std::string path = slot.output->index() == 0 ? params_.serve->mountPath : MountPathForOutput(p.outputName);
    if (std::any_of(streams.begin(), streams.end(), [&](const RtspServerStream& s) { return s.mountPath == path; })) {
      continue;
    }
    RtspServerStream stream;
    stream.mountPath = path;
    // The server plays what the encoder makes: ADTS frames when an HTTP output shares it.
    stream.format.adts = plan_.encoders[slot.encoder].outputFormat == kOutputAdts;
    stream.format.audioSpecificConfig = bank_.ConfigString(slot.encoder);
    stream.format.sampleRate = static_cast<int>(p.pcmFormat.sampleRate);
    stream.format.channels = p.pcmFormat.channels;
    // A unit spans this many frames at the PCM rate: 1024 for AAC-LC, 2048 for HE-AAC, whose
    // core runs at half the rate.
    stream.format.samplesPerUnit = bank_.SampleFramesPerUnit(slot.encoder);
    fanOut_.AddServerStream(slot.encoder, streams.size());
    streams.push_back(std::move(stream));
    outputOfStream.push_back(slot.output->index());
  }
  const RtspServer::StartResult result = server_.Start(*params_.serve, streams);
  if (result == RtspServer::StartResult::Started) {
    Notify(Notification::Server(ServerStatus::Serving, server_.PlayerUrl(0)));
    for (size_t i = 1; i < streams.size(); ++i) {
      outputs_[outputOfStream[i]].output->Notify(Notification::Server(ServerStatus::Serving, server_.PlayerUrl(i)));
    }
  } else {
    Notify(Notification::Server(
        result == RtspServer::StartResult::PortInUse ? ServerStatus::PortInUse : ServerStatus::Failed,
        ServerFailureText(result, *params_.serve)));
  }
}

void EncoderSession::AttemptOutput(OutputSlot& slot) {
  slot.state = OutputState::Attempting;
  slot.output->Attempt(++slot.attempt);
}

void EncoderSession::HaltOutputs() {
  for (size_t i = 0; i < outputs_.size(); ++i) {
    OutputSlot& slot = outputs_[i];
    fanOut_.SetLive(i, false);
    if (slot.state == OutputState::Ended) continue;
    slot.state = OutputState::Idle;
    ++slot.attempt;  // whatever it still answers is of an attempt called off
    slot.output->Halt();
  }
  UpdateConnected();
}

void EncoderSession::UpdateConnected() { connected_ = fanOut_.liveCount() > 0; }

void EncoderSession::CloseCapture() {
  capturing_ = false;
  earlierOverruns_ += capture_.OverrunCount();
  capture_.Close();
  // Nothing is measured while the capture is down (a retry, a restart, the stop): the meters
  // read silence until the next block.
  ResetLevels();
  // The converters forget what they held back: the next block does not follow on from it.
  bank_.Reset();
}

bool EncoderSession::InputIsBack() {
  SoundInput probe;
  if (probe.Open(params_.deviceKey, plan_.capture, bank_.CaptureBlockBytes(), [](int, size_t) {}) ==
      CaptureError::None) {
    inputLost_ = false;
    return true;
  }
  // Each output says that it waits for the input, as each said that it was connected.
  for (OutputSlot& slot : outputs_) {
    if (slot.state != OutputState::Ended) slot.output->Notify(Notification::InputLost());
  }
  if (WaitForEvent(stopEvent_, timers_.inputRetryPauseMs)) {
    PostQuit();
  } else {
    Post(SessionStart{});
  }
  return false;
}

void EncoderSession::OnInputLost(const SessionInputLost& lost) {
  if (stopEvent_.IsSet() || !capturing_ || lost.generation != captureGeneration_) return;
  // Like a lost connection of every output at once: the stream starts over, with the
  // connections made again once the input is back, so listeners hear it from a clean start.
  inputLost_ = true;
  HaltOutputs();
  CloseCapture();
  Post(SessionStart{});
}

void EncoderSession::OnOutputReport(const SessionOutputReport& report) {
  if (stopEvent_.IsSet() || report.output >= outputs_.size()) return;
  OutputSlot& slot = outputs_[report.output];
  if (report.attempt != slot.attempt || slot.state == OutputState::Idle || slot.state == OutputState::Ended) return;
  switch (report.report) {
    case Output::Report::Up: return OnOutputUp(slot);
    case Output::Report::Down: return OnOutputDown(slot);
    case Output::Report::GaveUp:
      slot.state = OutputState::Ended;
      // Output 1's end is the stream's (its cause was reported, and a front end stops on it);
      // a further output that cannot go on leaves the others streaming.
      if (report.output == 0 ||
          std::all_of(outputs_.begin(), outputs_.end(), [](const OutputSlot& s) { return s.state == OutputState::Ended; })) {
        PostQuit();
      }
      return;
  }
}

void EncoderSession::OnOutputUp(OutputSlot& slot) {
  slot.state = OutputState::Up;
  if (!capturing_) {
    Notify(Notification::Status(SessionStep::InitSound));
    if (const CaptureError error = StartCapture(); error != CaptureError::None) {
      if (!everConnected_) {
        ReportError(SessionErrorFrom(error));
        return PostQuit();
      }
      // The input went away again between the check and the open: wait for it as before.
      inputLost_ = true;
      HaltOutputs();
      Post(SessionStart{});
      return;
    }
    capturing_ = true;
  }
  Output& output = *slot.output;
  // On the air before the front end hears "Connected", so that whoever reads connected() then
  // finds it true.
  everConnected_ = true;
  slot.state = OutputState::Live;
  fanOut_.SetLive(output.index(), true);
  UpdateConnected();
  const ConnectResult& connect = output.lastConnect();
  output.Notify(Notification::Status(SessionStep::Connected, connect.destination, connect.playerAddress));
  if (!connect.warning.empty()) output.Notify(Notification::Warning(connect.warning));
  output.Go();
}

void EncoderSession::OnOutputDown(OutputSlot& slot) {
  slot.state = OutputState::Idle;
  fanOut_.SetLive(slot.output->index(), false);
  UpdateConnected();
  // Nobody on the air: the capture closes, as a single stream's always did between attempts.
  if (fanOut_.liveCount() == 0 && capturing_) CloseCapture();
  if (inputLost_) return;  // every output goes again once the input is back
  if (outputs_.size() == 1) {
    // Go again at once: the failed attempt already waited its one, ten or twenty seconds.
    Post(SessionStart{});
    return;
  }
  AttemptOutput(slot);
}

CaptureError EncoderSession::StartCapture() {
  const uint64_t generation = ++captureGeneration_;
  auto onDone = [this, generation](int index, size_t bytes) { Post(SessionBlockDone{generation, index, bytes}); };
  auto onLost = [this, generation] { Post(SessionInputLost{generation}); };
  CaptureError error = capture_.Open(params_.deviceKey, plan_.capture, bank_.CaptureBlockBytes(), onDone, onLost);
  if (error == CaptureError::None) error = capture_.Start();
  if (error != CaptureError::None) capture_.Close();
  return error;
}

ProgrammeStatus EncoderSession::ReadProgramme() const {
  std::lock_guard lock(programmeLock_);
  return programme_;
}

void EncoderSession::WatchProgramme(std::span<const uint8_t> block) {
  const std::vector<ProgrammeAlarm> alarms = watch_->Add(block);
  {
    ProgrammeStatus status = watch_->Status();
    std::lock_guard lock(programmeLock_);
    programme_ = std::move(status);
  }
  for (const ProgrammeAlarm& alarm : alarms) OnAlarm(alarm);
}

void EncoderSession::PrepareCommands() {
  const auto split = [this](const std::string& line, const char* what) {
    std::optional<std::vector<std::string>> words = SplitCommandLine(line);
    if (!words) {
      Notify(Notification::Warning(std::string("The ") + what +
                                   " command cannot be read (a quote is not closed, or a backslash ends it); it will not run."));
      return std::vector<std::string>{};
    }
    return *std::move(words);
  };
  onSilence_ = split(params_.alarms.onSilence, "on-silence");
  onSound_ = split(params_.alarms.onSound, "on-sound");
  if (onSilence_.empty() && onSound_.empty()) return;
  // Its lines are warnings of the whole stream: the stream goes on whatever a command does.
  commands_ = std::make_unique<AlarmCommands>([this](std::string line) { Notify(Notification::Warning(std::move(line))); },
                                              std::chrono::milliseconds(timers_.alarmCommandLimitMs));
}

void EncoderSession::OnAlarm(const ProgrammeAlarm& alarm) {
  Notify(Notification::Alarm(alarm.kind, alarm.length));
  if (alarm.kind == AlarmKind::Clipping || !commands_) return;
  const bool silence = alarm.kind == AlarmKind::Silence;
  const std::vector<std::string>& argv = silence ? onSilence_ : onSound_;
  if (argv.empty()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(alarm.length).count();
  commands_->Run({silence ? "on-silence" : "on-sound", argv,
                  {{"QV_EVENT", silence ? "silence" : "sound"},
                   {"QV_STATION", params_.name},
                   {"QV_SECONDS", std::to_string(seconds)},
                   {"QV_OUTPUTS", std::to_string(outputs_.size())},
                   {"QV_OUTPUTS_CONNECTED", std::to_string(fanOut_.liveCount())}}});
}

void EncoderSession::OnBlockDone(const SessionBlockDone& done) {
  if (stopEvent_.IsSet() || !capturing_ || done.generation != captureGeneration_) return;
  std::span<const uint8_t> block = capture_.Block(done.index);
  if (block.empty()) return;
  block = block.first(std::min(block.size(), done.bytes));

  {
    // Measuring, posting and storing under the meters lock keeps the records true: once
    // SetMetersOn has posted and stored its silent record, no record of an earlier block can
    // follow it, neither to the front end nor into CurrentLevels.
    std::lock_guard lock(metersLock_);
    if (metersOn_) {
      const LevelRecord measured = meter_.Measure(block, plan_.capture.channels);
      PostLevels(measured);
      if (seams_.afterLevelsMeasured) seams_.afterLevelsMeasured();
      std::lock_guard levelLock(levelLock_);
      levels_ = measured;
    }
  }
  WatchProgramme(block);
  ++blocksHandled_;
  // Told to the outputs' figures only when it changes: each is a lock an output's thread may
  // be holding while it counts what it sent.
  if (const uint64_t overruns = earlierOverruns_ + capture_.OverrunCount(); overruns != overrunsTold_) {
    overrunsTold_ = overruns;
    for (OutputSlot& slot : outputs_) slot.output->stats().SetOverruns(overruns);
  }
  const bool encoded = bank_.Encode(block);
  if (seams_.afterBlockEncoded) seams_.afterBlockEncoded();
  // A STOP that came meanwhile ends the stream: no restart, and no retry notice after the
  // front end has already shown "Disconnected".
  if (stopEvent_.IsSet()) return;
  if (encoded) {
    capture_.Requeue(done.index);
    ++blocksRequeued_;
    return;
  }
  // An encoder failed: every output that was on the air starts over from fresh encoders, as
  // after a lost connection.
  std::vector<size_t> wereLive;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (fanOut_.live(i)) wereLive.push_back(i);
  }
  HaltOutputs();
  CloseCapture();
  for (const size_t i : wereLive) {
    Output& output = *outputs_[i].output;
    output.Notify(Notification::Lost(IsHttpFamily(output.params().type) ? StreamFamily::Http : StreamFamily::Rtp));
  }
  Post(SessionStart{});
}

}  // namespace qv
