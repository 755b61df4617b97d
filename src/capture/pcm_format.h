// The shape of the interleaved PCM a sound input delivers and the encoder takes.
#pragma once

#include <cstdint>

namespace qv {

struct PcmFormat {
  uint32_t sampleRate = 0;     // sample frames per second
  uint16_t channels = 0;       // interleaved, left first
  uint16_t bitsPerSample = 16;  // signed little-endian; the encoder takes 16 only

  // Bytes of one sample frame (one sample of every channel).
  constexpr uint32_t frameBytes() const { return static_cast<uint32_t>(channels) * bitsPerSample / 8; }
  constexpr uint32_t bytesPerSecond() const { return frameBytes() * sampleRate; }

  friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

}  // namespace qv
