// An event set from a thread of its own after a delay: a stop that comes while the code under
// test blocks in a call. The thread is joined at Join, or when the object goes.
#pragma once

#include <chrono>
#include <thread>

#include "platform/event.h"

namespace qv::test {

class SetLater {
 public:
  SetLater() = default;  // sets nothing
  SetLater(Event& event, std::chrono::milliseconds delay)
      : thread_([&event, delay] {
          std::this_thread::sleep_for(delay);
          event.Set();
        }) {}
  ~SetLater() { Join(); }
  SetLater(SetLater&& other) noexcept = default;
  SetLater& operator=(SetLater&& other) noexcept {
    Join();
    thread_ = std::move(other.thread_);
    return *this;
  }

  // Waits until the event has been set (at once when nothing was to be set).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace qv::test
