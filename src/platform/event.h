// Events that any thread may set and that a worker waits on, possibly together with a socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>

#include "platform/unique_fd.h"

namespace qv {

class Event {
 public:
  enum class Mode {
    AutoReset,    // the one wait that sees it set consumes it
    ManualReset,  // stays set until Reset, wakes every wait
  };

  explicit Event(Mode mode, bool initiallySet = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Tests the event without waiting. An auto-reset event that is set is consumed, exactly as
  // a wait with no time would consume it. A manual-reset event answers from memory, without a
  // system call: streams test their stop event for every block.
  bool IsSet();

  Mode mode() const { return mode_; }
  int fd() const { return fd_.get(); }

  // For the wait helper: takes an auto-reset event's signal. False when another waiter got it
  // first. Always true for a manual-reset event that is set.
  bool TryConsume();

 private:
  Mode mode_;
  UniqueFd fd_;
  // Manual-reset only: mirrors the descriptor's state. Set and Reset change both under the lock,
  // so the two cannot disagree once a Set or Reset has returned.
  std::atomic<bool> set_{false};
  std::mutex changing_;
};

enum class SocketInterest { None, Readable, Writable };

struct WaitResult {
  enum class Kind { Event, Socket, Timeout, Error };
  Kind kind = Kind::Timeout;
  size_t eventIndex = 0;  // which event woke the wait, for Kind::Event
  int error = 0;          // errno of poll(), for Kind::Error
};

// Waits until one of `events` is set, the socket becomes ready for `interest`, or timeoutMs
// passes (a negative time-out waits without bound; only worker loops use that). Events are
// checked first, in order, so a stop event listed first wins over a ready socket. A socket in
// error or hang-up counts as ready: the caller finds out what happened from its next call.
WaitResult WaitForAny(std::span<Event* const> events, int timeoutMs, int socketFd = -1,
                      SocketInterest interest = SocketInterest::None);

// One event alone; true when it was set within timeoutMs.
bool WaitForEvent(Event& event, int timeoutMs);

}  // namespace qv
