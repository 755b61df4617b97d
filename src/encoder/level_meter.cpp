#include "encoder/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv {

float LevelMeter::ToDb(float linear) {
  if (linear < 0.00001f) return kSilenceDb;
  return static_cast<float>(8.685889 * std::log(static_cast<double>(linear)));
}

void LevelMeter::Side::Take(float x) {
  if (x > peak) peak = x;
  if (peak > hold) {
    hold = peak;
    holdCounter = kHoldBlocks;
  }
}

void LevelMeter::Side::Decay(float& peakDb, float& holdDb) {
  peakDb = ToDb(peak);
  peak *= kDecay;
  holdDb = ToDb(hold);
  if (holdCounter != 0) {
    --holdCounter;
  } else {
    hold *= kDecay;
  }
}

LevelRecord LevelMeter::Measure(std::span<const uint8_t> pcm, int channels) {
  const bool stereo = channels == 2;
  const size_t frameBytes = stereo ? 4 : 2;
  const size_t frames = pcm.size() / frameBytes;
  const uint8_t* bytes = pcm.data();
  auto magnitudeAt = [bytes](size_t offset) {
    const auto sample = static_cast<int16_t>(static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)));
    return std::abs(static_cast<int>(sample));
  };
  // One pass over the block in integers: within a block only its largest magnitude can move
  // the peak and the hold, so each side takes that one value instead of every sample.
  int leftMax = 0;
  int rightMax = 0;
  if (stereo) {
    for (size_t at = 0; at < frames * 4; at += 4) {
      leftMax = std::max(leftMax, magnitudeAt(at));
      rightMax = std::max(rightMax, magnitudeAt(at + 2));
    }
  } else {
    for (size_t at = 0; at < frames * 2; at += 2) leftMax = std::max(leftMax, magnitudeAt(at));
  }
  // Exact: magnitudes up to 32768 are floats, and the scale is a power of two.
  constexpr float kScale = 1.0f / 32768.0f;
  if (frames > 0) {
    left_.Take(static_cast<float>(leftMax) * kScale);
    if (stereo) {
      right_.Take(static_cast<float>(rightMax) * kScale);
    } else {
      right_ = left_;
    }
  }
  LevelRecord record;
  left_.Decay(record.leftPeak, record.leftHold);
  if (stereo) {
    right_.Decay(record.rightPeak, record.rightHold);
  } else {
    record.rightPeak = record.leftPeak;
    record.rightHold = record.leftHold;
  }
  return record;
}

}  // namespace qv
