// A thread with its own message queue and timers: what the session, the senders and the RTP
// stream object run on. Other threads reach it only by posting messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {

// Msg is what the thread is asked to do: each owner names its own messages, usually a
// std::variant of small structs with their payload. A message travels by value, so nothing
// of the sender's is shared.
template <typename Msg>
class WorkerThread {
 public:
  WorkerThread() = default;
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread. It runs OnThreadStart, then serves messages and timers until a quit,
  // then runs OnThreadEnd. False when the thread could not be created or already ran.
  bool Start();

  // Both are safe from any thread, also from the worker itself. Post returns false once the
  // thread has left its loop (the message is dropped).
  bool Post(Msg message);
  void PostQuit();

  // Thread timers: OnTimer(timerId) runs on the worker every periodMs. A timer that came due
  // while a handler blocked fires once as soon as the handler returns. Setting an existing id
  // restarts it with the new period. Safe from any thread.
  void SetTimer(uint32_t timerId, int periodMs);
  void KillTimer(uint32_t timerId);
  bool HasTimer(uint32_t timerId) const;

  // Waits up to timeoutMs for the thread to finish its end hook, then joins it. False when it
  // did not finish in time: it is still running and the caller must not destroy what it uses.
  bool Join(int timeoutMs);
  // PostQuit and Join without bound. Classes that derive from this call it in their own
  // destructor, so the thread never runs a handler of a half-destroyed object.
  void Stop();

  bool IsCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  bool HasEnded() const;

 protected:
  virtual bool OnThreadStart() { return true; }  // false: skip the loop, go to the end hook
  virtual void OnMessage(const Msg& message) = 0;
  virtual void OnTimer(uint32_t /*timerId*/) {}
  virtual void OnThreadEnd() {}
  // A handler let an exception escape. Runs on the worker; the loop then ends as after a
  // quit, with the end hook. The default reports nothing.
  virtual void OnHandlerFailed() {}

 private:
  using SteadyClock = std::chrono::steady_clock;
  struct Timer {
    std::chrono::milliseconds period;
    SteadyClock::time_point due;
  };

  void Run();
  template <typename Handler>
  void Guarded(Handler handler);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_cv_;
  std::deque<Msg> queue_;
  std::map<uint32_t, Timer> timers_;
  bool quit_ = false;
  bool accepting_ = true;
  bool ended_ = false;
  std::thread thread_;
};

template <typename Msg>
WorkerThread<Msg>::~WorkerThread() {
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

template <typename Msg>
bool WorkerThread<Msg>::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || ended_) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

template <typename Msg>
bool WorkerThread<Msg>::Post(Msg message) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back(std::move(message));
  }
  wake_.notify_one();
  return true;
}

template <typename Msg>
void WorkerThread<Msg>::PostQuit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
}

template <typename Msg>
void WorkerThread<Msg>::SetTimer(uint32_t timerId, int periodMs) {
  {
    std::lock_guard lock(mutex_);
    const auto period = std::chrono::milliseconds(periodMs > 0 ? periodMs : 1);
    timers_[timerId] = Timer{period, SteadyClock::now() + period};
  }
  wake_.notify_one();
}

template <typename Msg>
void WorkerThread<Msg>::KillTimer(uint32_t timerId) {
  std::lock_guard lock(mutex_);
  timers_.erase(timerId);
}

template <typename Msg>
bool WorkerThread<Msg>::HasTimer(uint32_t timerId) const {
  std::lock_guard lock(mutex_);
  return timers_.count(timerId) != 0;
}

template <typename Msg>
bool WorkerThread<Msg>::HasEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

template <typename Msg>
bool WorkerThread<Msg>::Join(int timeoutMs) {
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

template <typename Msg>
void WorkerThread<Msg>::Stop() {
  PostQuit();
  if (thread_.joinable() && !IsCurrentThread()) thread_.join();
}

template <typename Msg>
template <typename Handler>
void WorkerThread<Msg>::Guarded(Handler handler) {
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

template <typename Msg>
void WorkerThread<Msg>::Run() {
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
      Msg message = std::move(queue_.front());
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
