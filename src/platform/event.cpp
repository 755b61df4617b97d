/*
 * Signals between threads are kept as eventfd counters, which poll() reports readable while
 * non-zero, so one wait can cover several events and a socket. Set adds one to the counter and a
 * read takes it back to zero. The wait polls all descriptors, then asks each readable event
 * through TryConsume whether its signal is still there, and polls again within the same deadline
 * if not.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qv {

Event::Event(Mode mode, bool initiallySet)
    : mode_(mode), fd_(::eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)), set_(initiallySet) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Event::Set() {
  // An auto-reset event lives in its descriptor alone, so the mutex stays unlocked; only
  // manual-reset has a flag to keep in step.
  std::unique_lock lock(changing_, std::defer_lock);
  if (mode_ == Mode::ManualReset) {
    lock.lock();
    set_.store(true, std::memory_order_release);
  }
  const uint64_t one = 1;
  // Only fails when the counter would overflow, which repeated Sets never reach in practice;
  // the event is set either way.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Event::Reset() {
  std::unique_lock lock(changing_, std::defer_lock);
  if (mode_ == Mode::ManualReset) {
    lock.lock();
    set_.store(false, std::memory_order_release);
  }
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &value, sizeof value);
}

bool Event::TryConsume() {
  if (mode_ == Mode::ManualReset) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
  uint64_t value = 0;
  // The read returns the whole count and zeroes it, so three Sets before a wait give one wake-up;
  // at zero it fails at once because the descriptor is non-blocking.
  return ::read(fd_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

bool Event::IsSet() {
  if (mode_ == Mode::ManualReset) return set_.load(std::memory_order_acquire);
  return TryConsume();
}

WaitResult WaitForAny(std::span<Event* const> events, int timeoutMs, int socketFd,
                      SocketInterest interest) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeoutMs >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(bounded ? timeoutMs : 0);
  const bool withSocket = socketFd >= 0 && interest != SocketInterest::None;

  std::vector<pollfd> fds;
  fds.reserve(events.size() + 1);
  for (Event* e : events) fds.push_back({e->fd(), POLLIN, 0});
  if (withSocket) {
    fds.push_back({socketFd, static_cast<short>(interest == SocketInterest::Readable ? POLLIN : POLLOUT), 0});
  }

  for (;;) {
    int waitMs = -1;
    if (bounded) {
      // Recomputed on each pass so retries share one deadline; 0.4 ms left rounds up to 1, where 0
      // would make poll() spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = left > 0 ? static_cast<int>(left) : 0;
    }
    int n = ::poll(fds.data(), fds.size(), waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {WaitResult::Kind::Error, 0, errno};
    }
    if (n > 0) {
      for (size_t i = 0; i < events.size(); ++i) {
        // A lost race for an auto-reset event (another waiter consumed it) is not a wake-up.
        if ((fds[i].revents & POLLIN) && events[i]->TryConsume()) {
          return {WaitResult::Kind::Event, i, 0};
        }
      }
      if (withSocket && fds.back().revents != 0) return {WaitResult::Kind::Socket, 0, 0};
    }
    if (bounded && Clock::now() >= deadline) return {WaitResult::Kind::Timeout, 0, 0};
  }
}

bool WaitForEvent(Event& event, int timeoutMs) {
  Event* list[] = {&event};
  return WaitForAny(list, timeoutMs).kind == WaitResult::Kind::Event;
}

}  // namespace qv
