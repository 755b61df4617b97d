// One stream from ENCODE to STOP: a worker thread that owns the capture device, the encoder
// and the current network sender, restarts itself whenever the connection fails, and reports
// every step to the front end. When the operator asked for it, the built-in RTSP server runs
// beside the sender for the whole session and gets every unit the sender gets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/sound_input.h"
#include "encoder/aac_encoder.h"
#include "encoder/level_meter.h"
#include "platform/event.h"
#include "platform/worker_thread.h"
#include "serve/rtsp_server.h"
#include "session/encoder_bank.h"
#include "session/listener_poller.h"
#include "session/session_event.h"
#include "session/session_timers.h"
#include "session/stream_params.h"
#include "session/stream_stats.h"
#include "sink/stream_sink.h"

namespace qv {

// What the session thread is asked to do. The main thread posts Start and Title, the capture
// thread BlockDone and InputLost, and the session itself Start (to go again) and Title.
struct SessionStart {};
// Hands the current title (EncoderSession::CurrentTitle) to the stream.
struct SessionTitle {};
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
using SessionMessage = std::variant<SessionStart, SessionTitle, SessionBlockDone, SessionInputLost>;

class EncoderSession : public WorkerThread<SessionMessage> {
 public:
  // The largest capture block the session accepts (bytes of one encoder frame).
  static constexpr size_t kMaxInputBlockBytes = EncoderBank::kMaxCaptureBlockBytes;
  // StopSession's two bounded waits: the end of the session's work, then the thread's return.
  static constexpr int kStopDoneWaitMs = 5000;
  static constexpr int kStopJoinWaitMs = 5000;

  // The programs run on the default timers; tests pass shorter ones.
  explicit EncoderSession(SessionObserver& observer, const SessionTimers& timers = {});
  ~EncoderSession() override;

  // Main thread. Copies the record, starts the thread if needed and asks it to start.
  bool StartSession(const StreamParams& params);
  // Main thread. Ends the session from any state within 5 + 5 s: the stop event cuts every
  // wait short. The object can be destroyed when it returns.
  void StopSession();
  // Main thread. Switches level measurement; the meters read silence at once.
  void SetMetersOn(bool on);
  // Main thread. Hands a new now-playing title to the stream.
  void SetSessionTitle(const std::string& title);
  // Any thread. The levels last measured (all silent while meters are off or nothing
  // streams), for a front end that polls its meters instead of following every Levels event.
  LevelRecord CurrentLevels();
  // Any thread. The stream's figures as they stand now.
  StreamStatsSnapshot ReadStats() const;
  // Any thread. Every output's state and figures, output 1 first.
  std::vector<OutputStatus> ReadOutputs() const;

  const SessionTimers& timers() const { return timers_; }
  bool connected() const { return connected_; }
  bool capturing() const { return capturing_; }
  uint64_t blocksHandled() const { return blocksHandled_; }
  uint64_t blocksRequeued() const { return blocksRequeued_; }
  Event& stopEvent() { return stopEvent_; }

 protected:
  enum class ConnectOutcome {
    Connected,      // the sink is adopted and takes audio
    RetryArranged,  // the attempt failed and was reported; the session goes again at once
    GiveUp,         // the session ends: the cause is reported, unless a stop ended it
  };
  struct ConnectResult {
    ConnectResult(ConnectOutcome o, std::string text = {}) : outcome(o), destination(std::move(text)) {}
    ConnectOutcome outcome;
    // With Connected: the text the "Connected" status carries to the front end.
    std::string destination;
    // With Connected, where the session decides it: what players open (the "Connected"
    // status carries it too).
    std::string playerAddress;
    // With Connected: a line shown right after "Connected" (something that did not work out
    // while the stream goes on).
    std::string warning;
  };

  // Creates the sender and brings it to the point where it takes audio; when it does, hands
  // it to AdoptSink.
  virtual ConnectResult ConnectSink() = 0;
  virtual void PushTitle();
  // Announces the lost connection of this session's family; why carries the sentence that says
  // why (AttemptFailureText), "" when nothing more is known.
  virtual void NotifyConnectionLost(std::string why) = 0;
  // The server page that counts this stream's listeners, for destinations that have one.
  virtual std::optional<ListenerQuery> ListenerCountQuery() const { return std::nullopt; }

  void OnMessage(const SessionMessage& message) override;
  void OnThreadEnd() override;
  // Whatever escaped (no memory, no descriptor): the session cannot go on.
  void OnHandlerFailed() override { ReportError(SessionError::OutOfResources); }

  // Test seams, on the session thread, at the two points where the main thread's STOP or
  // meters switch may come in between: after a block's levels were measured and posted, and
  // after a block went through the encoder and the sink.
  virtual void AfterLevelsMeasured() {}
  virtual void AfterBlockEncoded() {}

  // Polls isConnected every connectPollMs for at most connectTimeoutMs: nullopt once it is
  // true. Otherwise the sender is stopped and the outcome comes back: a time-out is announced
  // as a lost connection and retried, a stop gives up. The announcement says why, as the sender
  // knows it (a name that did not resolve, a refused connect), else that no answer came within
  // connectTimeoutMs.
  std::optional<ConnectResult> AwaitConnect(StreamSink& sender, const std::function<bool()>& isConnected);
  // For ConnectSink when its sender (or the event or thread it needs) could not be made. Before
  // this ENCODE first reached "Connected", the stream cannot start: OutOfResources and give up. Once it
  // has run, the shortage may well pass (a flood of connections to the built-in server holding
  // descriptors, say), and ending a stream that ran would lose it for good: one retry line, a
  // pause of the timers' resourceRetryPauseMs that a stop cuts short, then another attempt.
  ConnectResult SenderNotCreated(StreamFamily family);

  void Notify(Notification notification) { observer_.Notify(std::move(notification)); }
  void ReportError(SessionError error) { Notify(Notification::Error(error)); }
  // The sink becomes the session's: the encoder's units go to it from now on.
  void AdoptSink(std::unique_ptr<StreamSink> sink);
  std::string CurrentTitle();

  const StreamParams& params() const { return params_; }
  StreamSink* sink() const { return sink_.get(); }
  // The encoder's AudioSpecificConfig text ("" for ADTS output or without an encoder).
  const char* EncoderConfigString() const { return encoder_ ? encoder_->ConfigString() : ""; }
  // PCM sample frames per encoded unit: the RTP timestamp step.
  uint32_t SampleFramesPerUnit() const;

 private:
  // Pipeline steps, all on the session thread.
  int CreateEncoder();
  // Once per session, after the first encoder was made (its format is the one every restart
  // makes again): starts the built-in RTSP server when params().serve asks for it and reports
  // how that went. A server that cannot start leaves the stream to the destination alone.
  void StartServerOnce();
  // Once per session, after the first encoder was made (raw units need its configuration for
  // their ADTS headers): begins the recording when params().record asks for it.
  void StartRecordingOnce();
  void StopEverything();
  // Opens and starts the sound input: None or why it failed.
  CaptureError StartCapture();
  // After the input was lost: true when it opens again; otherwise the retry line, a pause
  // (cut short by a stop, which ends the session) and the next attempt are arranged.
  bool InputIsBack();
  void OnInputLost(const SessionInputLost& lost);
  void OnBlockDone(const SessionBlockDone& done);
  void StartOrRestart();
  void PostLevels(const LevelRecord& record) { Notify(Notification::Levels(record)); }
  // Stores and posts the silent record.
  void ResetLevels();
  void SetCurrentTitle(const std::string& title);

  SessionObserver& observer_;
  const SessionTimers timers_;
  StreamParams params_;
  Event stopEvent_{Event::Mode::ManualReset};
  Event doneEvent_{Event::Mode::ManualReset};
  std::atomic<bool> connected_{false};
  std::atomic<bool> capturing_{false};
  // Once a stream has run, an input that cannot be opened is waited for, not an error.
  bool everConnected_ = false;
  bool inputLost_ = false;
  std::unique_ptr<AacEncoder> encoder_;
  std::unique_ptr<StreamSink> sink_;
  // Outlives the restarts: players stay connected while the destination reconnects. Started
  // and stopped on the session thread only; the encoder's unit handler pushes into it.
  RtspServer server_;
  bool serverTried_ = false;
  // Gets every unit the sink took; its files follow what was sent, so nothing is recorded
  // while the session reconnects. Begun and ended on the session thread.
  UnitRecorder recorder_;
  bool recordingTried_ = false;
  size_t inputBlockSize_ = 0;
  // Blocks that went through the handler, and those handed back to the device after it.
  std::atomic<uint64_t> blocksHandled_{0};
  std::atomic<uint64_t> blocksRequeued_{0};

  StreamStats stats_;
  // Overruns of the captures this session closed (each open counts from zero).
  uint64_t earlierOverruns_ = 0;
  ListenerPoller listenerPoller_;

  SoundInput capture_;
  // Tells blocks of an earlier open apart from the current one: a "done" may still be queued
  // when a restart closes and reopens the device.
  uint64_t captureGeneration_ = 0;

  std::mutex titleLock_;  // the title is written on the main thread and read here
  std::string title_;
  std::mutex metersLock_;
  bool metersOn_ = false;
  std::mutex levelLock_;
  LevelRecord levels_;
  LevelMeter meter_;
};

}  // namespace qv
