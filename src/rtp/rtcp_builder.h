// The RTCP packets the streams send (RFC 3550): sender reports, an SDES packet with one NOTE
// item carrying the now-playing title, and the BYE that ends a multicast stream. No RTCP is
// ever read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rtp/ntp_time.h"

namespace qv {

inline constexpr size_t kSenderReportBytes = 28;
inline constexpr size_t kByeBytes = 8;
// A NOTE item carries at most this much of a title; a longer title is cut.
inline constexpr size_t kSdesNoteMaxTextBytes = 100;
inline constexpr size_t kSdesNoteMaxBytes = 112;

// Builds sender reports for one SSRC in a buffer of its own, reading the wall clock once per
// report. Each Build starts again behind the header and the SSRC.
class SenderReportBuilder {
 public:
  explicit SenderReportBuilder(uint32_t ssrc, WallClock clock = SystemWallTime);

  // A 28-byte sender report without report blocks. With the wall time S seconds and U
  // microseconds: NTP time as ToNtp gives it, and the RTP timestamp
  // clockRate x S + round(clockRate x U / 10^6) + timestampBase (modulo 2^32, halves up).
  // That timestamp comes from the wall clock alone; the data packets count theirs from the
  // same base by frames, and the two are not reconciled. The view stays valid until the next
  // build.
  std::span<const uint8_t> Build(int32_t clockRate, uint32_t timestampBase, uint32_t packetCount,
                                 uint32_t octetCount);

  // The same report with a BYE for the SSRC behind it: 36 bytes, one datagram.
  std::span<const uint8_t> BuildWithBye(int32_t clockRate, uint32_t timestampBase, uint32_t packetCount,
                                        uint32_t octetCount);

  uint32_t ssrc() const { return ssrc_; }

 private:
  uint32_t ssrc_;
  WallClock clock_;
  std::array<uint8_t, kSenderReportBytes + kByeBytes> buffer_{};
};

// Size of the SDES NOTE packet for a title of titleBytes: the first 100 bytes at most, then at
// least one zero byte to end the item list, padded to a 32-bit boundary. 12 to 112 bytes.
constexpr size_t SdesNoteBytes(size_t titleBytes) {
  const size_t n = titleBytes < kSdesNoteMaxTextBytes ? titleBytes : kSdesNoteMaxTextBytes;
  return ((n + 10) & ~size_t{3}) + 4;
}

// Writes the SDES packet (one chunk: the SSRC and a NOTE item with the title's first 100
// bytes) into out and returns its size, or 0 (nothing written) when out is too small.
size_t BuildSdesNote(uint32_t ssrc, std::string_view title, std::span<uint8_t> out);

// The 8-byte BYE packet for one SSRC, without a reason.
std::array<uint8_t, kByeBytes> BuildBye(uint32_t ssrc);

// Seconds between two sender reports: floor(max(5, 28 / (bitrate x 0.03125))) with the bit
// rate taken as unsigned, which is 5 s for every rate of 150 bit/s and more. A bit rate of 0
// would give no bound at all; it gets the 5 s as well.
int ReportIntervalSeconds(int32_t bitrate);

}  // namespace qv
