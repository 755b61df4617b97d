// Input level measurement for the meters: peak and hold per side, in dB of full scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

inline constexpr float kSilenceDb = -100.0f;

// What the meters show: left peak, right peak, left hold, right hold, in dB relative to full
// scale; kSilenceDb stands for silence or meters off.
struct LevelRecord {
  float leftPeak = kSilenceDb;
  float rightPeak = kSilenceDb;
  float leftHold = kSilenceDb;
  float rightHold = kSilenceDb;

  friend bool operator==(const LevelRecord&, const LevelRecord&) = default;
};

// Peaks fall by 10 % per measured block and a new maximum is held for 15 further blocks, so
// the meters' motion counts encoder frames whatever the preset's frame duration.
class LevelMeter {
 public:
  static constexpr int kHoldBlocks = 15;
  static constexpr float kDecay = 0.9f;

  // Measures one block of interleaved 16-bit little-endian PCM with 1 or 2 channels.
  LevelRecord Measure(std::span<const uint8_t> pcm, int channels);
  void Reset() { *this = LevelMeter(); }

  // 20 log10(v), or kSilenceDb below 0.00001 (-100 dB).
  static float ToDb(float linear);

 private:
  struct Side {
    float peak = 0.0f;
    float hold = 0.0f;
    int holdCounter = 0;
    void Take(float x);
    void Decay(float& peakDb, float& holdDb);
  };
  Side left_, right_;
};

}  // namespace qv
