#include "rtp/rtp_packetizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bytes.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "rtp/rtsp_connection_io.h"
#include "scripted_random.h"

namespace qv {
namespace {

using test::Be16;
using test::Be32;
using test::ToVector;

std::vector<uint8_t> Frame(size_t n) {
  std::vector<uint8_t> frame(n);
  for (size_t i = 0; i < n; ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
  return frame;
}

// A 300-byte frame goes out as 320 bytes: 24 00 01 3C, 80 E0, sequence, timestamp, SSRC,
// 00 10 09 60 and the frame (300 = 0x12C: 0x12C >> 5 = 0x09, (0x12C << 3) & 0xFF = 0x60;
// 16 + 300 = 316 = 0x13C).
TEST(AacHbrPacketizer, ThreeHundredByteFrameAsInterleavedUnit) {
  AacHbrPacketizer packetizer(0xDEADBEEF, 0x01020304, 3);
  packetizer.SetTimestampStep(1024);
  const std::vector<uint8_t> frame = Frame(300);

  std::vector<uint8_t> expected = {0x24, 0x00, 0x01, 0x3C,                          // '$', channel 0, 316
                                   0x80, 0xE0, 0x00, 0x04,                          // V2, M + PT 96, seq 4
                                   0x01, 0x02, 0x03, 0x04,                          // timestamp = base
                                   0xDE, 0xAD, 0xBE, 0xEF,                          // SSRC
                                   0x00, 0x10, 0x09, 0x60};                         // 16 bits, AU-size 300
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(ToVector(packetizer.BuildInterleaved(frame, kRtpChannel)), expected);

  // The next one, as a bare packet for a datagram: sequence 5, timestamp base + 1024.
  std::vector<uint8_t> second(expected.begin() + 4, expected.end());
  second[3] = 0x05;
  second[6] = 0x07;  // 0x01020304 + 0x400 = 0x01020704
  EXPECT_EQ(ToVector(packetizer.BuildPacket(frame)), second);
  EXPECT_EQ(packetizer.packetCount(), 2u);
  EXPECT_EQ(packetizer.octetCount(), 600u);
}

// AU-size in the upper 13 bits, AU-Index 0 in the lower 3: byte 14 = n >> 5, byte 15 = n << 3.
TEST(AacHbrPacketizer, AuHeaderCarriesTheFrameLength) {
  struct Row {
    size_t length;
    uint8_t byte14, byte15;
  };
  const Row rows[] = {{0, 0x00, 0x00}, {1, 0x00, 0x08}, {31, 0x00, 0xF8},  {32, 0x01, 0x00},
                      {300, 0x09, 0x60}, {1000, 0x1F, 0x40}, {8191, 0xFF, 0xF8}};
  AacHbrPacketizer packetizer(1, 2);
  for (const Row& row : rows) {
    const std::vector<uint8_t> packet = ToVector(packetizer.BuildPacket(Frame(row.length)));
    ASSERT_EQ(packet.size(), 16 + row.length) << row.length;
    EXPECT_EQ(packet[12], 0x00);
    EXPECT_EQ(packet[13], 0x10);
    EXPECT_EQ(packet[14], row.byte14) << row.length;
    EXPECT_EQ(packet[15], row.byte15) << row.length;
  }
}

TEST(AacHbrPacketizer, FrameBeyondThirteenBitsIsRefusedAndChangesNothing) {
  AacHbrPacketizer packetizer(1, 5000, 10);
  packetizer.SetTimestampStep(1024);
  EXPECT_TRUE(packetizer.BuildInterleaved(Frame(8192), kRtpChannel).empty());
  EXPECT_TRUE(packetizer.BuildPacket(Frame(8192)).empty());
  EXPECT_EQ(packetizer.lastSequence(), 10);
  EXPECT_EQ(packetizer.nextTimestamp(), 5000u);
  EXPECT_EQ(packetizer.packetCount(), 0u);
  EXPECT_EQ(packetizer.octetCount(), 0u);
  // The largest frame that fits gives the largest interleaved unit: 4 + 16 + 8191 bytes.
  const std::vector<uint8_t> unit = ToVector(packetizer.BuildInterleaved(Frame(8191), kRtpChannel));
  ASSERT_EQ(unit.size(), 8211u);
  EXPECT_EQ(unit[2], 0x20);  // 8207 = 0x200F
  EXPECT_EQ(unit[3], 0x0F);
}

TEST(AacHbrPacketizer, SequenceNumberWrapsFrom65535ToZero) {
  AacHbrPacketizer packetizer(1, 2, 65534);
  const uint16_t expected[] = {65535, 0, 1};
  for (uint16_t sequence : expected) {
    const std::vector<uint8_t> packet = ToVector(packetizer.BuildPacket(Frame(10)));
    EXPECT_EQ(Be16(packet, 2), sequence);
  }
}

// The requests take their CSeq from the same counter: ANNOUNCE, SETUP and RECORD leave the
// first packet with 4; a repeated ANNOUNCE (credentials) with 5. TEARDOWN continues after
// the last packet.
TEST(AacHbrPacketizer, RequestsAndPacketsShareTheSequenceCounter) {
  for (int requests : {3, 4}) {
    AacHbrPacketizer packetizer(1, 2);
    for (int cseq = 1; cseq <= requests; ++cseq) EXPECT_EQ(packetizer.NextSequence(), cseq);
    const std::vector<uint8_t> packet = ToVector(packetizer.BuildPacket(Frame(4)));
    EXPECT_EQ(Be16(packet, 2), requests + 1);
    packetizer.BuildPacket(Frame(4));
    EXPECT_EQ(packetizer.NextSequence(), requests + 3);  // TEARDOWN
    packetizer.ResetSequence();
    EXPECT_EQ(packetizer.NextSequence(), 1);
  }
}

// The packet for the n-th frame (from 0) carries base + n x step modulo 2^32, and the counts
// grow by frame, also when every send on the connection fails: here the push connection
// was never opened, so each send reports -1.
TEST(AacHbrPacketizer, TimestampsCountFramesEvenWhenSendsFail) {
  struct Row {
    uint32_t base, step, n, expected;
  };
  const Row rows[] = {
      {1000, 1024, 0, 1000},
      {1000, 1024, 10, 11240},
      {0xFFFFFC00, 1024, 1, 0},             // wraps exactly to 0
      {0xFFFFFFFF, 2048, 3, 6143},          // 2^32 - 1 + 6144
      {7, 0, 5, 7},                         // no step set: the timestamp stays
  };
  TcpSocket neverOpened;
  Event sessionStop(Event::Mode::ManualReset), stop(Event::Mode::ManualReset),
      aborted(Event::Mode::ManualReset);
  RtspConnectionIo io(neverOpened, sessionStop, stop, aborted);
  for (const Row& row : rows) {
    AacHbrPacketizer packetizer(0x11223344, row.base);
    packetizer.SetTimestampStep(row.step);
    for (uint32_t i = 0; i < row.n; ++i) {
      EXPECT_EQ(io.SendAll(packetizer.BuildInterleaved(Frame(100 + i), kRtpChannel)), -1);
    }
    EXPECT_EQ(packetizer.nextTimestamp(), row.expected);
    EXPECT_EQ(Be32(packetizer.BuildPacket(Frame(1)), 4), row.expected);
    EXPECT_EQ(packetizer.packetCount(), row.n + 1);
    EXPECT_EQ(packetizer.octetCount(), row.n * 100 + row.n * (row.n - 1) / 2 + 1);
  }
  EXPECT_FALSE(aborted.IsSet());
}

// Four bytes for the SSRC first, then four for the timestamp base.
TEST(AacHbrPacketizer, RandomIdsDrawSsrcThenBase) {
  RandomSource counting = test::RandomScript::Counting();
  AacHbrPacketizer packetizer = AacHbrPacketizer::WithRandomIds(counting);
  EXPECT_EQ(packetizer.ssrc(), 0x01020304u);
  EXPECT_EQ(packetizer.timestampBase(), 0x05060708u);
  EXPECT_EQ(packetizer.nextTimestamp(), 0x05060708u);
  EXPECT_EQ(packetizer.lastSequence(), 0);
}

TEST(InterleavedFrame, HeaderAndParts) {
  std::vector<uint8_t> header(4);
  ASSERT_TRUE(WriteInterleavedHeader(1, 0x1234, header));
  EXPECT_EQ(header, (std::vector<uint8_t>{0x24, 0x01, 0x12, 0x34}));
  EXPECT_FALSE(WriteInterleavedHeader(0, 65536, header));
  std::vector<uint8_t> tooShort(3);
  EXPECT_FALSE(WriteInterleavedHeader(0, 1, tooShort));

  const std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5};
  std::vector<uint8_t> frame;
  ASSERT_TRUE(BuildInterleavedFrame(kRtcpChannel, {a, b}, frame));
  EXPECT_EQ(frame, (std::vector<uint8_t>{0x24, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5}));
  const std::vector<uint8_t> huge(65536);
  EXPECT_FALSE(BuildInterleavedFrame(kRtcpChannel, {huge}, frame));
  EXPECT_TRUE(frame.empty());
}

}  // namespace
}  // namespace qv
