// Wall-clock readings as the RTCP sender reports and the multicast SDP's o= line use them:
// seconds since 1970 and whole milliseconds, turned into a 64-bit NTP timestamp.
#pragma once

#include <cstdint>
#include <functional>

namespace qv {

// Seconds since 1970-01-01 00:00 UTC and the milliseconds into that second.
struct WallTime {
  int64_t seconds = 0;
  uint32_t milliseconds = 0;  // 0..999
};

// Reads the wall clock. Injectable so that reports can be built at a fixed time in tests.
using WallClock = std::function<WallTime()>;

// The system's real-time clock, truncated to whole milliseconds.
WallTime SystemWallTime();

struct NtpTimestamp {
  uint32_t seconds = 0;   // since 1900-01-01 00:00 UTC, modulo 2^32
  uint32_t fraction = 0;  // units of 2^-32 s
};

// Seconds since 1970 move to the 1900 epoch (2208988800 s earlier, modulo 2^32); the
// fraction is microseconds x 4294.967296 rounded to the nearest unit. Millisecond readings
// never reach 2^32, so the fraction never carries into the seconds.
NtpTimestamp ToNtp(const WallTime& time);

}  // namespace qv
