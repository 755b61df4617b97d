#include "encoder/level_meter.h"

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
  auto sampleAt = [&](size_t offset) {
    return static_cast<int16_t>(static_cast<uint16_t>(pcm[offset] | (pcm[offset + 1] << 8)));
  };
  constexpr float kScale = 1.0f / 32768.0f;
  for (size_t i = 0; i < frames; ++i) {
    const size_t at = i * frameBytes;
    left_.Take(std::fabs(static_cast<float>(sampleAt(at)) * kScale));
    if (stereo) {
      right_.Take(std::fabs(static_cast<float>(sampleAt(at + 2)) * kScale));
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
