// The RTP packets of the AAC streams: a 12-byte RTP fixed header (version 2, marker set,
// payload type 96) and an RFC 3640 AAC-hbr payload holding exactly one access unit behind a
// single 16-bit AU header (13-bit AU-size, 3-bit AU-Index 0). No fragmentation, no
// interleaving, no aggregation: a packet is 16 bytes plus the frame.
//
// The packetizer also keeps the stream's counters. The sequence counter is shared with the
// push client's CSeq numbers, so a push whose ANNOUNCE, SETUP and RECORD took CSeq 1 to 3
// sends its first packet with sequence number 4. The timestamp counts frames, never the
// clock: the packet built for the n-th frame carries base + n x step, whatever became of the
// earlier packets. The packet and octet counts of the sender reports count every packet built
// here, sent or not.
//
// Typical use on the session thread:
//   AacHbrPacketizer packetizer = AacHbrPacketizer::WithRandomIds(random);
//   packetizer.SetTimestampStep(1024);                            // PCM frames per AAC frame
//   auto frame = packetizer.BuildInterleaved(accessUnit, kRtpChannel);   // push: one send
//   auto packet = packetizer.BuildPacket(accessUnit);                    // multicast: one sendto
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/random_source.h"
#include "rtp/interleaved_frame.h"

namespace qv {

class AacHbrPacketizer {
 public:
  static constexpr size_t kRtpHeaderBytes = 12;
  static constexpr size_t kAuHeaderSectionBytes = 4;  // AU-headers-length and one AU header
  static constexpr size_t kHeaderBytes = kRtpHeaderBytes + kAuHeaderSectionBytes;
  // The largest frame the 13-bit AU-size can describe.
  static constexpr size_t kMaxFrameBytes = 8191;
  static constexpr uint8_t kPayloadType = 96;

  // Explicit starting values, for tests and for callers that draw their own. lastSequence is
  // the sequence number used last; the next packet or CSeq takes lastSequence + 1.
  AacHbrPacketizer(uint32_t ssrc, uint32_t timestampBase, uint16_t lastSequence = 0);

  // A new stream's identity: 4 random bytes for the SSRC, then 4 for the timestamp base, both
  // from the one source given. Throws what RandomSource throws.
  static AacHbrPacketizer WithRandomIds(RandomSource& random);

  // PCM sample frames per encoded frame; set once before the first frame.
  void SetTimestampStep(uint32_t step) { timestampStep_ = step; }

  // Adds 1 to the sequence counter (65535 wraps to 0) and returns the new value. Every
  // packet built takes one; the push client takes one for the CSeq of each request.
  uint16_t NextSequence() { return ++sequence_; }
  // Back to 0, as a connection reset leaves it: the next number is 1.
  void ResetSequence() { sequence_ = 0; }

  // Builds the RTP packet for one encoded frame in the packetizer's own buffer and advances
  // the counters: sequence + 1, timestamp + step, packets + 1, octets + frame size. The view
  // holds 16 + frame.size() bytes and stays valid until the next build. A frame longer than
  // kMaxFrameBytes gives an empty view and changes nothing.
  std::span<const uint8_t> BuildPacket(std::span<const uint8_t> frame);

  // The same packet with the 4-byte interleaved header for channel in front of it: the whole
  // unit to send on an RTSP connection.
  std::span<const uint8_t> BuildInterleaved(std::span<const uint8_t> frame, uint8_t channel);

  uint32_t ssrc() const { return ssrc_; }
  uint32_t timestampBase() const { return timestampBase_; }
  uint32_t timestampStep() const { return timestampStep_; }
  // The timestamp the next packet will carry.
  uint32_t nextTimestamp() const { return timestamp_; }
  // The sequence number used last (by a packet or a CSeq).
  uint16_t lastSequence() const { return sequence_; }
  // The sender's packet and octet counts of the sender reports (modulo 2^32).
  uint32_t packetCount() const { return packetCount_; }
  uint32_t octetCount() const { return octetCount_; }

 private:
  // Writes the packet behind the room for an interleaved header; the packet's bytes.
  std::span<uint8_t> WritePacket(std::span<const uint8_t> frame);

  uint32_t ssrc_;
  uint32_t timestampBase_;
  uint32_t timestamp_;
  uint32_t timestampStep_ = 0;
  uint16_t sequence_;
  uint32_t packetCount_ = 0;
  uint32_t octetCount_ = 0;
  // One buffer reused for every frame: interleaved header, RTP and AU headers, the frame.
  std::array<uint8_t, kInterleavedHeaderBytes + kHeaderBytes + kMaxFrameBytes> buffer_{};
};

}  // namespace qv
