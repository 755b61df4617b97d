/*
 * Frames packets for an RTSP connection: the builder adds up the parts' sizes, has the header
 * writer check and encode that sum, then appends the parts behind the header.
 */
#include "rtp/interleaved_frame.h"

#include <limits>

namespace qv {

bool WriteInterleavedHeader(uint8_t channel, size_t payloadBytes, std::span<uint8_t> out) {
  if (out.size() < kInterleavedHeaderBytes || payloadBytes > std::numeric_limits<uint16_t>::max()) {
    return false;
  }
  out[0] = kInterleavedMagic;
  out[1] = channel;
  // High byte first: a payload of 300 bytes gives 1, then 44.
  out[2] = static_cast<uint8_t>(payloadBytes >> 8);
  out[3] = static_cast<uint8_t>(payloadBytes);
  return true;
}

bool BuildInterleavedFrame(uint8_t channel, std::initializer_list<std::span<const uint8_t>> parts,
                           std::vector<uint8_t>& out) {
  out.clear();
  size_t payloadBytes = 0;
  for (const auto& part : parts) payloadBytes += part.size();
  // The header writer fills bytes that already exist, so they must be there before the call.
  out.resize(kInterleavedHeaderBytes);
  if (!WriteInterleavedHeader(channel, payloadBytes, out)) {
    out.clear();
    return false;
  }
  out.reserve(kInterleavedHeaderBytes + payloadBytes);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return true;
}

}  // namespace qv
