#include "encoder/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(LevelMeter, DbConversionFloor) {
  EXPECT_EQ(LevelMeter::ToDb(0.0f), kSilenceDb);
  EXPECT_EQ(LevelMeter::ToDb(0.0000099f), kSilenceDb);
  EXPECT_NEAR(LevelMeter::ToDb(0.00001f), -100.0f, 0.01f);
  EXPECT_NEAR(LevelMeter::ToDb(1.0f), 0.0f, 1e-6f);
}

}  // namespace
}  // namespace qv
