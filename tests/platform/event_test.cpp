#include "platform/event.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/random_source.h"
#include "platform/unique_fd.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
  UniqueFd a, b;
};

TEST(Event, WaitWakesOnEachOfItsEventsAndSaysWhich) {
  for (size_t which = 0; which < 3; ++which) {
    Event e0(Event::Mode::ManualReset), e1(Event::Mode::AutoReset), e2(Event::Mode::AutoReset);
    Event* list[] = {&e0, &e1, &e2};
    std::thread setter([&] {
      std::this_thread::sleep_for(30ms);
      list[which]->Set();
    });
    const auto t0 = Clock::now();
    WaitResult r = WaitForAny(list, 2000);
    setter.join();
    EXPECT_EQ(r.kind, WaitResult::Kind::Event) << which;
    EXPECT_EQ(r.eventIndex, which);
    EXPECT_LT(Clock::now() - t0, 1000ms);
  }
}

TEST(Event, WaitTimesOutAfterItsBound) {
  Event e(Event::Mode::ManualReset);
  Event* list[] = {&e};
  const auto t0 = Clock::now();
  EXPECT_EQ(WaitForAny(list, 120).kind, WaitResult::Kind::Timeout);
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 120ms);
  EXPECT_LT(took, 600ms);
}

TEST(Event, WaitWakesOnSocketReadableAndWritable) {
  SocketPair pair;
  ASSERT_TRUE(pair.a && pair.b);
  Event stop(Event::Mode::ManualReset);
  Event* list[] = {&stop};

  // Nothing to read yet: the wait runs to its time-out.
  EXPECT_EQ(WaitForAny(list, 50, pair.a.get(), SocketInterest::Readable).kind, WaitResult::Kind::Timeout);
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    [[maybe_unused]] auto n = ::write(pair.b.get(), "x", 1);
  });
  EXPECT_EQ(WaitForAny(list, 2000, pair.a.get(), SocketInterest::Readable).kind, WaitResult::Kind::Socket);
  writer.join();

  // An empty send buffer is writable at once.
  EXPECT_EQ(WaitForAny(list, 2000, pair.a.get(), SocketInterest::Writable).kind, WaitResult::Kind::Socket);

  // A set stop event wins over a ready socket.
  stop.Set();
  WaitResult r = WaitForAny(list, 2000, pair.a.get(), SocketInterest::Readable);
  EXPECT_EQ(r.kind, WaitResult::Kind::Event);
}

TEST(Event, AutoResetWakesOneWaitOnlyAndManualResetWakesAll) {
  for (auto mode : {Event::Mode::AutoReset, Event::Mode::ManualReset}) {
    Event e(mode);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (WaitForEvent(e, 400)) ++woken;
      });
    }
    std::this_thread::sleep_for(50ms);
    e.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, mode == Event::Mode::AutoReset ? 1 : 3);
    // An auto-reset event was consumed by its waiter; a manual one stays set until Reset.
    EXPECT_EQ(e.IsSet(), mode == Event::Mode::ManualReset);
    e.Reset();
    EXPECT_FALSE(e.IsSet());
  }
}

TEST(Event, AutoResetSetTwiceBeforeAWaitIsOneSignal) {
  Event e(Event::Mode::AutoReset);
  e.Set();
  e.Set();
  EXPECT_TRUE(WaitForEvent(e, 0));
  EXPECT_FALSE(WaitForEvent(e, 0));
}

// A manual-reset event answers IsSet from memory; it must agree with what a wait sees after
// every change, whichever thread made it, including the state it was made with and a Set twice
// undone by one Reset.
TEST(Event, ManualResetIsSetAgreesWithAWait) {
  for (bool initially : {false, true}) {
    Event e(Event::Mode::ManualReset, initially);
    EXPECT_EQ(e.IsSet(), initially);
    EXPECT_EQ(WaitForEvent(e, 0), initially);
    std::thread([&] {
      e.Set();
      e.Set();
    }).join();
    EXPECT_TRUE(e.IsSet());
    EXPECT_TRUE(WaitForEvent(e, 0));
    std::thread([&] { e.Reset(); }).join();
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(WaitForEvent(e, 0));
  }
}

// Fake kernel calls for RandomSource.
ssize_t FailWithEio(void*, size_t, unsigned) {
  errno = EIO;
  return -1;
}
int g_calls = 0;
ssize_t ShortReads(void* buf, size_t len, unsigned) {
  ++g_calls;
  if (g_calls == 1) {
    errno = EINTR;
    return -1;
  }
  size_t n = len < 3 ? len : 3;
  for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = static_cast<uint8_t>(g_calls);
  return static_cast<ssize_t>(n);
}

TEST(RandomSource, FailureThrowsWithTheErrorNumber) {
  RandomSource source(&FailWithEio);
  uint8_t buf[8];
  try {
    source.Fill(buf);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
}

TEST(RandomSource, ContinuesShortAndInterruptedReadsUntilFull) {
  g_calls = 0;
  RandomSource source(&ShortReads);
  uint8_t buf[8] = {};
  source.Fill(buf);
  // Call 1 interrupted, calls 2, 3 give 3 bytes each, call 4 gives the last 2.
  const uint8_t expected[8] = {2, 2, 2, 3, 3, 3, 4, 4};
  EXPECT_EQ(0, memcmp(buf, expected, sizeof buf));
}

TEST(RandomSource, KernelBytesDiffer) {
  RandomSource source;
  uint8_t a[32], b[32];
  source.Fill(a);
  source.Fill(b);
  EXPECT_NE(0, memcmp(a, b, sizeof a));
}

}  // namespace
}  // namespace qv
