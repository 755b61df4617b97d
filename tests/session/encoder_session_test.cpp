// The pipeline on a real capture device: a private sound server with an ALSA file PCM gives
// paced, known input; the network side is a scripted sink.
#include "session/encoder_session.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "recording_observer.h"
#include "session/stream_request.h"
#include "sound_server.h"
#include "tone.h"
#include "wait_until.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::IsStep;
using test::RecordingObserver;

// Answers Send from a script; past its end it keeps answering the unit's size.
class ScriptedSink : public StreamSink {
 public:
  // `unitsSent` and `sentAfterFailure`, when given, count past the sink's life.
  explicit ScriptedSink(std::vector<int> script, std::atomic<size_t>* unitsSent = nullptr,
                        std::atomic<size_t>* sentAfterFailure = nullptr)
      : script_(std::move(script)), unitsSent_(unitsSent), sentAfterFailure_(sentAfterFailure) {}
  void Close() override {}
  int Send(std::span<const uint8_t> unit) override {
    const size_t i = sends++;
    if (unitsSent_ != nullptr) ++*unitsSent_;
    if (failed) {
      ++sendsAfterFailure;
      if (sentAfterFailure_ != nullptr) ++*sentAfterFailure_;
    }
    int answer = i < script_.size() ? script_[i] : static_cast<int>(unit.size());
    if (answer == kShort) answer = 1;
    if (answer == kFull) answer = static_cast<int>(unit.size());
    if (answer == -1) failed = true;
    return answer;
  }
  void SendReport() override {}
  void SetTitle(const std::string& title) override { titles.push_back(title); }
  void Stop() override {}

  static constexpr int kShort = -100;
  static constexpr int kFull = -101;
  std::atomic<size_t> sends{0};
  std::atomic<size_t> sendsAfterFailure{0};
  std::atomic<bool> failed{false};
  std::vector<std::string> titles;

 private:
  std::vector<int> script_;
  std::atomic<size_t>* unitsSent_;
  std::atomic<size_t>* sentAfterFailure_;
};

// Connects to a scripted sink on the first attempt (or those in connectOn). Every other attempt gives up, so a
// restart shows up as a second connect that ends the session, or with retryForever fails after
// a short pause, so the session keeps retrying. The hooks run at the session's test seams;
// onConnect may throw.
class ScriptedSession {
 public:
  ScriptedSession(SessionObserver& observer, std::vector<int> script, const SessionTimers& timers = {})
      : script_(std::move(script)),
        session_(observer, timers,
                 SessionSeams{[this](const StreamParams&) { return std::make_unique<Kind>(*this); },
                              [this] {
                                if (afterLevels) afterLevels();
                              },
                              [this] {
                                if (afterEncode) afterEncode();
                              }}) {}
  std::atomic<int> connectCalls{0};
  ScriptedSink* sink = nullptr;  // owned by the session's output while connected
  // Sends to the first connection's sink, and those after its send failed, counted beyond it.
  std::atomic<size_t> firstSends{0};
  std::atomic<size_t> firstSendsAfterFailure{0};
  bool retryForever = false;
  // Attempts (counted from 1) whose sender cannot be made, as when the system has no descriptor
  // left for its event.
  std::vector<int> noSenderOn;
  // Attempts that connect; the others give up, or with retryForever fail and retry.
  std::vector<int> connectOn{1};
  std::function<void()> onConnect;
  std::function<void()> afterLevels;
  std::function<void()> afterEncode;

  bool StartSession(const StreamParams& params) { return session_.StartSession(params); }
  void StopSession() { session_.StopSession(); }
  void SetMetersOn(bool on) { session_.SetMetersOn(on); }
  LevelRecord CurrentLevels() { return session_.CurrentLevels(); }
  ProgrammeStatus ReadProgramme() const { return session_.ReadProgramme(); }
  bool HasEnded() const { return session_.HasEnded(); }
  uint64_t blocksHandled() const { return session_.blocksHandled(); }
  uint64_t blocksRequeued() const { return session_.blocksRequeued(); }
  bool connected() const { return session_.connected(); }
  bool capturing() const { return session_.capturing(); }

 private:
  class Kind : public OutputKind {
   public:
    explicit Kind(ScriptedSession& owner) : owner_(owner) {}
    ConnectResult Connect(Output& output) override {
      if (owner_.onConnect) owner_.onConnect();
      const int call = ++owner_.connectCalls;
      const auto& noSender = owner_.noSenderOn;
      if (std::find(noSender.begin(), noSender.end(), call) != noSender.end()) {
        return output.SenderNotCreated(StreamFamily::Http);
      }
      const auto& connectOn = owner_.connectOn;
      if (std::find(connectOn.begin(), connectOn.end(), call) == connectOn.end()) {
        if (!owner_.retryForever || WaitForEvent(output.stopEvent(), 100)) return ConnectOutcome::GiveUp;
        NotifyConnectionLost(output, {});
        return ConnectOutcome::RetryArranged;
      }
      // The script is the first connection's; a later one takes every unit.
      auto s = call == 1 ? std::make_unique<ScriptedSink>(owner_.script_, &owner_.firstSends, &owner_.firstSendsAfterFailure)
                         : std::make_unique<ScriptedSink>(std::vector<int>{});
      owner_.sink = s.get();
      output.AdoptSink(std::move(s));
      return ConnectOutcome::Connected;
    }
    void NotifyConnectionLost(Output& output, std::string why) override {
      output.Notify(Notification::Lost(StreamFamily::Http, LostCause::Connection, std::move(why)));
    }

   private:
    ScriptedSession& owner_;
  };

  std::vector<int> script_;
  EncoderSession session_;  // last: its threads end before the rest goes
};

// A hook that, on its n-th call, sets `paused` and holds the session thread for a while: the
// window in which the main thread's call must not spoil what the session thread does.
std::function<void()> PauseOnCall(int n, Event& paused) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, n, &paused] {
    if (++*calls != n) return;
    paused.Set();
    std::this_thread::sleep_for(300ms);
  };
}

using test::WaitUntil;

bool IsSilent(const LevelRecord& r) { return r == LevelRecord{}; }

LevelRecord LastPostedLevels(RecordingObserver& observer) {
  LevelRecord last{-1, -1, -1, -1};
  for (const Notification& n : observer.All()) if (n.event == SessionEvent::Levels) last = n.levels;
  return last;
}

SessionError LastError(RecordingObserver& observer) {
  SessionError error = SessionError::None;
  for (const Notification& n : observer.All()) if (n.event == SessionEvent::SessionError) error = n.error;
  return error;
}

class EncoderSessionTest : public ::testing::Test {
 public:
  static StreamParams Params(int preset = 11) {
    StreamRequest v;
    v.destination = Destination::Icecast2;
    v.presetIndex = preset;
    v.deviceKey = "alsa:qvtest";
    v.metersOn = true;
    return *BuildHttpStreamParams(v);
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.Error();
    // 30 s of a 1 kHz tone at half scale, stereo 44.1 kHz: longer than any test reads.
    ASSERT_TRUE(server_.UseFileInput("tone.raw", test::TonePcm(44100, 2, 30, 0.5, 1000)));
  }

  test::SoundServer server_;
};

TEST_F(EncoderSessionTest, RefusingSinkRestartsOnceAndNothingIsSentOnTheBrokenConnection) {
  RecordingObserver observer;
  // Full, nothing, short counts keep the flow; -1 breaks it.
  ScriptedSession session(observer, {ScriptedSink::kFull, 0, 0, ScriptedSink::kShort, ScriptedSink::kShort,
                                     ScriptedSink::kFull, -1});
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(observer.WaitFor(SessionEvent::ConnectionLost, 1, 10s));
  // The restart gives up on its second connect, which ends the thread: nothing can follow.
  ASSERT_TRUE(WaitUntil([&] { return session.HasEnded(); }, 5s));

  EXPECT_EQ(observer.Count(SessionEvent::ConnectionLost), 1u);
  EXPECT_EQ(session.connectCalls, 2);
  EXPECT_EQ(observer.Count(SessionEvent::SessionError), 0u);
  // The broken connection got nothing after the send that failed; the capture never waited for
  // the output, so every block went back to the device.
  EXPECT_EQ(session.firstSends.load(), 7u);
  EXPECT_EQ(session.firstSendsAfterFailure.load(), 0u);
  EXPECT_GE(session.blocksHandled(), 7u);
  EXPECT_EQ(session.blocksRequeued(), session.blocksHandled());
  session.StopSession();
}

TEST_F(EncoderSessionTest, StreamsPacedAndMetersOffSendsOneSilentRecordThenNone) {
  RecordingObserver observer;
  ScriptedSession session(observer, {});
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(observer.WaitFor(IsStep(SessionStep::Connected), 1, 5s));
  // The sound server takes a moment before the first block; pace is measured from there.
  const auto started = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return session.blocksHandled() > 0; }, 5s));
  std::printf("[ latency ] first block %.3f s after the connected step\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  const auto t0 = Clock::now();
  const uint64_t handledAtT0 = session.blocksHandled();
  std::this_thread::sleep_for(1500ms);

  // The steps came in order and the stream runs: about 43 blocks of 1024 frames a second.
  std::vector<SessionStep> steps;
  for (auto& n : observer.All()) if (n.event == SessionEvent::SessionStatus) steps.push_back(n.step);
  EXPECT_EQ(steps, (std::vector<SessionStep>{SessionStep::InitEncoder, SessionStep::Connecting, SessionStep::InitSound,
                                             SessionStep::Connected}));
  EXPECT_TRUE(session.connected() && session.capturing());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double blocksPerSecond = static_cast<double>(session.blocksHandled() - handledAtT0) / seconds;
  EXPECT_GT(blocksPerSecond, 43.07 * 0.6);
  EXPECT_LT(blocksPerSecond, 43.07 * 1.4);
  EXPECT_GT(session.sink->sends.load(), 20u);

  // A half-scale tone reads about -6 dB on both sides.
  auto all = observer.All();
  LevelRecord last;
  for (auto& n : all) if (n.event == SessionEvent::Levels) last = n.levels;
  EXPECT_NEAR(last.leftHold, -6.0f, 0.5f);
  EXPECT_NEAR(last.rightHold, -6.0f, 0.5f);

  const size_t before = observer.Count(SessionEvent::Levels);
  session.SetMetersOn(false);
  // A dozen blocks more (about a quarter of a second of input) have gone through since.
  const uint64_t handledAtSwitch = session.blocksHandled();
  ASSERT_TRUE(WaitUntil([&] { return session.blocksHandled() >= handledAtSwitch + 12; }, 5s));
  all = observer.All();
  std::vector<LevelRecord> after;
  size_t seen = 0;
  for (auto& n : all) {
    if (n.event != SessionEvent::Levels) continue;
    if (++seen > before) after.push_back(n.levels);
  }
  // Blocks already measured may still be in flight at the switch; after the silent record
  // nothing follows.
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), LevelRecord{});
  EXPECT_LE(after.size(), 2u);
  EXPECT_GT(session.sink->sends.load(), 40u);  // the stream itself goes on

  const auto stopAt = Clock::now();
  session.StopSession();
  EXPECT_LT(Clock::now() - stopAt, 1s);
  EXPECT_TRUE(session.HasEnded());
}

// A sender that cannot be made (no descriptor for its event, no memory) ends a stream that
// never ran, as the fatal error it is; once the stream has run, the shortage is waited out
// and retried, so a passing flood of connections cannot end a stream for good.
TEST_F(EncoderSessionTest, ASenderThatCannotBeMadeEndsOnlyAStreamThatNeverRan) {
  {
    SCOPED_TRACE("first attempt");
    RecordingObserver observer;
    ScriptedSession session(observer, {});
    session.noSenderOn = {1};
    ASSERT_TRUE(session.StartSession(Params()));
    ASSERT_TRUE(observer.WaitFor(SessionEvent::SessionError, 1, 5s));
    EXPECT_TRUE(WaitUntil([&] { return session.HasEnded(); }, 3s));
    EXPECT_EQ(LastError(observer), SessionError::OutOfResources);
    EXPECT_EQ(observer.Count(SessionEvent::ConnectionLost), 0u);
    session.StopSession();
  }
  {
    SCOPED_TRACE("a reconnect");
    RecordingObserver observer;
    // The tenth unit breaks the connection; the reconnect finds no sender, the next one works.
    std::vector<int> script(9, ScriptedSink::kFull);
    script.push_back(-1);
    SessionTimers timers;
    timers.resourceRetryPauseMs = 300;
    ScriptedSession session(observer, script, timers);
    session.noSenderOn = {2};
    session.connectOn = {1, 3};
    ASSERT_TRUE(session.StartSession(Params()));
    ASSERT_TRUE(observer.WaitFor(IsStep(SessionStep::Connected), 2, 10s));
    EXPECT_EQ(observer.Count(SessionEvent::SessionError), 0u);
    EXPECT_FALSE(session.HasEnded());
    EXPECT_EQ(session.connectCalls, 3);
    std::vector<LostCause> causes;
    for (const Notification& n : observer.All()) {
      if (n.event == SessionEvent::ConnectionLost) causes.push_back(n.cause);
    }
    // The broken send, then the sender that could not be made: one line each.
    EXPECT_EQ(causes, (std::vector<LostCause>{LostCause::Connection, LostCause::OutOfResources}));
    // The third attempt waited out the pause after the shortage was said.
    const auto shortage = observer.WaitFor(
        [](const Notification& n) {
          return n.event == SessionEvent::ConnectionLost && n.cause == LostCause::OutOfResources;
        },
        1, 0s);
    const auto thirdAttempt = observer.WaitFor(IsStep(SessionStep::Connecting), 3, 0s);
    ASSERT_TRUE(shortage && thirdAttempt);
    EXPECT_GE(*thirdAttempt - *shortage, std::chrono::milliseconds(timers.resourceRetryPauseMs));
    EXPECT_EQ(ConnectionLostText(StreamFamily::Http, LostCause::OutOfResources),
              "Retrying: this system runs out of resources.");
    EXPECT_TRUE(session.connected());
    session.StopSession();
  }
}

struct FatalCase {
  const char* what;
  int preset;
  EncoderConfig config;  // applied over the preset when codec is nonzero
  std::string deviceKey;
  SessionError error;
};

TEST_F(EncoderSessionTest, FatalErrorsAreReportedWithTheirCodeAndEndTheSession) {
  const FatalCase cases[] = {
      {"codec 2 with parametric stereo", 11, {44100, 4, 2, 64000, 0, 0}, "alsa:qvtest", SessionError::StreamFormat},
      {"nonzero reserved word", 11, {44100, 2, 2, 64000, 1, 0}, "alsa:qvtest", SessionError::StreamFormat},
      {"device that cannot be opened", 11, {}, "alsa:no_such_pcm", SessionError::OpenDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingObserver observer;
    ScriptedSession session(observer, {});
    StreamParams params = Params(c.preset);
    if (c.config.codec != 0) params.encoderConfig = c.config;
    params.deviceKey = c.deviceKey;
    ASSERT_TRUE(session.StartSession(params));
    ASSERT_TRUE(observer.WaitFor(SessionEvent::SessionError, 1, 5s));
    EXPECT_TRUE(WaitUntil([&] { return session.HasEnded(); }, 3s));
    SessionError error = SessionError::None;
    for (auto& n : observer.All()) if (n.event == SessionEvent::SessionError) error = n.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(observer.Count(SessionEvent::SessionError), 1u);
    session.StopSession();
  }
}

// ---------------------------------------------------------------------------------------
// Faults at the edges of a running stream: the meters and the retry notice around a lost
// connection and a STOP, and resources that run out.

// Waits until the stored levels read the half-scale tone.
bool WaitForTone(ScriptedSession& session) {
  return WaitUntil([&] { return session.CurrentLevels().leftHold > -10.0f; }, 8s);
}

TEST_F(EncoderSessionTest, MetersReadSilenceWhileTheStreamRetries) {
  RecordingObserver observer;
  std::vector<int> script(100, ScriptedSink::kFull);  // about two seconds of units
  script.push_back(-1);
  ScriptedSession session(observer, script);
  session.retryForever = true;
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(WaitForTone(session)) << "no levels measured";
  ASSERT_TRUE(observer.WaitFor(SessionEvent::ConnectionLost, 1, 10s));
  // Retrying (the second attempt is under way or over): nothing is captured, so nothing may
  // be shown.
  ASSERT_TRUE(WaitUntil([&] { return session.connectCalls >= 2; }, 5s));
  EXPECT_TRUE(IsSilent(session.CurrentLevels()));
  EXPECT_TRUE(IsSilent(LastPostedLevels(observer)));
  session.StopSession();
  EXPECT_TRUE(IsSilent(session.CurrentLevels()));
}

TEST_F(EncoderSessionTest, AMeasurementInFlightCannotOverwriteTheSwitchOff) {
  RecordingObserver observer;
  ScriptedSession session(observer, {});
  Event paused(Event::Mode::ManualReset);
  // The tenth measurement pauses between being posted and being stored, while the main
  // thread switches the meters off.
  session.afterLevels = PauseOnCall(10, paused);
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(WaitForEvent(paused, 8000));
  const uint64_t handledBefore = session.blocksHandled();
  session.SetMetersOn(false);
  // The paused block is counted once its measurement has been stored (or thrown away).
  ASSERT_TRUE(WaitUntil([&] { return session.blocksHandled() > handledBefore; }, 5s));
  EXPECT_TRUE(IsSilent(session.CurrentLevels()));
  EXPECT_TRUE(IsSilent(LastPostedLevels(observer)));
  session.StopSession();
}

TEST_F(EncoderSessionTest, NoRetryNoticeAfterStop) {
  RecordingObserver observer;
  ScriptedSession session(observer, {});
  Event paused(Event::Mode::ManualReset);
  // STOP comes while a block is between the encoder and the check of its outcome.
  session.afterEncode = PauseOnCall(10, paused);
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(WaitForEvent(paused, 8000));
  session.StopSession();
  // The session thread has ended with the stop: whatever it said is in.
  ASSERT_TRUE(session.HasEnded());
  EXPECT_EQ(observer.Count(SessionEvent::ConnectionLost), 0u);
  EXPECT_EQ(session.connectCalls, 1);
}

// Before the first block is captured (here: while the connection is being made) a measured
// programme reads as measured with nothing heard yet, never as loudness off; then it counts
// the audio. With loudness off it reads as off throughout.
TEST_F(EncoderSessionTest, TheProgrammeReadsAsMeasuredBeforeTheFirstBlock) {
  for (const bool loudness : {true, false}) {
    SCOPED_TRACE(loudness ? "loudness on" : "loudness off");
    RecordingObserver observer;
    ScriptedSession session(observer, {});
    Event connecting(Event::Mode::ManualReset);
    Event release(Event::Mode::ManualReset);
    session.onConnect = [&] {
      connecting.Set();
      WaitForEvent(release, 10000);
    };
    StreamParams params = Params();
    params.alarms.loudness = loudness;
    ASSERT_TRUE(session.StartSession(params));
    ASSERT_TRUE(WaitForEvent(connecting, 8000));
    const ProgrammeStatus before = session.ReadProgramme();
    EXPECT_EQ(before.loudness.has_value(), loudness);
    if (before.loudness) {
      EXPECT_FALSE(before.loudness->momentaryLufs || before.loudness->peakDb[0]);
    }
    EXPECT_EQ(before.channels, 2);
    EXPECT_EQ(before.measured, 0ms);
    release.Set();
    EXPECT_TRUE(WaitUntil([&] { return session.ReadProgramme().measured > 0ms; }, 8s));
    EXPECT_EQ(session.ReadProgramme().loudness.has_value(), loudness);
    session.StopSession();
  }
}

TEST_F(EncoderSessionTest, AnExceptionWhileConnectingIsErrorOne) {
  RecordingObserver observer;
  ScriptedSession session(observer, {});
  session.onConnect = [] { throw std::bad_alloc(); };
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(observer.WaitFor(SessionEvent::SessionError, 1, 5s));
  EXPECT_EQ(LastError(observer), SessionError::OutOfResources);
  EXPECT_TRUE(WaitUntil([&] { return session.HasEnded(); }, 3s));
  session.StopSession();
}

// The real HTTP output with no descriptor left for its sender's event: the error is reported
// with its code and the session ends; the process goes on.
TEST(HttpSessionResources, NoDescriptorForTheSenderIsErrorOne) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own while it checks calls, and cannot
  // with none left; the normal build runs this test (and the headless front end's run under
  // the same shortage).
  GTEST_SKIP() << "needs descriptors for the sanitizer runtime";
#endif
  RecordingObserver observer;
  EncoderSession session(observer);
  StreamParams params = EncoderSessionTest::Params();
  params.host = "127.0.0.1";
  params.port = 9;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // Every descriptor below the limit is taken: the next one cannot be made.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Whether the start itself or the output's first connect runs out, error 1 is what is said.
  session.StartSession(params);
  const bool reported = observer.WaitFor(SessionEvent::SessionError, 1, 5s).has_value();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(reported);
  EXPECT_EQ(LastError(observer), SessionError::OutOfResources);
  session.StopSession();
  EXPECT_EQ(observer.Count(SessionEvent::SessionError), 1u);
}

}  // namespace
}  // namespace qv
