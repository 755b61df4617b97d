// Faults at the edges of a running stream: the meters and the retry notice around a lost
// connection and a STOP, and resources that run out while a sender is made.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <thread>

#include "recording_observer.h"
#include "session/http_session.h"
#include "sound_server.h"
#include "tone.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecordingObserver;

// Takes `accepted` units, then answers every later one with "connection broken".
class FailingSink : public StreamSink {
 public:
  explicit FailingSink(size_t accepted) : accepted_(accepted) {}
  void Close() override {}
  int Send(std::span<const uint8_t> unit) override {
    return sends_++ < accepted_ ? static_cast<int>(unit.size()) : -1;
  }
  void SendReport() override {}
  void SetTitle(const std::string&) override {}
  void Stop() override {}

 private:
  size_t accepted_;
  size_t sends_ = 0;
};

// The first connect adopts a sink that takes `accepted` units; every later one fails after
// a short pause, so the session keeps retrying. Hooks run at the session's test seams.
class FaultSession : public EncoderSession {
 public:
  FaultSession(SessionObserver& observer, size_t accepted) : EncoderSession(observer), accepted_(accepted) {}
  ~FaultSession() override {
    stopEvent().Set();
    Stop();
  }
  std::function<void()> afterLevels;
  std::function<void()> afterEncode;
  std::function<void()> onConnect;  // may throw
  std::atomic<int> connectCalls{0};

 protected:
  ConnectResult ConnectSink() override {
    if (onConnect) onConnect();
    if (++connectCalls > 1) {
      if (WaitForEvent(stopEvent(), 100)) return ConnectOutcome::GiveUp;
      NotifyConnectionLost();
      return ConnectOutcome::RetryArranged;
    }
    AdoptSink(std::make_unique<FailingSink>(accepted_));
    return ConnectOutcome::Connected;
  }
  void NotifyConnectionLost() override { Notify(Notification::Lost(StreamFamily::Http)); }
  void AfterLevelsMeasured() override {
    if (afterLevels) afterLevels();
  }
  void AfterBlockEncoded() override {
    if (afterEncode) afterEncode();
  }

 private:
  size_t accepted_;
};

bool IsSilent(const LevelRecord& r) { return r == LevelRecord{}; }

class SessionFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.Error();
    ASSERT_TRUE(server_.UseFileInput("tone.raw", test::TonePcm(44100, 2, 30, 0.5, 1000)));
  }
  static StreamParams Params() {
    DialogValues v;
    v.destinationIndex = 3;
    v.presetIndex = 11;
    v.url = "127.0.0.1";
    v.deviceKey = "alsa:qvtest";
    v.metersOn = true;
    return *BuildHttpStreamParams(v);
  }
  // Waits until the stored levels read the half-scale tone.
  static bool WaitForTone(EncoderSession& session) {
    const auto until = Clock::now() + 8s;
    while (Clock::now() < until) {
      if (session.CurrentLevels().leftHold > -10.0f) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  test::SoundServer server_;
};

TEST_F(SessionFaultsTest, MetersReadSilenceWhileTheStreamRetries) {
  RecordingObserver observer;
  FaultSession session(observer, /*accepted=*/100);  // about two seconds of units
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(WaitForTone(session)) << "no levels measured";
  ASSERT_TRUE(observer.WaitFor(SessionEvent::ConnectionLost, 1, 10s));
  // Retrying: nothing is captured, so nothing may be shown.
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(session.connectCalls, 2);
  EXPECT_TRUE(IsSilent(session.CurrentLevels()));
  const std::vector<Notification> all = observer.All();
  LevelRecord lastPosted{-1, -1, -1, -1};
  for (const Notification& n : all) if (n.event == SessionEvent::Levels) lastPosted = n.levels;
  EXPECT_TRUE(IsSilent(lastPosted));
  session.StopSession();
  EXPECT_TRUE(IsSilent(session.CurrentLevels()));
}

TEST_F(SessionFaultsTest, AMeasurementInFlightCannotOverwriteTheSwitchOff) {
  RecordingObserver observer;
  FaultSession session(observer, /*accepted=*/100000);
  std::atomic<int> measured{0};
  Event paused(Event::Mode::ManualReset);
  // The tenth measurement pauses between being posted and being stored, while the main
  // thread switches the meters off.
  session.afterLevels = [&] {
    if (++measured != 10) return;
    paused.Set();
    std::this_thread::sleep_for(300ms);
  };
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(WaitForEvent(paused, 8000));
  session.SetMetersOn(false);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(IsSilent(session.CurrentLevels()));
  const std::vector<Notification> all = observer.All();
  ASSERT_FALSE(all.empty());
  LevelRecord lastPosted{-1, -1, -1, -1};
  for (const Notification& n : all) if (n.event == SessionEvent::Levels) lastPosted = n.levels;
  EXPECT_TRUE(IsSilent(lastPosted));
  session.StopSession();
}

TEST_F(SessionFaultsTest, NoRetryNoticeAfterStop) {
  RecordingObserver observer;
  FaultSession session(observer, /*accepted=*/100000);
  std::atomic<int> encoded{0};
  Event paused(Event::Mode::ManualReset);
  // STOP comes while a block is between the encoder and the check of its outcome.
  session.afterEncode = [&] {
    if (++encoded != 10) return;
    paused.Set();
    std::this_thread::sleep_for(300ms);
  };
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(WaitForEvent(paused, 8000));
  session.StopSession();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(observer.Count(SessionEvent::ConnectionLost), 0u);
  EXPECT_EQ(session.connectCalls, 1);
}

TEST_F(SessionFaultsTest, AnExceptionOnTheSessionThreadIsErrorOne) {
  RecordingObserver observer;
  FaultSession session(observer, 0);
  session.onConnect = [] { throw std::bad_alloc(); };
  ASSERT_TRUE(session.StartSession(Params()));
  ASSERT_TRUE(observer.WaitFor(SessionEvent::SessionError, 1, 5s));
  int code = 0;
  for (const Notification& n : observer.All()) if (n.event == SessionEvent::SessionError) code = n.errorCode;
  EXPECT_EQ(code, kErrOutOfResources);
  const auto until = Clock::now() + 3s;
  while (!session.HasEnded() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session.HasEnded());
  session.StopSession();
}

// The real HTTP session with no descriptor left for its sender's event: the error is reported
// with its code and the session ends; the process goes on.
TEST(HttpSessionResources, NoDescriptorForTheSenderIsErrorOne) {
  RecordingObserver observer;
  HttpSession session(observer);
  StreamParams params = [] {
    DialogValues v;
    v.destinationIndex = 3;
    v.presetIndex = 11;
    v.url = "127.0.0.1";
    v.port = 9;
    v.deviceKey = "alsa:qvtest";
    return *BuildHttpStreamParams(v);
  }();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // Every descriptor below the limit is taken: the next one cannot be made.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool started = session.StartSession(params);
  const bool reported = observer.WaitFor(SessionEvent::SessionError, 1, 5s).has_value();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(started);
  ASSERT_TRUE(reported);
  int code = 0;
  for (const Notification& n : observer.All()) if (n.event == SessionEvent::SessionError) code = n.errorCode;
  EXPECT_EQ(code, kErrOutOfResources);
  session.StopSession();
  EXPECT_TRUE(session.HasEnded());
}

}  // namespace
}  // namespace qv
