// Encoded units on their way from the session thread, where they are made, to the thread of
// one output, which sends them. With several outputs the session must never wait for any one
// of them: a server that stalls would hold up the capture and every other output. So Push
// never blocks; a full queue drops its oldest unit and counts it. What a stalled server could
// not take in time is lost to its listeners either way, and the newest sound is what a
// recovering connection should carry on with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

class UnitQueue {
 public:
  // One encoded unit, shared by every output of its preset: made once, never copied.
  using Unit = std::shared_ptr<const std::vector<uint8_t>>;

  // `capacity` units at the most (at least one). A waiting Pop is woken once `wakeAt` units
  // are waiting (at least one, at most capacity): a consumer that sends in batches asks for
  // fewer wake-ups, each of which costs more than handing over a unit.
  explicit UnitQueue(size_t capacity, size_t wakeAt = 1);

  // Any thread. Adds the unit at the back, dropping the front one when the queue is full.
  // Ignored once closed.
  void Push(Unit unit);
  // The output's thread. The front unit; waits for one at most `wait`, and not at all once the
  // queue is closed. nullptr when none came.
  Unit Pop(std::chrono::milliseconds wait);
  // Any thread. Makes the Pop that waits now (or the next one) return at once, with a unit if
  // one is there, else nullptr: the consumer has something else to do (a title, a halt).
  void Wake();
  // Drops every waiting unit (not counted as dropped): a new connection starts with the
  // sound that follows, not with what waited while there was none.
  void Clear();
  // Any thread. Wakes a waiting Pop at once; from now on Push is ignored and Pop gives what is
  // still queued, then nullptr without waiting.
  void Close();

  size_t capacity() const { return capacity_; }
  // Units dropped by a full queue since it was made.
  uint64_t dropped() const;
  size_t size() const;

 private:
  const size_t capacity_;
  const size_t wakeAt_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Unit> units_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace qv
