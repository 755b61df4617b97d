// A thread with its own message queue and timers: what the session, the senders and the RTP
// stream object run on. Other threads reach it only by posting messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qv {

// A posted message. The payload travels by value, so nothing of the sender's is shared.
struct Message {
  uint32_t id = 0;
  int64_t a = 0;
  int64_t b = 0;
  std::string text;
};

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
  bool Post(Message message);
  bool Post(uint32_t id, int64_t a = 0, int64_t b = 0) { return Post(Message{id, a, b, {}}); }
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
  virtual void OnMessage(const Message& message) = 0;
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
  std::deque<Message> queue_;
  std::map<uint32_t, Timer> timers_;
  bool quit_ = false;
  bool accepting_ = true;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace qv
