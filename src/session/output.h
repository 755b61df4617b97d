// One destination of a stream, on a thread of its own: it connects when the session asks,
// sends the units the fan-out queues for it, and when its connection fails says so and tells
// the session, which decides when it tries again. A server that refuses, stalls or goes away
// holds up only this thread: the capture, the encoders and the other outputs go on.
//
// The session drives it with three commands, served in the order given:
//   Attempt(n)  connect (attempt number n); the session then hears OutputUp, OutputDown or
//               OutputGaveUp with that number
//   Go()        the session has the sound input running: send from the queue until the
//               connection fails (OutputDown) or a Halt comes
//   Halt()      drop the connection or the attempt at once, quietly (a lost input, a stop)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/event.h"
#include "recording/unit_recorder.h"
#include "session/listener_poller.h"
#include "session/output_kind.h"
#include "session/session_event.h"
#include "session/session_timers.h"
#include "session/stream_params.h"
#include "session/stream_stats.h"
#include "sink/stream_sink.h"
#include "sink/unit_queue.h"

namespace qv {

class Output {
 public:
  // What an output tells its session, with the attempt it belongs to (a message of an earlier
  // attempt is stale once the session has asked for another).
  enum class Report { Up, Down, GaveUp };
  using ReportHandler = std::function<void(size_t output, uint64_t attempt, Report report)>;

  // Units waiting for a busy connection: a few seconds of any preset (an AAC-LC unit lasts
  // 21 ms at 48 kHz, an HE-AAC one 43 ms). The sender's socket buffer holds many seconds more,
  // so the queue fills only while the server takes nothing at all.
  static constexpr size_t kQueueUnits = 128;
  // An HTTP output sends in batches: its thread is woken once this many units wait, or after
  // kHttpBatchMs, whichever comes first. A TCP stream to a server that buffers seconds for its
  // listeners loses nothing by it, and each wake-up of a thread costs more than the unit it
  // hands over, so an output of one preset among several costs little more than its bytes.
  // The RTP family's packets go out one by one as they come: their receivers' jitter buffers
  // are short, and a multicast group has no server to smooth a burst.
  static constexpr size_t kHttpBatchUnits = 12;
  static constexpr int kHttpBatchMs = 250;

  // `index` 0 is output 1. `tagged`: the stream has several outputs, so the notifications
  // carry the output's name. `everConnected` is the session's: once any output of this ENCODE
  // ran, a sender that cannot be made is retried instead of ending the stream.
  Output(size_t index, bool tagged, const StreamParams& params, std::unique_ptr<OutputKind> kind,
         SessionObserver& observer, const SessionTimers& timers, const std::atomic<bool>& everConnected,
         ReportHandler onReport);
  ~Output();  // Quit
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Session thread. Starts the thread; false when it cannot be made.
  bool Start();
  void Attempt(uint64_t attempt);
  void Go();
  // Any thread: cuts every wait of the output short at once.
  void Halt();
  // Any thread: Halt, then end the thread within the waits' bounds. Safe twice.
  void Quit();
  // Waits at most timeoutMs for the thread to end and joins it; false when it did not end.
  bool Join(int timeoutMs);

  // Any thread: the latest title for this output (latest wins; one in flight is not queued
  // behind another). Ignored when the output takes no titles.
  void SetTitle(const std::string& title);
  // Starts the listener count for the statistics, where the destination has one.
  void StartListenerCount();
  // Session thread, once before the first Attempt: begins this output's recording when its
  // record asks for one. audioConfig: its encoder's AudioSpecificConfig text.
  void BeginRecording(const std::string& audioConfig);
  void EndRecording();

  // The session's fan-out: units of this output's encoder while it is live.
  UnitQueue& queue() { return queue_; }
  const StreamParams& params() const { return params_; }
  size_t index() const { return index_; }
  const std::string& name() const { return params_.outputName; }
  bool connected() const { return connected_; }
  StreamStats& stats() { return stats_; }
  StreamStatsSnapshot ReadStats() const { return stats_.Read(StreamStats::Clock::now()); }
  // What the last Up attempt connected to (read by the session after OutputUp).
  const ConnectResult& lastConnect() const { return lastConnect_; }
  // The encoder's AudioSpecificConfig ("" for ADTS units) and PCM frames per unit, set by the
  // session before the first attempt.
  void SetEncoderFacts(std::string config, uint32_t framesPerUnit);

  // For the output's kind, on the output's thread.
  Event& stopEvent() { return halt_; }
  const SessionTimers& timers() const { return timers_; }
  // Tags the notification with this output and hands it to the front end. A further output's
  // SessionError becomes a Warning with the error's text: the stream goes on without it.
  void Notify(Notification notification);
  void ReportError(SessionError error);
  // The sink becomes the output's: the queued units go to it once the session says Go.
  void AdoptSink(std::unique_ptr<StreamSink> sink);
  // Polls isConnected every connectPollMs for at most connectTimeoutMs: nullopt once it is
  // true. Otherwise the sender is stopped and the outcome comes back: a time-out is announced
  // as a lost connection and retried, a stop gives up. The announcement says why, as the sender
  // knows it, else that no answer came within connectTimeoutMs.
  std::optional<ConnectResult> AwaitConnect(StreamSink& sender, const std::function<bool()>& isConnected);
  // For Connect when its sender (or what it needs) could not be made. Before this ENCODE first
  // reached "Connected", the stream cannot start: OutOfResources and give up. Once it has run,
  // the shortage may well pass, and ending a stream that ran would lose it for good: one retry
  // line, a pause of the timers' resourceRetryPauseMs that a stop cuts short, another attempt.
  ConnectResult SenderNotCreated(StreamFamily family);
  std::string CurrentTitle();
  const char* EncoderConfigString() const { return encoderConfig_.c_str(); }
  uint32_t SampleFramesPerUnit() const { return framesPerUnit_; }

 private:
  enum class Command { Attempt, Go, Halt };
  struct Order {
    Command command;
    uint64_t attempt = 0;
  };
  // How a stretch of sending ended.
  enum class SendEnd { Halted, Lost };

  void Run();
  // The next command; nullopt once quitting.
  std::optional<Order> NextOrder();
  // After Connected: waits for Go (true) or a Halt or quit (false).
  bool AwaitGo();
  SendEnd SendUntilLost();
  void DropSink();
  void Post(Order order);

  const size_t index_;
  const bool tagged_;
  const StreamParams params_;
  std::unique_ptr<OutputKind> kind_;
  SessionObserver& observer_;
  const SessionTimers timers_;
  const std::atomic<bool>& everConnected_;
  ReportHandler onReport_;

  std::mutex mutex_;
  std::condition_variable ordered_;
  std::deque<Order> orders_;
  bool quit_ = false;
  Event halt_{Event::Mode::ManualReset};
  std::thread thread_;
  std::mutex endLock_;
  std::condition_variable endedCv_;
  bool ended_ = false;

  UnitQueue queue_;
  std::unique_ptr<StreamSink> sink_;
  ConnectResult lastConnect_{ConnectOutcome::GiveUp};
  std::atomic<bool> connected_{false};
  StreamStats stats_;
  ListenerPoller listenerPoller_;
  UnitRecorder recorder_;
  std::string encoderConfig_;
  uint32_t framesPerUnit_ = 0;

  std::mutex titleLock_;
  std::string title_;
  bool titlePending_ = false;
};

}  // namespace qv
