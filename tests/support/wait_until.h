// Polls a condition from a test until it holds, for a bounded time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qv::test {

// Polls every 10 ms until done() holds, for at most `limit`: whether it came to hold.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv::test
