// The preset table the operator picks from, and the settings the encoder is configured with.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "capture/pcm_format.h"

namespace qv {

// One row of the preset table. The operator picks a row by its display text and never
// types a rate or bitrate, so every valid combination lives here.
struct EncoderPreset {
  std::string_view displayText;
  int32_t codec;        // 2 = AAC-LC, 1 = HE-AAC (SBR)
  int32_t channels;     // PCM channels captured and fed to the encoder
  int32_t bitrate;      // bits per second
  int32_t sampleRate;   // Hz, capture rate and encoder input rate alike (never resampled)
  int32_t channelMode;  // 1 mono, 2 stereo, 4 parametric stereo (HE-AAC v2)
};

// Settings files store a row's index: rows are only ever appended, never moved or removed.
inline constexpr int kPresetCount = 40;
extern const std::array<EncoderPreset, kPresetCount> kEncoderPresets;

// Codec codes of a preset row and of EncoderConfig::codec.
// The table's indexes in the order a list shows them to a person: AAC-LC, then HE-AAC, then
// HE-AAC v2; within each, mono before stereo, then by bitrate, then by sample rate. The table
// itself keeps its order, because stored settings and the headless --preset name presets by
// their index in it (newer presets were appended to keep those indexes).
std::array<int, kPresetCount> PresetsInListOrder();

inline constexpr int32_t kCodecAacPlus = 1;
inline constexpr int32_t kCodecAac = 2;
// Channel modes.
inline constexpr int32_t kChannelModeMono = 1;
inline constexpr int32_t kChannelModeStereo = 2;
inline constexpr int32_t kChannelModeParametricStereo = 4;

// The six words handed unchanged to the encoder's Configure.
struct EncoderConfig {
  int32_t sampleRate = 0;
  int32_t channelMode = 0;
  int32_t codec = 0;
  int32_t bitrate = 0;
  int32_t reserved4 = 0;  // must stay 0: the encoder refuses anything else
  int32_t reserved5 = 0;

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

// Encoder output formats.
enum OutputFormat : int32_t {
  kOutputAdts = 0,       // every unit carries its own ADTS header (HTTP family)
  kOutputRawAccessUnits = 4,  // bare access units, AudioSpecificConfig published apart (RTP)
};

// The capture format a preset encodes from: its channels and rate, 16-bit samples.
PcmFormat PresetPcmFormat(const EncoderPreset& preset);

}  // namespace qv
