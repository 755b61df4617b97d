#include "rtp/rtcp_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "rtp/interleaved_frame.h"

namespace qv {
namespace {

using test::Be32Bytes;
using test::Concat;
using test::ToVector;

constexpr uint32_t kSsrc = 0xCAFEBABE;
constexpr uint32_t kBase = 0x12345678;
constexpr int32_t kRate = 44100;
constexpr int64_t kSeconds = 1700000000;  // 2023-11-14 22:13:20 UTC

// Expected fields worked out from the report's definition with S = 1700000000:
//   NTP seconds = S + 2208988800 = 3908988800 = 0xE8FE6F80
//   NTP fraction = ms x 1000 x 4294.967296 + 0.5, truncated
//   RTP timestamp = 44100 x S + round(44100 x ms / 1000) + 0x12345678 mod 2^32, where
//   44100 x S = 74970000000000 = 17455 x 2^32 + 1345848320, 1345848320 + 0x12345678 = 1651268216.
struct ReportRow {
  uint32_t milliseconds;
  uint32_t fraction;
  uint32_t rtpTimestamp;
};
const ReportRow kReportRows[] = {
    {0, 0, 1651268216},                        // whole second: fraction 0, C x S + B
    {250, 0x40000000, 1651268216 + 11025},     // a quarter second: 2^30, 44100 / 4 ticks
    {5, 21474836, 1651268216 + 221},           // 220.5 ticks round up; 21474836.48 + 0.5 truncates
    {999, 4290672329u, 1651268216 + 44056},    // 4290672328.704 + 0.5; 44055.9 ticks round to 44056
};

TEST(SenderReport, FieldsAtAFixedClock) {
  for (const ReportRow& row : kReportRows) {
    SenderReportBuilder builder(kSsrc, [&] { return WallTime{kSeconds, row.milliseconds}; });
    const std::vector<uint8_t> expected =
        Concat({{0x80, 0xC8, 0x00, 0x06}, Be32Bytes(kSsrc), Be32Bytes(0xE8FE6F80), Be32Bytes(row.fraction),
                Be32Bytes(row.rtpTimestamp), Be32Bytes(7), Be32Bytes(2100)});
    EXPECT_EQ(ToVector(builder.Build(kRate, kBase, 7, 2100)), expected) << row.milliseconds << " ms";
  }
}

TEST(SenderReport, EveryBuildReadsTheClockAgainAndStartsBehindTheSsrc) {
  WallTime now{kSeconds, 0};
  SenderReportBuilder builder(kSsrc, [&] { return now; });
  builder.Build(kRate, kBase, 1, 2);
  now = WallTime{kSeconds + 1, 500};
  const std::vector<uint8_t> second = ToVector(builder.Build(kRate, kBase, 0, 0));
  // One second and a half later: NTP + 1 s and 2^31, the timestamp 44100 + 22050 ticks on.
  const std::vector<uint8_t> expected =
      Concat({{0x80, 0xC8, 0x00, 0x06}, Be32Bytes(kSsrc), Be32Bytes(0xE8FE6F81), Be32Bytes(0x80000000),
              Be32Bytes(1651268216 + 66150), Be32Bytes(0), Be32Bytes(0)});
  EXPECT_EQ(second, expected);
}

TEST(SenderReport, NtpSecondsWrapIn2036AndRtpTimestampWraps) {
  // 2^32 - 2208988800 = 2085978496 s after 1970 the NTP seconds roll over to 0.
  SenderReportBuilder builder(1, [] { return WallTime{2085978496, 0}; });
  const std::vector<uint8_t> report = ToVector(builder.Build(8000, 0, 0, 0));
  EXPECT_EQ(std::vector<uint8_t>(report.begin() + 8, report.begin() + 12), Be32Bytes(0));
  // 8000 x 2085978496 = 16687827968000 = 3885 x 2^32 + 1880023040.
  EXPECT_EQ(std::vector<uint8_t>(report.begin() + 16, report.begin() + 20), Be32Bytes(1880023040));
}

TEST(SenderReport, WithByeIsOneThirtySixByteDatagram) {
  SenderReportBuilder builder(kSsrc, [] { return WallTime{kSeconds, 0}; });
  const std::vector<uint8_t> both = ToVector(builder.BuildWithBye(kRate, kBase, 3, 900));
  ASSERT_EQ(both.size(), 36u);
  EXPECT_EQ(std::vector<uint8_t>(both.begin(), both.begin() + 28), ToVector(builder.Build(kRate, kBase, 3, 900)));
  EXPECT_EQ(std::vector<uint8_t>(both.begin() + 28, both.end()),
            (std::vector<uint8_t>{0x81, 0xCB, 0x00, 0x01, 0xCA, 0xFE, 0xBA, 0xBE}));
  EXPECT_EQ(ToVector(BuildBye(0x01020304)), (std::vector<uint8_t>{0x81, 0xCB, 0x00, 0x01, 1, 2, 3, 4}));
}

// 81 CA, length (n + 10) >> 2, SSRC, 07 n, the first n <= 100 title bytes, zeros to the next
// 32-bit boundary with at least one: ((n + 10) & ~3) + 4 bytes.
TEST(SdesNote, SizesAndBytes) {
  struct Row {
    std::string title;
    size_t size;
    uint8_t lengthField;
    uint8_t itemLength;
  };
  const std::string twoHundred = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s.push_back(static_cast<char>('A' + i % 26));
    return s;
  }();
  const Row rows[] = {
      {"", 12, 2, 0},       {"Hello", 16, 3, 5},   {"ab", 16, 3, 2},     {"abc", 16, 3, 3},
      {std::string(99, 'x'), 112, 27, 99},       {std::string(100, 'y'), 112, 27, 100},
      {twoHundred, 112, 27, 100},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(SdesNoteBytes(row.title.size()), row.size) << row.title.size();
    std::vector<uint8_t> out(kSdesNoteMaxBytes, 0xEE);  // stale bytes must not leak into the padding
    ASSERT_EQ(BuildSdesNote(kSsrc, row.title, out), row.size) << row.title.size();
    out.resize(row.size);
    std::vector<uint8_t> expected =
        Concat({{0x81, 0xCA, 0x00, row.lengthField}, Be32Bytes(kSsrc), {7, row.itemLength}});
    expected.insert(expected.end(), row.title.begin(), row.title.begin() + row.itemLength);
    expected.resize(row.size, 0);
    EXPECT_EQ(out, expected) << row.title.size();
  }
  // The worked five-byte case in full.
  std::vector<uint8_t> out(16);
  ASSERT_EQ(BuildSdesNote(kSsrc, "Hello", out), 16u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x81, 0xCA, 0x00, 0x03, 0xCA, 0xFE, 0xBA, 0xBE, 0x07, 0x05, 'H', 'e', 'l',
                                       'l', 'o', 0x00}));
  std::vector<uint8_t> small(15);
  EXPECT_EQ(BuildSdesNote(kSsrc, "Hello", small), 0u);
}

// On the push connection a report goes out as "$", channel 1, the length of what follows
// (28, or 28 plus the SDES packet), the report and the SDES packet if a title is pending.
TEST(SenderReport, InterleavedOnChannelOne) {
  SenderReportBuilder builder(kSsrc, [] { return WallTime{kSeconds, 0}; });
  const std::vector<uint8_t> report = ToVector(builder.Build(kRate, kBase, 0, 0));
  std::vector<uint8_t> frame;
  ASSERT_TRUE(BuildInterleavedFrame(kRtcpChannel, {report}, frame));
  EXPECT_EQ(frame, Concat({{0x24, 0x01, 0x00, 0x1C}, report}));

  std::vector<uint8_t> sdes(kSdesNoteMaxBytes);
  sdes.resize(BuildSdesNote(kSsrc, "Hello", sdes));
  ASSERT_TRUE(BuildInterleavedFrame(kRtcpChannel, {report, sdes}, frame));
  EXPECT_EQ(frame, Concat({{0x24, 0x01, 0x00, 0x2C}, report, sdes}));  // 28 + 16 = 44
}

// floor(max(5, 28 / (b x 0.03125))) = floor(max(5, 896 / b)) with b unsigned.
TEST(ReportInterval, FiveSecondsFromOneHundredFiftyBitsPerSecond) {
  struct Row {
    int32_t bitrate;
    int seconds;
  };
  const Row rows[] = {{8000, 5}, {64000, 5}, {150, 5}, {149, 6}, {128, 7}, {1, 896},
                      {0, 5},    {-1, 5}};  // -1 reads as 4294967295
  for (const Row& row : rows) EXPECT_EQ(ReportIntervalSeconds(row.bitrate), row.seconds) << row.bitrate;
}

TEST(NtpTime, FromWallTime) {
  struct Row {
    WallTime wall;
    uint32_t seconds, fraction;
  };
  const Row rows[] = {
      {{0, 0}, 2208988800u, 0},
      {{kSeconds, 500}, 0xE8FE6F80, 0x80000000},
      {{kSeconds, 1}, 0xE8FE6F80, 4294967},  // 4294.967296 x 1000 + 0.5
      {{2085978495, 999}, 0xFFFFFFFF, 4290672329u},
  };
  for (const Row& row : rows) {
    const NtpTimestamp ntp = ToNtp(row.wall);
    EXPECT_EQ(ntp.seconds, row.seconds);
    EXPECT_EQ(ntp.fraction, row.fraction);
  }
  const WallTime now = SystemWallTime();
  EXPECT_GT(now.seconds, kSeconds);
  EXPECT_LT(now.milliseconds, 1000u);
}

}  // namespace
}  // namespace qv
