#include "rtp/ntp_time.h"

#include <time.h>

namespace qv {

namespace {

// 70 years of 365 days plus 17 leap days, 1900-01-01 to 1970-01-01.
constexpr uint64_t kNtpToUnixEpochSeconds = 2208988800u;
// 2^32 / 10^6: one microsecond in units of 2^-32 s.
constexpr double kNtpUnitsPerMicrosecond = 4294.967296;

}  // namespace

WallTime SystemWallTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return WallTime{static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000000)};
}

NtpTimestamp ToNtp(const WallTime& time) {
  NtpTimestamp ntp;
  ntp.seconds = static_cast<uint32_t>(static_cast<uint64_t>(time.seconds) + kNtpToUnixEpochSeconds);
  // A reading of 1000 ms or more is not one the clock gives; held below a whole second so the
  // fraction cannot overflow.
  const uint32_t milliseconds = time.milliseconds < 1000 ? time.milliseconds : 999;
  const double microseconds = static_cast<double>(milliseconds) * 1000.0;
  ntp.fraction = static_cast<uint32_t>(microseconds * kNtpUnitsPerMicrosecond + 0.5);
  return ntp;
}

}  // namespace qv
