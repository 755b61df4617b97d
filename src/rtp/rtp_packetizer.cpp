/*
 * Lays out each RTP packet in the packetizer's own buffer and moves the stream's counters on in
 * the same step. Both public builders go through WritePacket, which leaves room in front of the
 * packet. BuildPacket returns the packet alone, while BuildInterleaved fills that room, so the
 * frame is copied only once.
 */
#include "rtp/rtp_packetizer.h"

#include <algorithm>

namespace qv {

namespace {

void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Version 2, no padding, no extension, no CSRC.
constexpr uint8_t kRtpFirstByte = 0x80;
// Every packet ends an access unit, so the marker is always set.
constexpr uint8_t kMarkerBit = 0x80;
// One AU header of 13 + 3 bits.
constexpr uint16_t kAuHeadersLengthBits = 16;

}  // namespace

AacHbrPacketizer::AacHbrPacketizer(uint32_t ssrc, uint32_t timestampBase, uint16_t lastSequence)
    : ssrc_(ssrc), timestampBase_(timestampBase), timestamp_(timestampBase), sequence_(lastSequence) {}

AacHbrPacketizer AacHbrPacketizer::WithRandomIds(RandomSource& random) {
  // Two statements fix the draw order; as arguments of one call, the draws could run in either
  // order.
  const uint32_t ssrc = random.NextU32();
  const uint32_t base = random.NextU32();
  return AacHbrPacketizer(ssrc, base);
}

std::span<uint8_t> AacHbrPacketizer::WritePacket(std::span<const uint8_t> frame) {
  // Checked before NextSequence, so a refused frame leaves no gap in the numbering. 8191 << 3 is
  // 65528 and still fits 16 bits; 8192 << 3 would wrap to 0.
  if (frame.size() > kMaxFrameBytes) return {};
  uint8_t* p = buffer_.data() + kInterleavedHeaderBytes;
  p[0] = kRtpFirstByte;
  p[1] = kMarkerBit | kPayloadType;
  PutU16(p + 2, NextSequence());
  PutU32(p + 4, timestamp_);
  PutU32(p + 8, ssrc_);
  PutU16(p + 12, kAuHeadersLengthBits);
  // AU-size in the upper 13 bits, AU-Index 0 in the lower 3.
  PutU16(p + 14, static_cast<uint16_t>(frame.size() << 3));
  std::copy(frame.begin(), frame.end(), p + kHeaderBytes);

  // Moved on after the write, so the first packet carries the base itself: base 1000 and step 1024
  // give 1000, then 2024.
  timestamp_ += timestampStep_;
  packetCount_ += 1;
  // Payload only: a 200-byte frame adds 200, though its packet has 216 bytes.
  octetCount_ += static_cast<uint32_t>(frame.size());
  return {p, kHeaderBytes + frame.size()};
}

std::span<const uint8_t> AacHbrPacketizer::BuildPacket(std::span<const uint8_t> frame) {
  return WritePacket(frame);
}

std::span<const uint8_t> AacHbrPacketizer::BuildInterleaved(std::span<const uint8_t> frame, uint8_t channel) {
  const std::span<uint8_t> packet = WritePacket(frame);
  // Empty only for a refused frame, since even a zero-length frame yields 16 header bytes.
  if (packet.empty()) return {};
  WriteInterleavedHeader(channel, packet.size(), buffer_);
  return {buffer_.data(), kInterleavedHeaderBytes + packet.size()};
}

}  // namespace qv
