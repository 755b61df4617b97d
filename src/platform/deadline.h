// Milliseconds left until a deadline, for the bounded waits built on poll().
#pragma once

#include <chrono>

namespace qv {

using SteadyClock = std::chrono::steady_clock;

// 0 once the deadline has passed; rounded up so a wait never ends just before it.
inline int MsLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace qv
