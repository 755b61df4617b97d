// A session observer for tests: keeps every notification with the time it arrived, and waits
// (bounded) for the n-th one that matches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "session/session_event.h"

namespace qv::test {

using NotificationMatch = std::function<bool(const Notification&)>;

inline NotificationMatch IsEvent(SessionEvent event) {
  return [event](const Notification& n) { return n.event == event; };
}
inline NotificationMatch IsStep(SessionStep step) {
  return [step](const Notification& n) { return n.event == SessionEvent::SessionStatus && n.step == step; };
}
inline NotificationMatch IsLost(StreamFamily family) {
  return [family](const Notification& n) { return n.event == SessionEvent::ConnectionLost && n.family == family; };
}

class RecordingObserver : public SessionObserver {
 public:
  using Clock = std::chrono::steady_clock;

  // keepLevels false drops the level records, which come many times a second.
  explicit RecordingObserver(bool keepLevels = true) : keepLevels_(keepLevels) {}

  void Notify(Notification n) override {
    if (!keepLevels_ && n.event == SessionEvent::Levels) return;
    std::lock_guard lock(mutex_);
    all_.push_back({std::move(n), Clock::now()});
    cv_.notify_all();
  }

  // The arrival time of the count-th matching notification; nullopt when it did not come
  // within limit.
  std::optional<Clock::time_point> WaitFor(const NotificationMatch& match, size_t count, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> when;
    cv_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const auto& t : all_) {
        if (match(t.n) && ++seen == count) {
          when = t.at;
          return true;
        }
      }
      return false;
    });
    return when;
  }
  std::optional<Clock::time_point> WaitFor(SessionEvent event, size_t count, Clock::duration limit) {
    return WaitFor(IsEvent(event), count, limit);
  }

  size_t Count(const NotificationMatch& match) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& t : all_) n += match(t.n) ? 1 : 0;
    return n;
  }
  size_t Count(SessionEvent event) { return Count(IsEvent(event)); }

  std::vector<Notification> All() {
    std::lock_guard lock(mutex_);
    std::vector<Notification> out;
    for (const auto& t : all_) out.push_back(t.n);
    return out;
  }

 private:
  struct Timed {
    Notification n;
    Clock::time_point at;
  };
  const bool keepLevels_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Timed> all_;
};

}  // namespace qv::test
