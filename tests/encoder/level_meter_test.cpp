#include "encoder/level_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "tone.h"

namespace qv {
namespace {

std::vector<uint8_t> Block(size_t frames, int channels, int16_t firstLeft = 0, int16_t firstRight = 0,
                           int16_t rest = 0) {
  std::vector<int16_t> samples;
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) samples.push_back(i == 0 ? (c == 0 ? firstLeft : firstRight) : rest);
  }
  return test::PcmBytes(samples);
}

float Db(double linear) { return static_cast<float>(20.0 * std::log10(linear)); }

TEST(LevelMeter, SilenceReadsMinusHundredOnAllFour) {
  for (int channels : {1, 2}) {
    LevelMeter meter;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(meter.Measure(Block(1024, channels), channels), LevelRecord{}) << channels;
    }
  }
}

// One full-scale sample, then silence: the peak reads 0 dB and falls by 0.9 per block; the
// hold stays at 0 dB for the block that set it and the next 15, then falls by 0.9 per block.
TEST(LevelMeter, FullScaleSampleThenSilenceDecaysAndHolds) {
  struct Row {
    int channels;
    int16_t left, right;
    bool leftSide;  // which side carries the sample (mono: left)
  };
  const Row rows[] = {{2, -32768, 0, true}, {2, 0, -32768, false}, {1, -32768, 0, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "channels " << row.channels << " left " << row.leftSide);
    LevelMeter meter;
    for (int block = 0; block < 40; ++block) {
      auto pcm = block == 0 ? Block(1024, row.channels, row.left, row.right) : Block(1024, row.channels);
      LevelRecord r = meter.Measure(pcm, row.channels);
      const float expectPeak = Db(std::pow(0.9, block));
      const float expectHold = block <= 15 ? 0.0f : Db(std::pow(0.9, block - 15));
      float peak = row.leftSide ? r.leftPeak : r.rightPeak;
      float hold = row.leftSide ? r.leftHold : r.rightHold;
      EXPECT_NEAR(peak, expectPeak, 0.01f) << "block " << block;
      EXPECT_NEAR(hold, expectHold, 0.01f) << "block " << block;
      if (row.channels == 2) {
        float otherPeak = row.leftSide ? r.rightPeak : r.leftPeak;
        EXPECT_EQ(otherPeak, kSilenceDb);
      } else {
        EXPECT_EQ(r.rightPeak, r.leftPeak);
        EXPECT_EQ(r.rightHold, r.leftHold);
      }
    }
  }
}

TEST(LevelMeter, HalfScaleReadsMinusSixDbAndALouderSampleRestartsTheHold) {
  LevelMeter meter;
  LevelRecord r = meter.Measure(Block(256, 2, 16384, 8192), 2);
  EXPECT_NEAR(r.leftPeak, -6.02f, 0.01f);
  EXPECT_NEAR(r.rightPeak, -12.04f, 0.01f);
  for (int i = 0; i < 5; ++i) meter.Measure(Block(256, 2), 2);
  r = meter.Measure(Block(256, 2, 32767, 0), 2);
  EXPECT_NEAR(r.leftHold, 0.0f, 0.01f);
  EXPECT_NEAR(r.rightHold, -12.04f, 0.01f);  // the right hold is still within its 15 blocks
}

// The meter as first written: every sample moves the peak and, when it passes the hold,
// restarts the hold. The block-at-once meter must read exactly what this one reads.
class PerSampleMeter {
 public:
  LevelRecord Measure(const std::vector<int16_t>& samples, int channels) {
    for (size_t i = 0; i < samples.size(); ++i) {
      Side& side = channels == 2 && i % 2 == 1 ? right_ : left_;
      side.Take(std::fabs(static_cast<float>(samples[i]) / 32768.0f));
    }
    LevelRecord r;
    left_.Decay(r.leftPeak, r.leftHold);
    if (channels == 2) {
      right_.Decay(r.rightPeak, r.rightHold);
    } else {
      r.rightPeak = r.leftPeak;
      r.rightHold = r.leftHold;
    }
    return r;
  }

 private:
  struct Side {
    float peak = 0, hold = 0;
    int counter = 0;
    void Take(float x) {
      peak = std::max(peak, x);
      if (peak > hold) {
        hold = peak;
        counter = LevelMeter::kHoldBlocks;
      }
    }
    void Decay(float& peakDb, float& holdDb) {
      peakDb = LevelMeter::ToDb(peak);
      peak *= LevelMeter::kDecay;
      holdDb = LevelMeter::ToDb(hold);
      if (counter != 0) {
        --counter;
      } else {
        hold *= LevelMeter::kDecay;
      }
    }
  };
  Side left_, right_;
};

// Blocks whose loudness rises, falls and jumps (full scale both ways included), with the
// loudest sample anywhere in the block: every record matches the per-sample meter's exactly.
TEST(LevelMeter, ReadsExactlyWhatMeasuringEverySampleReads) {
  const int amplitudes[] = {0, 1, 300, 32767, 0, 0, 12000, 11000, 20000, 32768, 5, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 7000, 0, 16384, 32768, 100, 0, 0, 0, 0, 0, 0};
  for (int channels : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "channels " << channels);
    LevelMeter meter;
    PerSampleMeter reference;
    uint32_t seed = 12345;
    for (size_t block = 0; block < std::size(amplitudes); ++block) {
      std::vector<int16_t> samples(static_cast<size_t>(1024 * channels));
      for (size_t i = 0; i < samples.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Scaled pseudo-random values; the block's amplitude (negative on odd blocks) sits
        // at a position that moves from block to block.
        const int side = channels == 2 ? static_cast<int>(i % 2) + 1 : 1;
        samples[i] = static_cast<int16_t>(static_cast<int>(seed >> 17) % (amplitudes[block] / (2 * side) + 1) -
                                          amplitudes[block] / (4 * side));
      }
      const int a = amplitudes[block];
      samples[(block * 97) % samples.size()] = static_cast<int16_t>(block % 2 == 1 ? -a : std::min(a, 32767));
      EXPECT_EQ(meter.Measure(test::PcmBytes(samples), channels), reference.Measure(samples, channels))
          << "block " << block;
    }
  }
}

TEST(LevelMeter, DbConversionFloor) {
  EXPECT_EQ(LevelMeter::ToDb(0.0f), kSilenceDb);
  EXPECT_EQ(LevelMeter::ToDb(0.0000099f), kSilenceDb);
  EXPECT_NEAR(LevelMeter::ToDb(0.00001f), -100.0f, 0.01f);
  EXPECT_NEAR(LevelMeter::ToDb(1.0f), 0.0f, 1e-6f);
}

}  // namespace
}  // namespace qv
