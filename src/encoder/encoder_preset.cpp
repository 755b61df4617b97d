/*
 * Holds the preset table and derives two things from it: the order in which a list shows the rows,
 * and the PCM format a row captures in. A preset is known by its table index throughout, so a
 * position in the sorted list has to be turned back into an index through the returned array
 * before it is stored or used on the table.
 */
#include "encoder/encoder_preset.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace qv {

// Rows are filled by position: text, codec, channels, bitrate, sample rate, channel mode. Bitrate
// and sample rate share a type, so swapping them still compiles. A row too many is a compile
// error, but a missing one leaves a zeroed preset at the end, so kPresetCount must grow with the
// table.
const std::array<EncoderPreset, kPresetCount> kEncoderPresets = {{
    {"AAC Mono 16-kbps 24-kHz", 2, 1, 16000, 24000, 1},
    {"AAC Mono 20-kbps 24-kHz", 2, 1, 20000, 24000, 1},
    {"AAC Mono 24-kbps 32-kHz", 2, 1, 24000, 32000, 1},
    {"AAC Mono 28-kbps 32-kHz", 2, 1, 28000, 32000, 1},
    {"AAC Mono 32-kbps 44.1-kHz", 2, 1, 32000, 44100, 1},
    {"AAC Stereo 24-kbps 24-kHz", 2, 2, 24000, 24000, 2},
    {"AAC Stereo 28-kbps 24-kHz", 2, 2, 28000, 24000, 2},
    {"AAC Stereo 32-kbps 24-kHz", 2, 2, 32000, 24000, 2},
    {"AAC Stereo 40-kbps 32-kHz", 2, 2, 40000, 32000, 2},
    {"AAC Stereo 48-kbps 32-kHz", 2, 2, 48000, 32000, 2},
    {"AAC Stereo 56-kbps 44.1-kHz", 2, 2, 56000, 44100, 2},
    {"AAC Stereo 64-kbps 44.1-kHz", 2, 2, 64000, 44100, 2},
    {"aacPlus Mono 8-kbps 24-kHz", 1, 1, 8000, 24000, 1},
    {"aacPlus Mono 10-kbps 32-kHz", 1, 1, 10000, 32000, 1},
    {"aacPlus Mono 12-kbps 44.1-kHz", 1, 1, 12000, 44100, 1},
    {"aacPlus Mono 16-kbps 44.1-kHz", 1, 1, 16000, 44100, 1},
    {"aacPlus Mono 20-kbps 44.1-kHz", 1, 1, 20000, 44100, 1},
    {"aacPlus Mono 24-kbps 44.1-kHz", 1, 1, 24000, 44100, 1},
    {"aacPlus Mono 28-kbps 44.1-kHz", 1, 1, 28000, 44100, 1},
    {"aacPlus Mono 32-kbps 44.1-kHz", 1, 1, 32000, 44100, 1},
    {"aacPlus Stereo 24-kbps 44.1-kHz", 1, 2, 24000, 44100, 2},
    {"aacPlus Stereo 28-kbps 44.1-kHz", 1, 2, 28000, 44100, 2},
    {"aacPlus Stereo 32-kbps 44.1-kHz", 1, 2, 32000, 44100, 2},
    {"aacPlus Stereo v2 24-kbps 44.1-kHz", 1, 2, 24000, 44100, 4},
    {"aacPlus Stereo v2 28-kbps 44.1-kHz", 1, 2, 28000, 44100, 4},
    {"aacPlus Stereo v2 32-kbps 44.1-kHz", 1, 2, 32000, 44100, 4},
    // Rows 26 on came later; indexes 0 to 25 keep their meaning in stored settings. AAC-LC
    // stereo by rate, then bitrate; then HE-AAC stereo the same way.
    {"AAC Stereo 96-kbps 44.1-kHz", 2, 2, 96000, 44100, 2},
    {"AAC Stereo 128-kbps 44.1-kHz", 2, 2, 128000, 44100, 2},
    {"AAC Stereo 192-kbps 44.1-kHz", 2, 2, 192000, 44100, 2},
    {"AAC Stereo 256-kbps 44.1-kHz", 2, 2, 256000, 44100, 2},
    {"AAC Stereo 320-kbps 44.1-kHz", 2, 2, 320000, 44100, 2},
    {"AAC Stereo 96-kbps 48-kHz", 2, 2, 96000, 48000, 2},
    {"AAC Stereo 128-kbps 48-kHz", 2, 2, 128000, 48000, 2},
    {"AAC Stereo 192-kbps 48-kHz", 2, 2, 192000, 48000, 2},
    {"AAC Stereo 256-kbps 48-kHz", 2, 2, 256000, 48000, 2},
    {"AAC Stereo 320-kbps 48-kHz", 2, 2, 320000, 48000, 2},
    {"aacPlus Stereo 48-kbps 44.1-kHz", 1, 2, 48000, 44100, 2},
    {"aacPlus Stereo 64-kbps 44.1-kHz", 1, 2, 64000, 44100, 2},
    {"aacPlus Stereo 48-kbps 48-kHz", 1, 2, 48000, 48000, 2},
    {"aacPlus Stereo 64-kbps 48-kHz", 1, 2, 64000, 48000, 2},
}};

// Sorts indexes rather than rows, leaving the table untouched. The HE-AAC stereo part comes out as
// 20, 21, 22, 36, 38, 37, 39: rows 36 and 38 share 48 kbps and are split by rate, ahead of the 64
// kbps pair.
std::array<int, kPresetCount> PresetsInListOrder() {
  std::array<int, kPresetCount> order{};
  std::iota(order.begin(), order.end(), 0);
  auto key = [](int index) {
    const EncoderPreset& p = kEncoderPresets[static_cast<size_t>(index)];
    // Plain AAC first; the channel mode orders mono, stereo and parametric stereo (v2).
    return std::tuple(p.codec == kCodecAac ? 0 : 1, p.channelMode, p.bitrate, p.sampleRate);
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
  return order;
}

// Takes channels, not channelMode: a v2 row has mode 4 but still captures two channels.
PcmFormat PresetPcmFormat(const EncoderPreset& preset) {
  return PcmFormat{static_cast<uint32_t>(preset.sampleRate), static_cast<uint16_t>(preset.channels), 16};
}

}  // namespace qv
