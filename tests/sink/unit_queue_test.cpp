#include "sink/unit_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

UnitQueue::Unit NumberedUnit(uint32_t n) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(sizeof(n));
  std::memcpy(bytes->data(), &n, sizeof(n));
  return bytes;
}

uint32_t NumberOf(const UnitQueue::Unit& unit) {
  uint32_t n = 0;
  std::memcpy(&n, unit->data(), sizeof(n));
  return n;
}

// First in, first out; a full queue gives up its oldest units and counts them; Clear empties
// it without counting; a closed queue takes nothing more and hands out what it holds.
TEST(UnitQueue, OrderDropsClearAndClose) {
  UnitQueue queue(3);
  for (uint32_t n = 1; n <= 5; ++n) queue.Push(NumberedUnit(n));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped(), 2u);
  for (uint32_t expected : {3u, 4u, 5u}) {
    const UnitQueue::Unit unit = queue.Pop(0ms);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(NumberOf(unit), expected);
  }
  EXPECT_EQ(queue.Pop(0ms), nullptr);

  queue.Push(NumberedUnit(6));
  queue.Push(NumberedUnit(7));
  queue.Clear();
  EXPECT_EQ(queue.Pop(0ms), nullptr);
  EXPECT_EQ(queue.dropped(), 2u);

  queue.Push(NumberedUnit(8));
  queue.Close();
  queue.Push(NumberedUnit(9));
  const UnitQueue::Unit last = queue.Pop(0ms);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(NumberOf(last), 8u);
  EXPECT_EQ(queue.Pop(1h), nullptr);  // closed and empty: no wait at all
}

// Pop waits for a unit to come, no longer than it was told, and Close ends its wait at once.
TEST(UnitQueue, PopWaitsBoundedAndCloseWakesIt) {
  UnitQueue queue(4);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.Pop(50ms), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  std::thread pusher([&] {
    std::this_thread::sleep_for(20ms);
    queue.Push(NumberedUnit(1));
  });
  const UnitQueue::Unit unit = queue.Pop(10s);
  pusher.join();
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(NumberOf(unit), 1u);

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    queue.Close();
  });
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.Pop(10s), nullptr);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - waited, 5s);  // woken, not timed out
}

// A batching queue wakes its consumer only once enough units wait (or a Wake comes); a Pop that
// times out still hands over what is there, and one that finds a unit takes it without a wait.
TEST(UnitQueue, ABatchWakesItsConsumerOnlyWhenItIsFull) {
  UnitQueue queue(16, 3);
  std::thread pusher([&] {
    for (uint32_t n = 1; n <= 3; ++n) {
      std::this_thread::sleep_for(30ms);
      queue.Push(NumberedUnit(n));
    }
  });
  const auto waited = std::chrono::steady_clock::now();
  const UnitQueue::Unit first = queue.Pop(10s);
  const auto woken = std::chrono::steady_clock::now() - waited;
  pusher.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(NumberOf(first), 1u);
  EXPECT_GE(woken, 85ms) << "woken before the third unit came";
  EXPECT_LT(woken, 5s) << "not woken by the third unit";
  EXPECT_EQ(NumberOf(queue.Pop(0ms)), 2u);
  EXPECT_EQ(NumberOf(queue.Pop(0ms)), 3u);

  // Fewer than a batch: the bounded wait ends with the unit.
  queue.Push(NumberedUnit(4));
  const UnitQueue::Unit late = queue.Pop(50ms);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(NumberOf(late), 4u);

  // A Wake ends the wait at once, batch or none.
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    queue.Wake();
  });
  const auto wakeWait = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.Pop(10s), nullptr);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - wakeWait, 5s);
}

// A fast producer and a slow consumer on two threads: the consumer sees units in the order
// they were made, none twice, and every unit is either received or counted as dropped.
TEST(UnitQueue, ProducerAndConsumerThreadsLoseNothingUncounted) {
  UnitQueue queue(8);
  constexpr uint32_t kUnits = 20000;
  uint64_t received = 0;
  std::thread consumer([&] {
    uint32_t last = 0;
    for (;;) {
      const UnitQueue::Unit unit = queue.Pop(1s);
      if (!unit) break;
      const uint32_t n = NumberOf(unit);
      EXPECT_GT(n, last);
      last = n;
      ++received;
      if (n % 64 == 0) std::this_thread::yield();
    }
  });
  for (uint32_t n = 1; n <= kUnits; ++n) queue.Push(NumberedUnit(n));
  queue.Close();
  consumer.join();
  EXPECT_EQ(received + queue.dropped(), kUnits);
  EXPECT_GT(received, 0u);
}

}  // namespace
}  // namespace qv
