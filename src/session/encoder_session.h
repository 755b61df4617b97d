// One stream from ENCODE to STOP, as a pipeline: the sound input, one encoder for each distinct
// format the outputs need, the fan-out, and the outputs, each on a thread of its own that
// connects, sends and retries by itself. The session's thread owns the capture and the
// encoders: it encodes each captured block where it arrives and hands the units on without
// waiting for any output. When the operator asked for it, the built-in RTSP server runs beside
// the outputs for the whole session and gets every unit of their encoders.
//
// With one output it behaves as a single stream always has: the capture opens only once the
// output is connected, and every new attempt starts from a fresh encoder. With several, the
// capture runs while any output is connected; one output's failures touch nobody else. A lost
// sound input stops every output, and they all start again once it is back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/sound_input.h"
#include "encoder/level_meter.h"
#include "platform/event.h"
#include "platform/worker_thread.h"
#include "serve/rtsp_server.h"
#include "session/alarm_commands.h"
#include "session/encoder_bank.h"
#include "session/fan_out.h"
#include "session/output.h"
#include "session/output_kind.h"
#include "session/pipeline_plan.h"
#include "session/programme_watch.h"
#include "session/session_event.h"
#include "session/session_timers.h"
#include "session/stream_params.h"
#include "session/stream_stats.h"

namespace qv {

// What the session thread is asked to do. The main thread posts Start, the capture thread
// BlockDone and InputLost, the outputs' threads OutputReport, and the session itself Start (to
// go again).
struct SessionStart {};
// Block `index` of the capture opened as `generation` holds `bytes` fresh bytes.
struct SessionBlockDone {
  uint64_t generation = 0;
  int index = 0;
  size_t bytes = 0;
};
// The capture opened as `generation` lost its device.
struct SessionInputLost {
  uint64_t generation = 0;
};
// Output `output` answered its attempt `attempt`.
struct SessionOutputReport {
  size_t output = 0;
  uint64_t attempt = 0;
  Output::Report report = Output::Report::Down;
};
using SessionMessage = std::variant<SessionStart, SessionBlockDone, SessionInputLost, SessionOutputReport>;

// Where tests reach into a session: the outputs' connections (scripted instead of real ones)
// and the two points at which the main thread's STOP or meters switch may come in between:
// after a block's levels were measured and posted, and after a block went through the encoders.
struct SessionSeams {
  std::function<std::unique_ptr<OutputKind>(const StreamParams&)> makeKind;
  std::function<void()> afterLevelsMeasured;
  std::function<void()> afterBlockEncoded;
};

class EncoderSession final : public WorkerThread<SessionMessage> {
 public:
  // The largest capture block the session accepts (bytes of one encoder frame).
  static constexpr size_t kMaxInputBlockBytes = EncoderBank::kMaxCaptureBlockBytes;
  // StopSession's two bounded waits: the end of the session's work, then the thread's return.
  static constexpr int kStopDoneWaitMs = 5000;
  static constexpr int kStopJoinWaitMs = 5000;

  // The programs run on the default timers; tests pass shorter ones, and seams of their own.
  explicit EncoderSession(SessionObserver& observer, const SessionTimers& timers = {}, SessionSeams seams = {});
  ~EncoderSession() override;

  // Main thread. Copies the record, makes the outputs, starts the thread and asks it to
  // start. False when the session ran already or its threads cannot be made.
  bool StartSession(const StreamParams& params);
  // Main thread. Ends the session from any state within 5 + 5 s: the stop event cuts every
  // wait short. The object can be destroyed when it returns.
  void StopSession();
  // Main thread. Switches level measurement; the meters read silence at once.
  void SetMetersOn(bool on);
  // Main thread. Hands a new now-playing title to every output that takes titles.
  void SetSessionTitle(const std::string& title);
  // Any thread. The levels last measured (all silent while meters are off or nothing
  // streams), for a front end that polls its meters instead of following every Levels event.
  LevelRecord CurrentLevels();
  // Any thread. Output 1's figures as they stand now.
  StreamStatsSnapshot ReadStats() const;
  // Any thread. Every output's state and figures, output 1 first.
  std::vector<OutputStatus> ReadOutputs() const;
  // Any thread. The programme's loudness and alarms as the last captured block left them.
  ProgrammeStatus ReadProgramme() const;

  const SessionTimers& timers() const { return timers_; }
  // Some output is on the air.
  bool connected() const { return connected_; }
  bool capturing() const { return capturing_; }
  uint64_t blocksHandled() const { return blocksHandled_; }
  uint64_t blocksRequeued() const { return blocksRequeued_; }
  Event& stopEvent() { return stopEvent_; }
  // The record the session was started with.
  const StreamParams& params() const { return params_; }

 protected:
  bool OnThreadStart() override;
  void OnMessage(const SessionMessage& message) override;
  void OnThreadEnd() override;
  // Whatever escaped (no memory, no descriptor): the session cannot go on.
  void OnHandlerFailed() override { ReportError(SessionError::OutOfResources); }

 private:
  enum class OutputState { Idle, Attempting, Up, Live, Ended };
  struct OutputSlot {
    std::unique_ptr<Output> output;
    size_t encoder = 0;
    uint64_t attempt = 0;
    OutputState state = OutputState::Idle;
  };

  void Notify(Notification notification) { observer_.Notify(std::move(notification)); }
  void ReportError(SessionError error) { Notify(Notification::Error(error)); }

  // The first start, and every start over (a lost input, and with one output every attempt):
  // the capture closed, the encoders made anew, the server and the recordings begun once,
  // then every output that has not ended asked to connect.
  void StartOrRestart();
  // Makes the encoders: false after the error was reported.
  bool CreateEncoders();
  // Once per session, after the first encoders were made (their formats are those every
  // restart makes again): starts the built-in RTSP server when params().serve asks for it and
  // reports how that went. A server that cannot start leaves the outputs alone.
  void StartServerOnce();
  void AttemptOutput(OutputSlot& slot);
  // Every output drops its connection at once and quietly; their answers to earlier attempts
  // no longer count.
  void HaltOutputs();
  void CloseCapture();
  // Opens and starts the sound input: None or why it failed.
  CaptureError StartCapture();
  // After the input was lost: true when it opens again; otherwise the retry line, a pause
  // (cut short by a stop, which ends the session) and the next attempt are arranged.
  bool InputIsBack();
  void OnInputLost(const SessionInputLost& lost);
  void OnBlockDone(const SessionBlockDone& done);
  void OnOutputReport(const SessionOutputReport& report);
  void OnOutputUp(OutputSlot& slot);
  void OnOutputDown(OutputSlot& slot);
  void UpdateConnected();
  void PostLevels(const LevelRecord& record) { Notify(Notification::Levels(record)); }
  // Session thread: the block measured for the programme's loudness and alarms, and every
  // alarm it raised reported.
  void WatchProgramme(std::span<const uint8_t> block);
  void OnAlarm(const ProgrammeAlarm& alarm);
  // Main thread, at the start: the command lines split, a warning for one that cannot be read.
  void PrepareCommands();
  // Stores and posts the silent record.
  void ResetLevels();

  SessionObserver& observer_;
  const SessionTimers timers_;
  const SessionSeams seams_;
  StreamParams params_;
  bool started_ = false;
  Event stopEvent_{Event::Mode::ManualReset};
  Event doneEvent_{Event::Mode::ManualReset};
  std::atomic<bool> connected_{false};
  std::atomic<bool> capturing_{false};
  // Once a stream has run, an input that cannot be opened is waited for, not an error; and an
  // output's sender that cannot be made is retried.
  std::atomic<bool> everConnected_{false};
  bool inputLost_ = false;

  // Made by StartSession, before the thread, and kept to the end: other threads read their
  // figures.
  std::vector<OutputSlot> outputs_;
  OutputPlan plan_;
  EncoderBank bank_;
  bool encodersMade_ = false;
  FanOut fanOut_;
  // Outlives the restarts: players stay connected while the outputs reconnect. Started and
  // stopped on the session thread only; the fan-out pushes into it.
  RtspServer server_;
  bool serverTried_ = false;
  // Blocks that went through the handler, and those handed back to the device after it.
  std::atomic<uint64_t> blocksHandled_{0};
  std::atomic<uint64_t> blocksRequeued_{0};
  // Overruns of the captures this session closed (each open counts from zero).
  uint64_t earlierOverruns_ = 0;
  uint64_t overrunsTold_ = 0;

  SoundInput capture_;
  // Tells blocks of an earlier open apart from the current one: a "done" may still be queued
  // when a restart closes and reopens the device.
  uint64_t captureGeneration_ = 0;

  // Made at the start, kept to the end: the integrated loudness counts from ENCODE, through
  // every reconnection. Measured on the session thread; the status is copied out for others.
  std::unique_ptr<ProgrammeWatch> watch_;
  // The operator's notifier commands, split into words at the start; empty for none. The
  // runner exists only when there is one, and ends (stopping a running command) at STOP.
  std::vector<std::string> onSilence_;
  std::vector<std::string> onSound_;
  std::unique_ptr<AlarmCommands> commands_;
  mutable std::mutex programmeLock_;
  ProgrammeStatus programme_;

  std::mutex metersLock_;
  bool metersOn_ = false;
  std::mutex levelLock_;
  LevelRecord levels_;
  LevelMeter meter_;
};

}  // namespace qv
