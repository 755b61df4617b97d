// ADTS as the tests read it: where a frame starts, how long it is, what its fixed header says,
// and the access unit behind the header. One reading for what the encoder hands out, what a
// listener hears and what a server writes to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace qv::test {

using AdtsFrame = std::vector<uint8_t>;

inline constexpr size_t kAdtsHeaderBytes = 7;           // without CRC
inline constexpr size_t kAdtsHeaderWithCrcBytes = 9;

// The MPEG-4 sampling frequencies by their index, as ADTS headers and AudioSpecificConfig
// carry it.
inline constexpr int kSamplingRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};

// The sampling frequency index of a rate, or -1.
inline int SamplingIndex(int rate) {
  for (size_t i = 0; i < std::size(kSamplingRates); ++i) {
    if (kSamplingRates[i] == rate) return static_cast<int>(i);
  }
  return -1;
}

// True when a 7-byte header with the sync word, MPEG layer 0, starts at `at`.
inline bool IsAdtsHeaderAt(std::span<const uint8_t> data, size_t at) {
  return at + kAdtsHeaderBytes <= data.size() && data[at] == 0xFF && (data[at + 1] & 0xF6) == 0xF0;
}

// The 13-bit frame length field (header included) of the header at `at`; 0 when no header
// starts there.
inline size_t AdtsFrameLengthAt(std::span<const uint8_t> data, size_t at) {
  if (!IsAdtsHeaderAt(data, at)) return 0;
  return (static_cast<size_t>(data[at + 3] & 0x03) << 11) | (static_cast<size_t>(data[at + 4]) << 3) |
         (data[at + 5] >> 5);
}

// The whole frames of an ADTS stream from its first byte on; stops at the first byte that is
// not a frame header or at a frame cut short.
inline std::vector<AdtsFrame> SplitAdts(std::span<const uint8_t> data) {
  std::vector<AdtsFrame> frames;
  for (size_t at = 0;;) {
    const size_t length = AdtsFrameLengthAt(data, at);
    if (length < kAdtsHeaderBytes || at + length > data.size()) break;
    frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return frames;
}

// The access unit of one frame: what follows its header (7 bytes, 9 with CRC).
inline std::vector<uint8_t> AdtsPayload(std::span<const uint8_t> frame) {
  const bool crc = frame.size() > 1 && (frame[1] & 0x01) == 0;
  const size_t header = crc ? kAdtsHeaderWithCrcBytes : kAdtsHeaderBytes;
  if (frame.size() < header) return {};
  return {frame.begin() + static_cast<std::ptrdiff_t>(header), frame.end()};
}

// The access units of an ADTS stream, in order.
inline std::vector<std::vector<uint8_t>> AdtsPayloads(std::span<const uint8_t> data) {
  std::vector<std::vector<uint8_t>> units;
  for (const AdtsFrame& frame : SplitAdts(data)) units.push_back(AdtsPayload(frame));
  return units;
}

// The fixed header of the first frame that is followed by another one where its length says
// (a listener may join in the middle of a frame), and how many whole frames follow in a row.
struct AdtsHeader {
  int objectType = 0;  // 2 = AAC LC (HE-AAC is signalled implicitly: LC at half the rate)
  int sampleRate = 0;
  int channelConfig = 0;
  size_t frames = 0;   // whole frames in a row from there; 0 when none was found
};

inline AdtsHeader FirstAdtsHeader(std::span<const uint8_t> data) {
  AdtsHeader header;
  for (size_t at = 0; at + kAdtsHeaderBytes <= data.size(); ++at) {
    const size_t length = AdtsFrameLengthAt(data, at);
    if (length < kAdtsHeaderBytes || AdtsFrameLengthAt(data, at + length) == 0) continue;
    header.objectType = ((data[at + 2] >> 6) & 0x03) + 1;
    const int rateIndex = (data[at + 2] >> 2) & 0x0F;
    header.sampleRate = rateIndex < static_cast<int>(std::size(kSamplingRates)) ? kSamplingRates[rateIndex] : 0;
    header.channelConfig = ((data[at + 2] & 0x01) << 2) | (data[at + 3] >> 6);
    for (size_t next = at, n = AdtsFrameLengthAt(data, next); n >= kAdtsHeaderBytes;
         next += n, n = AdtsFrameLengthAt(data, next)) {
      ++header.frames;
    }
    return header;
  }
  return header;
}

// True when the bytes hold a frame header followed by a second one where the first frame's
// length says.
inline bool ContainsAdtsFrames(std::span<const uint8_t> data) { return FirstAdtsHeader(data).frames > 0; }

}  // namespace qv::test
