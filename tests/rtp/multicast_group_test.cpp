// The random multicast group and the random extra second of the report interval, driven by
// scripted random bytes and by the kernel's.
#include "rtp/multicast_group.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <set>
#include <vector>

#include "bytes.h"
#include "encoder/encoder_preset.h"
#include "rtp/multicast_sender.h"
#include "scripted_random.h"

namespace qv {
namespace {

using test::RandomScript;

struct GroupRow {
  const char* what;
  std::vector<uint8_t> bytes;
  const char* group;
  size_t bytesTaken;  // every redraw of the last part takes one more byte
};

const GroupRow kGroupRows[] = {
    {"lowest first byte", {0x00, 7, 8, 9}, "224.7.8.9", 4},
    {"highest first byte", {0x0F, 255, 255, 255}, "239.255.255.255", 4},
    {"only the low four bits count", {0xF3, 1, 2, 3}, "227.1.2.3", 4},
    {"0x10 wraps to 224", {0x10, 0, 0, 5}, "224.0.0.5", 4},
    {"local reserved ones redrawn", {0x00, 0, 0, 0, 1, 2, 9, 3}, "224.0.0.3", 8},
    {"NTP and WINS redrawn", {0xE0, 0, 1, 1, 24, 2}, "224.0.1.2", 6},
    {"224.0.0.24 is not reserved", {0x00, 0, 0, 24}, "224.0.0.24", 4},
    {"224.0.1.9 is not reserved", {0x00, 0, 1, 9}, "224.0.1.9", 4},
    {"225.0.0.1 is not reserved", {0x01, 0, 0, 1}, "225.0.0.1", 4},
    {"224.1.0.1 is not reserved", {0x00, 1, 0, 1}, "224.1.0.1", 4},
};

TEST(MulticastGroup, ScriptedBytesGiveTheGroup) {
  for (const GroupRow& row : kGroupRows) {
    RandomSource scripted = RandomScript::Source(row.bytes);
    const MulticastGroup group = PickMulticastGroup(scripted);
    EXPECT_EQ(MulticastGroupText(group), row.group) << row.what;
    EXPECT_EQ(RandomScript::Taken(), row.bytesTaken) << row.what;
    EXPECT_FALSE(IsReservedMulticastGroup(group)) << row.what;
    // The socket address carries the same four bytes in network order.
    char text[INET_ADDRSTRLEN] = {};
    const in_addr address = MulticastGroupAddress(group);
    ASSERT_NE(::inet_ntop(AF_INET, &address, text, sizeof text), nullptr);
    EXPECT_STREQ(text, row.group) << row.what;
  }
}

TEST(MulticastGroup, ReservedAddressesAreKnown) {
  const MulticastGroup reserved[] = {{224, 0, 0, 0}, {224, 0, 0, 1}, {224, 0, 0, 2},
                                     {224, 0, 0, 9}, {224, 0, 1, 1}, {224, 0, 1, 24}};
  for (const MulticastGroup& g : reserved) EXPECT_TRUE(IsReservedMulticastGroup(g)) << MulticastGroupText(g);
}

// Drawn from the kernel: always in 224.0.0.0-239.255.255.255, never a reserved group, every
// first byte of the range reached, and no group repeating often.
TEST(MulticastGroup, KernelDrawsStayInTheRange) {
  constexpr int kDraws = 20000;
  RandomSource random;
  std::set<int> firstBytes;
  std::set<uint32_t> distinct;
  for (int i = 0; i < kDraws; ++i) {
    const MulticastGroup g = PickMulticastGroup(random);
    ASSERT_GE(g[0], 224);
    ASSERT_LE(g[0], 239);
    ASSERT_FALSE(IsReservedMulticastGroup(g)) << MulticastGroupText(g);
    firstBytes.insert(g[0]);
    distinct.insert(test::Be32(g, 0));
  }
  EXPECT_EQ(firstBytes.size(), 16u);
  EXPECT_GT(distinct.size(), static_cast<size_t>(kDraws * 99 / 100));
}

// The report interval is the stream's RTCP interval plus the lowest bit of one random byte:
// 5 or 6 s for every preset, more below 150 bit/s.
TEST(MulticastReportInterval, RandomExtraSecondFromTheLowestBit) {
  struct Row {
    int32_t bitrate;
    uint8_t randomByte;
    int seconds;
  };
  std::vector<Row> rows = {
      {100, 0x00, 8},   // 28 / (100 x 0.03125) = 8.96 s
      {100, 0x01, 9},
      {150, 0xFE, 5},   // 28 / 4.6875 = 5.97 s
      {150, 0xFF, 6},
  };
  for (const EncoderPreset& preset : kEncoderPresets) {
    rows.push_back({preset.bitrate, 0x80, 5});
    rows.push_back({preset.bitrate, 0x81, 6});
  }
  for (const Row& row : rows) {
    RandomSource scripted = RandomScript::Source({row.randomByte});
    EXPECT_EQ(MulticastSender::ReportIntervalSeconds(row.bitrate, scripted), row.seconds)
        << row.bitrate << " bit/s, byte " << int{row.randomByte};
    EXPECT_EQ(RandomScript::Taken(), 1u);
  }

  // From the kernel both values come up.
  RandomSource random;
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) seen.insert(MulticastSender::ReportIntervalSeconds(64000, random));
  EXPECT_EQ(seen, (std::set<int>{5, 6}));
}

}  // namespace
}  // namespace qv
