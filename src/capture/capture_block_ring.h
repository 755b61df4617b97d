// The 15 capture blocks and who holds each one. The capture thread fills them strictly in
// index order and hands each full block to the session; the session hands it back with
// Requeue. When the next block in order is still with the session, the capture thread keeps
// the device drained by reading into a discard area and counts the lost block, so it never
// waits on the session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
  // block being filled, or the discard area when that block is still with the session.
  // Commit(n) records n bytes written there; a block that becomes full is handed out.
  std::span<uint8_t> WriteTarget();
  void Commit(size_t bytes);
  // Copies captured bytes through WriteTarget/Commit (for back ends that deliver their own
  // buffers). A null pointer stands for a gap the device reported: it becomes silence.
  void Write(const uint8_t* data, size_t bytes);
  // The device itself lost data (an ALSA overrun).
  void CountDeviceOverrun() { overruns_.fetch_add(1, std::memory_order_relaxed); }

  // Session thread.
  std::span<const uint8_t> Block(int index) const;  // empty unless the block is handed out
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
  int count_ = 0;
  size_t blockBytes_ = 0;
  BlockDone onDone_;

  // Capture-thread cursor.
  int fillIndex_ = 0;
  size_t filled_ = 0;
  bool discarding_ = false;
  bool begun_ = false;

  std::atomic<uint64_t> overruns_{0};
};

}  // namespace qv
