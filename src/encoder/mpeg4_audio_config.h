// The MPEG-4 AudioSpecificConfig as the RTP side publishes it: its exact bit length and its
// text form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qv {

// MPEG-4 audio object types the encoder produces.
inline constexpr uint32_t kAotAacLc = 2;
inline constexpr uint32_t kAotSbr = 5;
inline constexpr uint32_t kAotPs = 29;

// Upper-case hex digits of the first bitCount bits of a left-aligned bit buffer, one digit per
// 4-bit group, most significant first. A trailing group shorter than 4 bits still yields a
// digit, its missing low bits taken as zero (bits past bitCount are ignored even when set).
// bitCount beyond the buffer is clamped to the buffer.
std::string AudioSpecificConfigHex(std::span<const uint8_t> bits, unsigned bitCount);

// Exact length in bits of an MPEG-4 AudioSpecificConfig of the AAC family (core GA config, an
// optional explicit SBR / PS sync extension), read from its own fields. FDK only reports the
// byte-aligned size, and the published hex string must not carry the padding nibble.
// nullopt when the layout is not one this parser knows (for example a program config element).
std::optional<unsigned> AudioSpecificConfigBitLength(std::span<const uint8_t> asc);

}  // namespace qv
