#include "platform/worker_thread.h"

#include <system_error>

namespace qv {

WorkerThread::~WorkerThread() {
  // A derived class should have stopped the thread already; this is the last safety net.
  if (thread_.joinable()) {
    PostQuit();
    if (IsCurrentThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool WorkerThread::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || ended_) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool WorkerThread::Post(Message message) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back(std::move(message));
  }
  wake_.notify_one();
  return true;
}

void WorkerThread::PostQuit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
}

void WorkerThread::SetTimer(uint32_t timerId, int periodMs) {
  {
    std::lock_guard lock(mutex_);
    const auto period = std::chrono::milliseconds(periodMs > 0 ? periodMs : 1);
    timers_[timerId] = Timer{period, SteadyClock::now() + period};
  }
  wake_.notify_one();
}

void WorkerThread::KillTimer(uint32_t timerId) {
  std::lock_guard lock(mutex_);
  timers_.erase(timerId);
}

bool WorkerThread::HasTimer(uint32_t timerId) const {
  std::lock_guard lock(mutex_);
  return timers_.count(timerId) != 0;
}

bool WorkerThread::HasEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool WorkerThread::Join(int timeoutMs) {
  if (!thread_.joinable()) return true;
  if (IsCurrentThread()) return false;
  {
    std::unique_lock lock(mutex_);
    if (!ended_cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return ended_; })) {
      return false;
    }
  }
  // The end hook has run; what is left of the thread is its return.
  thread_.join();
  return true;
}

void WorkerThread::Stop() {
  PostQuit();
  if (thread_.joinable() && !IsCurrentThread()) thread_.join();
}

template <typename Handler>
void WorkerThread::Guarded(Handler handler) {
  // An exception must not leave the thread: std::terminate would end the whole program, and
  // with it every stream a station runs.
  try {
    handler();
  } catch (...) {
    try {
      OnHandlerFailed();
    } catch (...) {
    }
    PostQuit();
  }
}

void WorkerThread::Run() {
  bool running = OnThreadStart();
  while (running) {
    std::unique_lock lock(mutex_);
    if (quit_) break;

    // Due timers go before queued messages, so a steady stream of messages cannot starve them.
    const auto now = SteadyClock::now();
    auto dueTimer = timers_.end();
    SteadyClock::time_point nextDue = SteadyClock::time_point::max();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= now && (dueTimer == timers_.end() || it->second.due < dueTimer->second.due)) {
        dueTimer = it;
      }
      if (it->second.due < nextDue) nextDue = it->second.due;
    }
    if (dueTimer != timers_.end()) {
      const uint32_t id = dueTimer->first;
      // Missed periods are not made up: a timer fires once after a long handler and then
      // keeps its period from now.
      dueTimer->second.due = now + dueTimer->second.period;
      lock.unlock();
      Guarded([this, id] { OnTimer(id); });
      continue;
    }
    if (!queue_.empty()) {
      Message message = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Guarded([this, &message] { OnMessage(message); });
      continue;
    }
    if (nextDue == SteadyClock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, nextDue);
    }
  }
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    queue_.clear();
    timers_.clear();
  }
  Guarded([this] { OnThreadEnd(); });
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

}  // namespace qv
