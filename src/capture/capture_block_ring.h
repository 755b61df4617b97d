// The 15 capture blocks and who holds each one. The capture thread fills them strictly in
// index order and hands each full block to the session; the session hands it back with
// Requeue. When the next block in order is still with the session, the capture thread keeps
// the device drained by reading into a discard area and counts the lost block, so it never
// waits on the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qv {

class CaptureBlockRing {
 public:
  using BlockDone = std::function<void(int index, size_t bytes)>;

  CaptureBlockRing() = default;
  CaptureBlockRing(const CaptureBlockRing&) = delete;
  CaptureBlockRing& operator=(const CaptureBlockRing&) = delete;

  // Allocates `count` zero-filled blocks of blockBytes each, all queued, and resets the
  // cursor and the overrun count. False when the memory cannot be had.
  bool Allocate(int count, size_t blockBytes, BlockDone onDone);
  // Forgets every block. Only while no capture thread runs.
  void Free();
  bool IsAllocated() const { return !storage_.empty(); }

  // Capture thread. WriteTarget is where the next captured bytes go: the unfilled rest of the
  // block being filled together with the blocks after it in memory that are queued too (up to
  // the end of the storage), so a device that has several blocks ready hands them over in one
  // read; or the discard area when the block being filled is still with the session.
  // Commit(n) records n bytes written at the start of the last target (at most its size);
  // every block that becomes full is handed out, in order.
  std::span<uint8_t> WriteTarget();
  void Commit(size_t bytes);
  // Copies captured bytes through WriteTarget/Commit (for back ends that deliver their own
  // buffers). A null pointer stands for a gap the device reported: it becomes silence.
  void Write(const uint8_t* data, size_t bytes);
  // The device itself lost data (an ALSA overrun).
  void CountDeviceOverrun() { overruns_.fetch_add(1, std::memory_order_relaxed); }

  // Session thread.
  std::span<const uint8_t> Block(int index) const;  // empty unless the block is handed out
  // When the capture thread completed the block this thread last took with Block(): the
  // start of a block's way from the device to the network, for measuring that way (the
  // thread that encodes a block is the one that sends its unit). nullopt before any Block().
  static std::optional<std::chrono::steady_clock::time_point> LastBlockFilledAt();
  void Requeue(int index);
  uint64_t OverrunCount() const { return overruns_.load(std::memory_order_relaxed); }

 private:
  enum : uint8_t { kQueued = 0, kHandedOut = 1 };

  // Picks the block the next bytes go to: the next one in order if it is queued, otherwise
  // the discard area.
  void BeginBlock();

  std::vector<uint8_t> storage_;  // all blocks back to back
  std::vector<uint8_t> discard_;  // one block's worth, written while the session holds the next
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  // Completion time per block, written before the block is handed out (state_ orders it).
  std::unique_ptr<std::chrono::steady_clock::time_point[]> filledAt_;
  int count_ = 0;
  size_t blockBytes_ = 0;
  BlockDone onDone_;

  // Capture-thread cursor.
  int fillIndex_ = 0;
  size_t filled_ = 0;
  size_t targetBytes_ = 0;  // size of the last WriteTarget
  bool discarding_ = false;
  bool begun_ = false;

  std::atomic<uint64_t> overruns_{0};
};

}  // namespace qv
