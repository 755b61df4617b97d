#include "sink/unit_queue.h"

#include <algorithm>
#include <utility>

namespace qv {

UnitQueue::UnitQueue(size_t capacity, size_t wakeAt)
    : capacity_(std::max<size_t>(capacity, 1)), wakeAt_(std::clamp<size_t>(wakeAt, 1, capacity_)) {}

void UnitQueue::Push(Unit unit) {
  bool wake = false;
  {
    std::lock_guard lock(lock_);
    if (closed_) return;
    if (units_.size() == capacity_) {
      units_.pop_front();
      ++dropped_;
    }
    units_.push_back(std::move(unit));
    wake = units_.size() >= wakeAt_;
  }
  if (wake) arrived_.notify_one();
}

UnitQueue::Unit UnitQueue::Pop(std::chrono::milliseconds wait) {
  std::unique_lock lock(lock_);
  // No wait at all for a consumer emptying the queue: even an expired wait goes through the
  // kernel, and one of those per unit is what batching is meant to save.
  if (wait.count() > 0) {
    arrived_.wait_for(lock, wait, [this] { return units_.size() >= wakeAt_ || closed_ || woken_; });
  }
  woken_ = false;
  if (units_.empty()) return nullptr;
  Unit unit = std::move(units_.front());
  units_.pop_front();
  return unit;
}

void UnitQueue::Wake() {
  {
    std::lock_guard lock(lock_);
    woken_ = true;
  }
  arrived_.notify_all();
}

void UnitQueue::Clear() {
  std::lock_guard lock(lock_);
  units_.clear();
}

void UnitQueue::Close() {
  {
    std::lock_guard lock(lock_);
    closed_ = true;
  }
  arrived_.notify_all();
}

uint64_t UnitQueue::dropped() const {
  std::lock_guard lock(lock_);
  return dropped_;
}

size_t UnitQueue::size() const {
  std::lock_guard lock(lock_);
  return units_.size();
}

}  // namespace qv
