#include "rtp/rtcp_builder.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv {

namespace {

void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Version 2, no padding, no report blocks, packet type 200, length 6 words after the first.
constexpr uint32_t kSenderReportHeaderWord = 0x80C80006u;
// Version 2, one source, packet type 203, length 1.
constexpr uint32_t kByeHeaderWord = 0x81CB0001u;
// Version 2, one chunk, packet type 202.
constexpr uint8_t kSdesFirstByte = 0x81;
constexpr uint8_t kSdesPacketType = 202;
constexpr uint8_t kSdesItemNote = 7;

constexpr int kMinReportIntervalS = 5;
// RFC 3550's minimum RTCP bandwidth share and size of a report: 28 bytes per report at 1/32 of
// the stream's bit rate.
constexpr double kReportBytes = 28.0;
constexpr double kReportShare = 0.03125;

}  // namespace

SenderReportBuilder::SenderReportBuilder(uint32_t ssrc, WallClock clock)
    : ssrc_(ssrc), clock_(std::move(clock)) {
  PutU32(buffer_.data(), kSenderReportHeaderWord);
  PutU32(buffer_.data() + 4, ssrc_);
}

std::span<const uint8_t> SenderReportBuilder::Build(int32_t clockRate, uint32_t timestampBase,
                                                    uint32_t packetCount, uint32_t octetCount) {
  const WallTime now = clock_();
  const NtpTimestamp ntp = ToNtp(now);
  const double microseconds = static_cast<double>(std::min<uint32_t>(now.milliseconds, 999)) * 1000.0;
  // The part of a second in clock ticks, rounded halves up; below clockRate, so it fits.
  const double partTicks = std::floor(static_cast<double>(clockRate) * microseconds / 1e6 + 0.5);
  // Whole seconds in clock ticks, modulo 2^32 as the field is.
  const uint32_t wholeTicks = static_cast<uint32_t>(clockRate) * static_cast<uint32_t>(now.seconds);
  const uint32_t rtpTimestamp = wholeTicks + static_cast<uint32_t>(static_cast<int64_t>(partTicks)) + timestampBase;

  uint8_t* p = buffer_.data();
  PutU32(p + 8, ntp.seconds);
  PutU32(p + 12, ntp.fraction);
  PutU32(p + 16, rtpTimestamp);
  PutU32(p + 20, packetCount);
  PutU32(p + 24, octetCount);
  return {buffer_.data(), kSenderReportBytes};
}

std::span<const uint8_t> SenderReportBuilder::BuildWithBye(int32_t clockRate, uint32_t timestampBase,
                                                           uint32_t packetCount, uint32_t octetCount) {
  Build(clockRate, timestampBase, packetCount, octetCount);
  const std::array<uint8_t, kByeBytes> bye = BuildBye(ssrc_);
  std::copy(bye.begin(), bye.end(), buffer_.begin() + kSenderReportBytes);
  return {buffer_.data(), buffer_.size()};
}

size_t BuildSdesNote(uint32_t ssrc, std::string_view title, std::span<uint8_t> out) {
  const size_t n = std::min(title.size(), kSdesNoteMaxTextBytes);
  const size_t size = SdesNoteBytes(n);
  if (out.size() < size) return 0;
  // Zeros first: they end the item list and pad the packet.
  std::fill_n(out.begin(), size, uint8_t{0});
  out[0] = kSdesFirstByte;
  out[1] = kSdesPacketType;
  const size_t lengthWords = size / 4 - 1;  // equals (n + 10) >> 2
  out[2] = static_cast<uint8_t>(lengthWords >> 8);
  out[3] = static_cast<uint8_t>(lengthWords);
  PutU32(out.data() + 4, ssrc);
  out[8] = kSdesItemNote;
  out[9] = static_cast<uint8_t>(n);
  std::copy_n(title.begin(), n, out.begin() + 10);
  return size;
}

std::array<uint8_t, kByeBytes> BuildBye(uint32_t ssrc) {
  std::array<uint8_t, kByeBytes> bye{};
  PutU32(bye.data(), kByeHeaderWord);
  PutU32(bye.data() + 4, ssrc);
  return bye;
}

int ReportIntervalSeconds(int32_t bitrate) {
  const uint32_t b = static_cast<uint32_t>(bitrate);
  if (b == 0) return kMinReportIntervalS;
  const double seconds = std::max(static_cast<double>(kMinReportIntervalS), kReportBytes / (b * kReportShare));
  return static_cast<int>(std::floor(seconds));
}

}  // namespace qv
