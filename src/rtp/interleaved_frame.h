// RTP and RTCP interleaved in an RTSP connection: "$", the channel byte and the 16-bit
// big-endian length of what follows, then the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace qv {

inline constexpr size_t kInterleavedHeaderBytes = 4;
inline constexpr uint8_t kInterleavedMagic = 0x24;  // '$'
// The channels the push client asks for in SETUP and always uses, whatever the server answers.
inline constexpr uint8_t kRtpChannel = 0;
inline constexpr uint8_t kRtcpChannel = 1;

// Writes the 4-byte header for a payload of payloadBytes into out[0..3]. False (nothing
// written) when out is shorter than 4 bytes or the payload is longer than 65535 bytes.
bool WriteInterleavedHeader(uint8_t channel, size_t payloadBytes, std::span<uint8_t> out);

// Replaces out with one interleaved frame carrying the parts one after the other (for RTCP:
// the sender report, then the SDES packet if there is one). False, with out empty, when the
// parts hold more than 65535 bytes together.
bool BuildInterleavedFrame(uint8_t channel, std::initializer_list<std::span<const uint8_t>> parts,
                           std::vector<uint8_t>& out);

}  // namespace qv
