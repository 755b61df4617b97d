/*
 * Moves captured bytes into fixed blocks through a cursor that belongs to the capture thread, and
 * passes each block between threads through its atomic state. The producer alternates WriteTarget
 * and Commit, or calls Write, which does both. Commit publishes a full block and then calls
 * onDone_; the receiver reads it with Block and gives it back with Requeue.
 */
#include "capture/capture_block_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qv {
namespace {

// One value per thread, shared by all rings: a Block call that returns empty leaves the earlier
// time in place.
thread_local std::optional<std::chrono::steady_clock::time_point> tLastBlockFilledAt;

}  // namespace

bool CaptureBlockRing::Allocate(int count, size_t blockBytes, BlockDone onDone) {
  // Freeing first means that false always leaves an empty ring, on which WriteTarget returns
  // nothing and Commit does nothing.
  Free();
  if (count <= 0 || blockBytes == 0) return false;
  try {
    storage_.assign(static_cast<size_t>(count) * blockBytes, 0);
    discard_.assign(blockBytes, 0);
    state_ = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(count));
    filledAt_ = std::make_unique<std::chrono::steady_clock::time_point[]>(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    Free();
    return false;
  } catch (const std::length_error&) {
    Free();
    return false;
  }
  for (int i = 0; i < count; ++i) state_[i].store(kQueued, std::memory_order_relaxed);
  count_ = count;
  blockBytes_ = blockBytes;
  onDone_ = std::move(onDone);
  fillIndex_ = 0;
  filled_ = 0;
  targetBytes_ = 0;
  discarding_ = false;
  begun_ = false;
  overruns_.store(0, std::memory_order_relaxed);
  return true;
}

void CaptureBlockRing::Free() {
  std::vector<uint8_t>().swap(storage_);
  std::vector<uint8_t>().swap(discard_);
  state_.reset();
  filledAt_.reset();
  count_ = 0;
  blockBytes_ = 0;
  onDone_ = nullptr;
}

void CaptureBlockRing::BeginBlock() {
  // Decided once per block: a block requeued while its turn is being discarded is not filled from
  // the middle.
  discarding_ = state_[fillIndex_].load(std::memory_order_acquire) != kQueued;
  filled_ = 0;
  begun_ = true;
}

std::span<uint8_t> CaptureBlockRing::WriteTarget() {
  if (count_ == 0) return {};
  if (!begun_) BeginBlock();
  if (discarding_) {
    targetBytes_ = blockBytes_ - filled_;
    return {discard_.data() + filled_, targetBytes_};
  }
  // Only the capture thread hands blocks out, so the queued blocks seen here stay queued
  // until Commit reaches them.
  int end = fillIndex_ + 1;
  while (end < count_ && state_[end].load(std::memory_order_acquire) == kQueued) ++end;
  // With 15 blocks of 4096 bytes, fillIndex_ 13, filled_ 1000 and block 14 queued, this is 2 *
  // 4096 - 1000 = 7192. The run never wraps to block 0.
  targetBytes_ = static_cast<size_t>(end - fillIndex_) * blockBytes_ - filled_;
  return {storage_.data() + static_cast<size_t>(fillIndex_) * blockBytes_ + filled_, targetBytes_};
}

void CaptureBlockRing::Commit(size_t bytes) {
  if (count_ == 0 || !begun_) return;
  bytes = std::min(bytes, targetBytes_);
  targetBytes_ -= bytes;
  while (bytes > 0) {
    if (!begun_) BeginBlock();  // the next block of the same target: queued, as WriteTarget saw
    const size_t n = std::min(bytes, blockBytes_ - filled_);
    filled_ += n;
    bytes -= n;
    if (filled_ < blockBytes_) return;
    begun_ = false;
    if (discarding_) {
      // This block's worth of sound is lost; try the same index again with the next bytes,
      // so the order of what the session receives never skips a block.
      overruns_.fetch_add(1, std::memory_order_relaxed);
      // A discard target ends with its block, so no bytes are left over here.
      return;
    }
    const int done = fillIndex_;
    fillIndex_ = (fillIndex_ + 1) % count_;
    filledAt_[done] = std::chrono::steady_clock::now();
    // The release store follows the data and the time, so a reader that sees kHandedOut sees both;
    // it precedes onDone_, so the callback can already call Block.
    state_[done].store(kHandedOut, std::memory_order_release);
    if (onDone_) onDone_(done, blockBytes_);
  }
}

void CaptureBlockRing::Write(const uint8_t* data, size_t bytes) {
  while (bytes > 0) {
    std::span<uint8_t> target = WriteTarget();
    if (target.empty()) return;
    const size_t n = std::min(bytes, target.size());
    if (data != nullptr) {
      std::memcpy(target.data(), data, n);
      data += n;
    } else {
      std::memset(target.data(), 0, n);
    }
    Commit(n);
    bytes -= n;
  }
}

std::span<const uint8_t> CaptureBlockRing::Block(int index) const {
  if (index < 0 || index >= count_) return {};
  if (state_[index].load(std::memory_order_acquire) != kHandedOut) return {};
  tLastBlockFilledAt = filledAt_[index];
  return {storage_.data() + static_cast<size_t>(index) * blockBytes_, blockBytes_};
}

std::optional<std::chrono::steady_clock::time_point> CaptureBlockRing::LastBlockFilledAt() {
  return tLastBlockFilledAt;
}

void CaptureBlockRing::Requeue(int index) {
  if (index < 0 || index >= count_) return;
  // Pairs with the acquire loads in BeginBlock and WriteTarget: reads of the block must be
  // finished before this, since it may be overwritten at once.
  state_[index].store(kQueued, std::memory_order_release);
}

}  // namespace qv
