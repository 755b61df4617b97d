/*
 * Measures how many bits an MPEG-4 AudioSpecificConfig occupies at the start of a buffer, and
 * writes a given number of bits as hex text. The measuring walks the fields in bitstream order;
 * most values are read only to step over them, and the reader's position becomes the answer.
 * Nothing is kept between calls.
 */
#include "encoder/mpeg4_audio_config.h"

#include <algorithm>

namespace qv {

namespace {

// Reads big-endian bit fields from a byte buffer, refusing to run past its end.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  // A refused read moves nothing and leaves value as it was. Bits come most significant first:
  // from 0x12, Read(5) takes 00010 and gives 2.
  bool Read(unsigned count, uint32_t& value) {
    if (count > 32 || pos_ + count > data_.size() * 8) return false;
    value = 0;
    for (unsigned i = 0; i < count; ++i, ++pos_) {
      value = (value << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    }
    return true;
  }
  size_t Position() const { return pos_; }
  size_t Remaining() const { return data_.size() * 8 - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The value 31 is an escape, so 31 followed by a six-bit 10 means type 42.
bool ReadObjectType(BitReader& reader, uint32_t& aot) {
  if (!reader.Read(5, aot)) return false;
  if (aot != 31) return true;
  uint32_t ext = 0;
  if (!reader.Read(6, ext)) return false;
  aot = 32 + ext;
  return true;
}

// Index 15 is followed by a 24-bit rate, which must be skipped to keep later fields aligned.
bool ReadSamplingIndex(BitReader& reader) {
  uint32_t index = 0;
  if (!reader.Read(4, index)) return false;
  uint32_t explicitRate = 0;
  return index != 0xF || reader.Read(24, explicitRate);
}

// These types share the core layout parsed below; for others the length cannot be worked out here.
bool IsGeneralAudio(uint32_t aot) {
  switch (aot) {
    case 1: case 2: case 3: case 4: case 6: case 7:
    case 17: case 19: case 20: case 21: case 22: case 23:
      return true;
    default:
      return false;
  }
}

bool IsErrorResilient(uint32_t aot) { return aot >= 17 && aot <= 23; }

}  // namespace

// A partial last digit is padded with zero bits: 5 bits of 0x17 give "10", since only the top bit
// of the 7 counts.
std::string AudioSpecificConfigHex(std::span<const uint8_t> bits, unsigned bitCount) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t count = std::min<size_t>(bitCount, bits.size() * 8);
  std::string hex;
  hex.reserve((count + 3) / 4);
  for (size_t k = 0; k < count; k += 4) {
    const uint8_t byte = bits[k / 8];
    unsigned nibble = (k % 8 == 0) ? (byte >> 4) : (byte & 0x0F);
    const size_t valid = std::min<size_t>(4, count - k);
    nibble &= (0xFu << (4 - valid)) & 0xFu;  // bits past the end read as zero
    hex.push_back(kDigits[nibble]);
  }
  return hex;
}

// For the bytes 12 10 the fields take 5 + 4 + 4 bits and three single flags, so the result is 16.
std::optional<unsigned> AudioSpecificConfigBitLength(std::span<const uint8_t> asc) {
  BitReader reader(asc);
  uint32_t aot = 0;
  uint32_t channelConfig = 0;
  if (!ReadObjectType(reader, aot) || !ReadSamplingIndex(reader) ||
      !reader.Read(4, channelConfig)) {
    return std::nullopt;
  }
  bool hierarchicalSbr = false;
  if (aot == kAotSbr || aot == kAotPs) {
    hierarchicalSbr = true;
    // Overwrites aot with the core's type, so every check from here on concerns the core and not
    // SBR or PS.
    if (!ReadSamplingIndex(reader) || !ReadObjectType(reader, aot)) return std::nullopt;
  }
  // A program config element (channel configuration 0) is never produced for one or two
  // channels; rather than half-parse it, leave the length to the caller's fallback.
  if (!IsGeneralAudio(aot) || channelConfig == 0) return std::nullopt;

  uint32_t v = 0;
  uint32_t dependsOnCore = 0;
  uint32_t extensionFlag = 0;
  if (!reader.Read(1, v) || !reader.Read(1, dependsOnCore)) return std::nullopt;
  // The 14-bit core coder delay is present only when the flag before it is set.
  if (dependsOnCore && !reader.Read(14, v)) return std::nullopt;
  if (!reader.Read(1, extensionFlag)) return std::nullopt;
  if ((aot == 6 || aot == 20) && !reader.Read(3, v)) return std::nullopt;
  if (extensionFlag) {
    if (aot == 22 && (!reader.Read(5, v) || !reader.Read(11, v))) return std::nullopt;
    if ((aot == 17 || aot == 19 || aot == 20 || aot == 23) && !reader.Read(3, v)) {
      return std::nullopt;
    }
    if (!reader.Read(1, v)) return std::nullopt;
  }
  if (IsErrorResilient(aot)) {
    uint32_t epConfig = 0;
    // Values 2 and 3 bring further error protection data that is not parsed here, so the length
    // would be wrong.
    if (!reader.Read(2, epConfig) || epConfig >= 2) return std::nullopt;
  }
  // From here end moves only past a recognised extension, so padding after the core is not
  // counted.
  size_t end = reader.Position();

  // Backward-compatible explicit signalling: sync extensions after the core config.
  constexpr uint32_t kSyncSbr = 0x2B7;
  constexpr uint32_t kSyncPs = 0x548;
  // 16 bits are the sync word plus the shortest object type, so the 11-bit read below cannot fail.
  if (!hierarchicalSbr && reader.Remaining() >= 16) {
    uint32_t sync = 0;
    reader.Read(11, sync);
    if (sync == kSyncSbr) {
      uint32_t extAot = 0;
      uint32_t sbrPresent = 0;
      if (!ReadObjectType(reader, extAot) || extAot != kAotSbr || !reader.Read(1, sbrPresent)) {
        return std::nullopt;
      }
      if (sbrPresent) {
        if (!ReadSamplingIndex(reader)) return std::nullopt;
        // After a 16-bit core, SBR ends at 16 + 11 + 5 + 1 + 4 = 37 bits; a PS extension adds 12,
        // giving 49.
        end = reader.Position();
        if (reader.Remaining() >= 12) {
          reader.Read(11, sync);
          uint32_t psPresent = 0;
          if (sync == kSyncPs && reader.Read(1, psPresent)) end = reader.Position();
        }
      } else {
        end = reader.Position();
      }
    }
  }
  return static_cast<unsigned>(end);
}

}  // namespace qv
