#include "encoder/adts_header.h"

#include <vector>

#include "encoder/mpeg4_audio_config.h"

namespace qv {

namespace {

// The highest sampling frequency index with a rate of its own (7350 Hz); 13 and 14 are
// reserved and 15 means an explicit 24-bit rate.
constexpr uint32_t kLastSamplingIndex = 12;
constexpr uint32_t kExplicitRateIndex = 15;
// The object type escape: the real type is 32 plus the next six bits.
constexpr uint32_t kObjectTypeEscape = 31;
// ADTS's profile field has two bits: object types 1 (Main) to 4 (LTP).
constexpr uint32_t kLastAdtsObjectType = 4;
constexpr uint32_t kLastAdtsChannelConfig = 7;

// Big-endian bit fields of the configuration, refusing to read past its end.
class ConfigBits {
 public:
  explicit ConfigBits(std::span<const uint8_t> data) : data_(data) {}

  std::optional<uint32_t> Read(unsigned count) {
    if (pos_ + count > data_.size() * 8) return std::nullopt;
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i, ++pos_) {
      value = (value << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    }
    return value;
  }

  std::optional<uint32_t> ReadObjectType() {
    const auto aot = Read(5);
    if (!aot || *aot != kObjectTypeEscape) return aot;
    const auto ext = Read(6);
    if (!ext) return std::nullopt;
    return 32 + *ext;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

std::optional<uint32_t> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return std::nullopt;
}

}  // namespace

std::optional<AdtsHeader> AdtsHeader::FromAudioSpecificConfig(std::span<const uint8_t> asc) {
  ConfigBits bits(asc);
  auto aot = bits.ReadObjectType();
  const auto samplingIndex = bits.Read(4);
  const auto channelConfig = bits.Read(4);
  if (!aot || !samplingIndex || !channelConfig) return std::nullopt;
  if (*aot == kAotSbr || *aot == kAotPs) {
    // Hierarchical signalling: the index above is the core's rate, then come the output rate
    // and the core's object type. ADTS describes the core only.
    const auto extensionIndex = bits.Read(4);
    if (!extensionIndex || (*extensionIndex == kExplicitRateIndex && !bits.Read(24))) {
      return std::nullopt;
    }
    aot = bits.ReadObjectType();
    if (!aot) return std::nullopt;
  }
  // In the backward-compatible layout the SBR / PS sync extensions follow the core config;
  // FDK's ADTS output signals them implicitly, so they add nothing to the header.
  if (*aot < 1 || *aot > kLastAdtsObjectType || *samplingIndex > kLastSamplingIndex ||
      *channelConfig < 1 || *channelConfig > kLastAdtsChannelConfig) {
    return std::nullopt;
  }
  return AdtsHeader(*aot, *samplingIndex, *channelConfig);
}

std::optional<AdtsHeader> AdtsHeader::FromConfigString(std::string_view hex) {
  // A configuration is a few bytes; anything longer than what the encoder publishes is not one.
  constexpr size_t kMaxDigits = 64;
  if (hex.empty() || hex.size() > kMaxDigits) return std::nullopt;
  std::vector<uint8_t> bytes((hex.size() + 1) / 2, 0);
  for (size_t i = 0; i < hex.size(); ++i) {
    const auto digit = HexDigit(hex[i]);
    if (!digit) return std::nullopt;
    bytes[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? *digit << 4 : *digit);
  }
  return FromAudioSpecificConfig(bytes);
}

bool AdtsHeader::Write(size_t payloadBytes, std::span<uint8_t, kBytes> out) const {
  if (payloadBytes > kMaxPayloadBytes) return false;
  const uint32_t frameBytes = static_cast<uint32_t>(payloadBytes + kBytes);
  const uint32_t profile = objectType_ - 1;
  // Sync word, MPEG-4, layer 0, no CRC; private, original and copyright bits all 0; one raw
  // data block per frame.
  out[0] = 0xFF;
  out[1] = 0xF1;
  out[2] = static_cast<uint8_t>((profile << 6) | (samplingIndex_ << 2) | (channelConfig_ >> 2));
  out[3] = static_cast<uint8_t>(((channelConfig_ & 0x3) << 6) | (frameBytes >> 11));
  out[4] = static_cast<uint8_t>(frameBytes >> 3);
  out[5] = static_cast<uint8_t>(((frameBytes & 0x7) << 5) | (kBufferFullnessUnknown >> 6));
  out[6] = static_cast<uint8_t>((kBufferFullnessUnknown & 0x3F) << 2);
  return true;
}

}  // namespace qv
