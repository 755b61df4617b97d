// The 7-byte ADTS header that makes a raw AAC access unit a self-contained frame: what the RTP
// family's raw units need before they can go into a plain .aac file. Built from the stream's
// AudioSpecificConfig the way FDK fills it in for its own ADTS output: the AAC core's object
// type and sampling rate, SBR and PS left to implicit signalling (ADTS has no field for them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qv {

class AdtsHeader {
 public:
  static constexpr size_t kBytes = 7;  // no CRC, as FDK writes it
  // The frame length field has 13 bits and counts the header too.
  static constexpr size_t kMaxFrameBytes = 8191;
  static constexpr size_t kMaxPayloadBytes = kMaxFrameBytes - kBytes;
  // "Buffer fullness unknown" (variable rate): the bit reservoir behind the units is the
  // encoder's secret, and decoders do not use the field.
  static constexpr uint32_t kBufferFullnessUnknown = 0x7FF;

  // The header for a stream of this AudioSpecificConfig: core object type 1 to 4 (the AAC
  // core under SBR / PS in either the backward-compatible or the hierarchical layout), a
  // sampling rate from the index table (ADTS cannot carry an explicit rate) and a channel
  // configuration 1 to 7 (raw units carry no program config element). nullopt otherwise.
  static std::optional<AdtsHeader> FromAudioSpecificConfig(std::span<const uint8_t> asc);
  // The same from the hex text the encoder publishes (AacEncoder::ConfigString); an odd
  // digit count is the usual trailing nibble. nullopt for text that is not hex digits.
  static std::optional<AdtsHeader> FromConfigString(std::string_view hex);

  // The header of a frame carrying payloadBytes of access unit. False when the frame would
  // not fit the 13-bit length field.
  bool Write(size_t payloadBytes, std::span<uint8_t, kBytes> out) const;

  uint32_t objectType() const { return objectType_; }        // 2 = AAC LC
  uint32_t samplingIndex() const { return samplingIndex_; }  // 3 = 48 kHz, 4 = 44.1 kHz, ...
  uint32_t channelConfig() const { return channelConfig_; }

 private:
  AdtsHeader(uint32_t objectType, uint32_t samplingIndex, uint32_t channelConfig)
      : objectType_(objectType), samplingIndex_(samplingIndex), channelConfig_(channelConfig) {}

  uint32_t objectType_;
  uint32_t samplingIndex_;
  uint32_t channelConfig_;
};

}  // namespace qv
