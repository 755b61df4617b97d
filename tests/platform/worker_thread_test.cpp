/*
 * Drives WorkerThread through two subclasses, one that records what reaches its handlers and one
 * that throws from them. The test thread posts messages and sets timers, the worker's own thread
 * runs the handlers, and results come back through a mutex-guarded list and atomics. Tests poll
 * these with WaitUntil while the worker runs, or read them after a successful Join. Both
 * subclasses call Stop in their destructors, before the members their handlers use are destroyed.
 */
#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the tests post: an id to tell messages apart, and a payload.
struct TestMessage {
  uint32_t id = 0;
  int64_t a = 0;
  std::string text;
};

// Records what reaches the thread, with arrival times, and lets a test block a handler.
class Recorder : public WorkerThread<TestMessage> {
 public:
  // Cannot be left to the base destructor: by then m_ and entries_ are gone and virtual calls no
  // longer reach this class.
  ~Recorder() override { Stop(); }

  struct Entry {
    bool timer;
    uint32_t id;
    int64_t a;
    std::string text;
    Clock::time_point at;
    std::thread::id thread;
  };

  // Returns a copy made under the lock, so a test can walk it while the worker goes on recording.
  std::vector<Entry> entries() {
    std::lock_guard lock(m_);
    return entries_;
  }
  size_t timerCount(uint32_t id) {
    std::lock_guard lock(m_);
    size_t n = 0;
    for (auto& e : entries_) n += e.timer && e.id == id;
    return n;
  }

  std::atomic<bool> started{false}, ended{false};
  std::atomic<int> blockMs{0};
  Event handled{Event::Mode::AutoReset};

 protected:
  bool OnThreadStart() override { started = true; return true; }
  void OnThreadEnd() override { ended = true; }
  void OnMessage(const TestMessage& m) override {
    // Recorded before the sleep, so a test can see that a blocking handler has begun while it
    // still blocks, and the entry's time is the handler's start, not its end.
    Record(false, m.id, m.a, m.text);
    if (m.id == kBlock) std::this_thread::sleep_for(std::chrono::milliseconds(blockMs.load()));
    handled.Set();
  }
  void OnTimer(uint32_t id) override { Record(true, id, 0, {}); }

 public:
  static constexpr uint32_t kBlock = 99;

 private:
  void Record(bool timer, uint32_t id, int64_t a, std::string text) {
    // The time is taken under the lock, so the order of entries_ is also the order of their times.
    std::lock_guard lock(m_);
    entries_.push_back({timer, id, a, std::move(text), Clock::now(), std::this_thread::get_id()});
  }
  std::mutex m_;
  std::vector<Entry> entries_;
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

TEST(WorkerThread, DeliversMessagesInOrderOnItsOwnThreadWithPayloadByValue) {
  Recorder worker;
  ASSERT_TRUE(worker.Start());
  // Posted from two threads: each producer's messages keep their order.
  std::thread other([&] {
    for (int i = 0; i < 500; ++i) worker.Post(TestMessage{2, i, "other"});
  });
  for (int i = 0; i < 500; ++i) {
    std::string text = "main " + std::to_string(i);
    worker.Post(TestMessage{1, i, text});
    text = "changed after posting";  // the queued copy must not see this
  }
  other.join();
  ASSERT_TRUE(WaitUntil([&] { return worker.entries().size() == 1000; }, 5s));

  int64_t nextMain = 0, nextOther = 0;
  for (const auto& e : worker.entries()) {
    EXPECT_NE(e.thread, std::this_thread::get_id());
    // The two producers may interleave in any way, so each id is checked against its own counter
    // and not against the position in the list.
    if (e.id == 1) {
      EXPECT_EQ(e.a, nextMain);
      EXPECT_EQ(e.text, "main " + std::to_string(nextMain));
      ++nextMain;
    } else {
      EXPECT_EQ(e.a, nextOther++);
    }
  }
  EXPECT_EQ(nextMain, 500);
  EXPECT_EQ(nextOther, 500);
}

TEST(WorkerThread, RunsStartAndEndHooksAndRefusesPostsAfterQuit) {
  Recorder worker;
  ASSERT_TRUE(worker.Start());
  EXPECT_FALSE(worker.Start());
  ASSERT_TRUE(WaitUntil([&] { return worker.started.load(); }, 2s));
  worker.PostQuit();
  ASSERT_TRUE(worker.Join(2000));
  EXPECT_TRUE(worker.ended);
  EXPECT_TRUE(worker.HasEnded());
  EXPECT_FALSE(worker.Post(TestMessage{1, 0, {}}));
}

TEST(WorkerThread, JoinIsBoundedWhileAHandlerBlocks) {
  Recorder worker;
  worker.blockMs = 600;
  ASSERT_TRUE(worker.Start());
  worker.Post(TestMessage{Recorder::kBlock, 0, {}});
  // Makes sure the handler is already in its 600 ms sleep before the quit is posted and the first
  // Join is timed.
  ASSERT_TRUE(WaitUntil([&] { return worker.entries().size() == 1; }, 2s));
  worker.PostQuit();
  const auto t0 = Clock::now();
  // Gives up after 100 ms with most of the sleep still to come. A Join that timed out leaves the
  // thread to be joined again, as the next one does with a longer bound.
  EXPECT_FALSE(worker.Join(100));
  EXPECT_LT(Clock::now() - t0, 400ms);
  EXPECT_TRUE(worker.Join(3000));
  EXPECT_TRUE(worker.ended);
}

TEST(WorkerThread, TimerFiresAtItsPeriodAndStopsWhenKilled) {
  Recorder worker;
  ASSERT_TRUE(worker.Start());
  const auto t0 = Clock::now();
  worker.SetTimer(7, 50);
  ASSERT_TRUE(WaitUntil([&] { return worker.timerCount(7) >= 10; }, 3s));
  worker.KillTimer(7);
  const size_t atKill = worker.timerCount(7);

  // Ten periods of 50 ms take about half a second; allow for a loaded machine.
  auto firings = worker.entries();
  std::vector<Clock::time_point> times;
  for (auto& e : firings) if (e.timer) times.push_back(e.at);
  const auto tenth = times.at(9) - t0;
  EXPECT_GE(tenth, 490ms);
  EXPECT_LT(tenth, 1500ms);
  // A floor on each gap, so a late firing must not be made up for by a quick one right after it.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 45ms);

  std::this_thread::sleep_for(200ms);
  EXPECT_LE(worker.timerCount(7), atKill + 1);  // at most one already in flight at the kill
  EXPECT_FALSE(worker.HasTimer(7));
}

TEST(WorkerThread, TimerStillFiresAfterAHandlerThatBlocked) {
  Recorder worker;
  worker.blockMs = 400;
  ASSERT_TRUE(worker.Start());
  // Set before the blocking message, so the timer falls due at about 100 ms, while the handler
  // sleeps until about 400.
  worker.SetTimer(3, 100);
  worker.Post(TestMessage{Recorder::kBlock, 0, {}});
  ASSERT_TRUE(WaitUntil([&] { return worker.timerCount(3) >= 3; }, 3s));
  // The first firing after the blocking handler comes right after it, not a period later.
  auto entries = worker.entries();
  size_t blockAt = 0;
  while (entries[blockAt].timer || entries[blockAt].id != Recorder::kBlock) ++blockAt;
  ASSERT_LT(blockAt + 1, entries.size());
  ASSERT_TRUE(entries[blockAt + 1].timer);
  // The blocking entry carries the handler's start time, so the gap to the next firing includes
  // the whole 400 ms sleep.
  EXPECT_GE(entries[blockAt + 1].at - entries[blockAt].at, 380ms);
  EXPECT_LT(entries[blockAt + 1].at - entries[blockAt].at, 600ms);
}

// A handler that lets an exception escape must not end the process: the thread reports it
// through its hook and ends as after a quit, end hook included.
class Throwing : public WorkerThread<TestMessage> {
 public:
  ~Throwing() override { Stop(); }
  std::atomic<int> failures{0};
  std::atomic<bool> ended{false};
  std::atomic<int> handled{0};

 protected:
  void OnMessage(const TestMessage& m) override {
    // Counted before the throw, so the failing message itself shows up as one handled.
    ++handled;
    if (m.id == 1) throw std::bad_alloc();
  }
  void OnTimer(uint32_t) override { throw std::runtime_error("timer"); }
  void OnHandlerFailed() override { ++failures; }
  void OnThreadEnd() override { ended = true; }
};

TEST(WorkerThread, AnEscapedExceptionIsReportedAndEndsTheLoop) {
  for (const bool fromTimer : {false, true}) {
    SCOPED_TRACE(fromTimer ? "timer" : "message");
    Throwing worker;
    ASSERT_TRUE(worker.Start());
    if (fromTimer) {
      worker.SetTimer(7, 10);
    } else {
      worker.Post(TestMessage{1, 0, {}});
      worker.Post(TestMessage{2, 0, {}});  // behind the failing one: never handled
    }
    // No quit is posted, so only the escaped exception can have ended the loop in time for this
    // Join.
    ASSERT_TRUE(worker.Join(2000));
    EXPECT_EQ(worker.failures, 1);
    EXPECT_TRUE(worker.ended);
    // From a message, id 1 is counted and id 2 behind it is not, which gives 1. From the timer no
    // message is posted, which gives 0.
    EXPECT_EQ(worker.handled, fromTimer ? 0 : 1);
    EXPECT_FALSE(worker.Post(TestMessage{3, 0, {}}));
  }
}

}  // namespace
}  // namespace qv
