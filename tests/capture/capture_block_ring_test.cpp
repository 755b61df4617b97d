// The capture ring: where captured bytes go (several free blocks in a row at once, or the
// discard area), the order blocks are handed out in, and the completion stamps that travel
// with a block to the thread that takes it, so the way from the device to the network can be
// timed.
#include "capture/capture_block_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kBlockBytes = 8;

std::optional<Clock::time_point> StampSeenOnAnotherThread() {
  std::optional<Clock::time_point> seen = Clock::now();
  std::thread([&seen] { seen = CaptureBlockRing::LastBlockFilledAt(); }).join();
  return seen;
}

TEST(CaptureBlockRing, BlockCarriesTheTimeItWasCompletedToTheThreadThatTakesIt) {
  CaptureBlockRing ring;
  std::vector<int> done;
  ASSERT_TRUE(ring.Allocate(2, kBlockBytes, [&done](int index, size_t) { done.push_back(index); }));
  const std::vector<uint8_t> half(kBlockBytes / 2, 7);

  // Block 0 is completed by its second half; block 1 some time later.
  ring.Write(half.data(), half.size());
  std::this_thread::sleep_for(20ms);
  const Clock::time_point halfway = Clock::now();
  ring.Write(half.data(), half.size());
  const Clock::time_point after0 = Clock::now();
  std::this_thread::sleep_for(20ms);
  const Clock::time_point before1 = Clock::now();
  ring.Write(half.data(), half.size());
  ring.Write(half.data(), half.size());
  const Clock::time_point after1 = Clock::now();
  ASSERT_EQ(done, (std::vector<int>{0, 1}));

  // Taking block 1, then block 0, moves the stamp to each block's own completion.
  ASSERT_FALSE(ring.Block(1).empty());
  std::optional<Clock::time_point> stamp = CaptureBlockRing::LastBlockFilledAt();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_GE(*stamp, before1);
  EXPECT_LE(*stamp, after1);
  ASSERT_FALSE(ring.Block(0).empty());
  stamp = CaptureBlockRing::LastBlockFilledAt();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_GE(*stamp, halfway) << "stamped when the block began, not when it was completed";
  EXPECT_LE(*stamp, after0);

  // The stamp is the taking thread's own: another thread that took no block has none.
  EXPECT_FALSE(StampSeenOnAnotherThread().has_value());

  // While both blocks are with the session, captured bytes are discarded: no block is
  // completed, a block that is not handed out gives nothing, and the stamp stays.
  ring.Write(half.data(), half.size());
  ring.Write(half.data(), half.size());
  EXPECT_EQ(done.size(), 2u);
  EXPECT_EQ(ring.OverrunCount(), 1u);
  ring.Requeue(1);
  EXPECT_TRUE(ring.Block(1).empty());
  EXPECT_EQ(CaptureBlockRing::LastBlockFilledAt(), stamp);

  // A requeued block is filled again and stamped anew.
  ring.Requeue(0);
  const Clock::time_point before2 = Clock::now();
  ring.Write(half.data(), half.size());
  ring.Write(half.data(), half.size());
  ASSERT_EQ(done, (std::vector<int>{0, 1, 0}));
  ASSERT_FALSE(ring.Block(0).empty());
  stamp = CaptureBlockRing::LastBlockFilledAt();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_GE(*stamp, before2);
}

// Writes counting bytes (continuing from `next`) into as much of the current target as
// `bytes` covers, then commits `bytes`.
void WriteCounting(CaptureBlockRing& ring, size_t bytes, uint8_t& next) {
  const std::span<uint8_t> target = ring.WriteTarget();
  const size_t n = std::min(bytes, target.size());
  for (size_t i = 0; i < n; ++i) target[i] = next++;
  ring.Commit(bytes);  // more than the target holds must be ignored
}

// Consecutive free blocks form one target, cut at a block the session holds and at the end of
// the storage; each block that fills is handed out in order with exactly its own bytes.
TEST(CaptureBlockRing, OneTargetSpansTheFreeBlocksInARowAndHandsEachOutInOrder) {
  CaptureBlockRing ring;
  std::vector<int> done;
  ASSERT_TRUE(ring.Allocate(4, kBlockBytes, [&done](int index, size_t bytes) {
    EXPECT_EQ(bytes, kBlockBytes);
    done.push_back(index);
  }));
  uint8_t next = 0;
  struct Step {
    size_t write;                  // bytes offered
    size_t expectTarget;           // size of the target before the write
    std::vector<int> expectDone;   // blocks handed out so far
    std::vector<int> requeueAfter; // what the session hands back after the step
  };
  const Step steps[] = {
      {20, 32, {0, 1}, {}},              // all four free: one target over the whole storage
      {100, 12, {0, 1, 2, 3}, {0}},      // the rest of block 2 and block 3, then the end
      {8, 8, {0, 1, 2, 3, 0}, {}},       // block 0 alone: block 1 is still with the session
      {8, 8, {0, 1, 2, 3, 0}, {1, 2}},   // nothing free: the discard area, one block lost
      {16, 16, {0, 1, 2, 3, 0, 1, 2}, {}},  // blocks 1 and 2; block 3 is still out
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const Step& step = steps[i];
    EXPECT_EQ(ring.WriteTarget().size(), step.expectTarget);
    WriteCounting(ring, step.write, next);
    EXPECT_EQ(done, step.expectDone);
    for (int index : step.requeueAfter) ring.Requeue(index);
  }
  EXPECT_EQ(ring.OverrunCount(), 1u);
  // Block 3 holds bytes 24..31 of the count, block 0 (filled again) 32..39; 40..47 were
  // discarded, so blocks 1 and 2 hold 48..55 and 56..63.
  const struct {
    int index;
    uint8_t first;
  } contents[] = {{3, 24}, {0, 32}, {1, 48}, {2, 56}};
  for (const auto& c : contents) {
    std::vector<uint8_t> expected(kBlockBytes);
    std::iota(expected.begin(), expected.end(), c.first);
    const std::span<const uint8_t> block = ring.Block(c.index);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), expected) << "block " << c.index;
  }
}

}  // namespace
}  // namespace qv
