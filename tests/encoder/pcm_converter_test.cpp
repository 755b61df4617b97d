#include "encoder/pcm_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tone.h"

namespace qv {
namespace {

using test::ChannelTones;

// Every preset's format reached from the captures that serve it: the tones per input channel
// come out at their frequencies and levels, in the output's channels, at the output's rate.
struct ConvertRow {
  const char* name;
  PcmFormat from;
  PcmFormat to;
  std::vector<ChannelTones> tones;  // per input channel
  // Per output channel: the frequency looked for and the amplitude expected (full scale 1).
  std::vector<std::pair<double, double>> expected;
};

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
  return samples;
}

TEST(PcmConverter, TonesKeepTheirFrequencyAndLevelAcrossRatesAndChannels) {
  const ConvertRow rows[] = {
      {"44.1 kHz stereo to 48 kHz stereo", {44100, 2}, {48000, 2}, {{1000}, {3000}}, {{1000, 0.5}, {3000, 0.5}}},
      {"48 kHz stereo to 44.1 kHz stereo", {48000, 2}, {44100, 2}, {{1000}, {3000}}, {{1000, 0.5}, {3000, 0.5}}},
      {"48 kHz stereo to 24 kHz mono: the mean of both", {48000, 2}, {24000, 1}, {{1000}, {3000}},
       {{1000, 0.25}}},
      {"48 kHz stereo to 24 kHz mono, the other tone", {48000, 2}, {24000, 1}, {{1000}, {3000}}, {{3000, 0.25}}},
      {"44.1 kHz stereo to 32 kHz stereo", {44100, 2}, {32000, 2}, {{2000}, {2000}}, {{2000, 0.5}, {2000, 0.5}}},
      {"44.1 kHz stereo to 44.1 kHz mono: channels only", {44100, 2}, {44100, 1}, {{1000}, {1000}}, {{1000, 0.5}}},
      {"44.1 kHz mono to 48 kHz stereo: the same sound twice", {44100, 1}, {48000, 2}, {{1000}},
       {{1000, 0.5}, {1000, 0.5}}},
  };
  for (const ConvertRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<PcmConverter> converter = PcmConverter::Create(row.from, row.to);
    ASSERT_NE(converter, nullptr);
    const double seconds = 3;
    const std::vector<uint8_t> in =
        test::PcmBytes(test::TonePcm(static_cast<int>(row.from.sampleRate), seconds, 0.5, row.tones));
    // Blocks of a capture period, and one odd size that splits nothing evenly.
    std::vector<uint8_t> out;
    const size_t frameBytes = row.from.frameBytes();
    for (size_t at = 0, step = 0; at < in.size(); ++step) {
      const size_t frames = step % 3 == 2 ? 997 : 2048;
      const size_t bytes = std::min(frames * frameBytes, in.size() - at);
      ASSERT_TRUE(converter->Convert({in.data() + at, bytes}, out));
      at += bytes;
    }
    ASSERT_EQ(out.size() % row.to.frameBytes(), 0u);
    const size_t outFrames = out.size() / row.to.frameBytes();
    const double expectedFrames = seconds * row.to.sampleRate;
    // Nothing lost or made up: what came out and what the resampler holds back are the input
    // at the new rate, to a frame or two of rounding.
    EXPECT_NEAR(static_cast<double>(outFrames) + converter->HeldBackFrames(), expectedFrames, 2.0);

    const std::vector<int16_t> samples = Samples(out);
    // The first 100 ms hold the resampler's start; the rest must be the tone alone.
    const size_t skip = row.to.sampleRate / 10 * row.to.channels;
    const std::vector<int16_t> settled(samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
    for (size_t channel = 0; channel < row.expected.size(); ++channel) {
      const auto [hz, amplitude] = row.expected[channel];
      const test::ToneReading reading = test::MeasureTone(settled, row.to.channels, static_cast<int>(channel),
                                                          static_cast<int>(row.to.sampleRate), hz);
      ASSERT_GE(reading.blocks, 20u);
      EXPECT_NEAR(reading.amplitude, amplitude, amplitude * 0.02) << "channel " << channel;
      if (row.from.channels == row.to.channels || row.to.channels == 2) {
        EXPECT_GT(reading.toneShare, 0.999) << "channel " << channel;
      }
    }
  }
}

// What is not 16-bit PCM of one or two channels is not taken; equal formats pass through.
TEST(PcmConverter, FormatsItTakesAndTheSameFormatUnchanged) {
  EXPECT_EQ(PcmConverter::Create({44100, 6}, {44100, 2}), nullptr);
  EXPECT_EQ(PcmConverter::Create({44100, 2}, {0, 2}), nullptr);
  EXPECT_EQ(PcmConverter::Create({44100, 2, 24}, {44100, 2}), nullptr);

  std::unique_ptr<PcmConverter> same = PcmConverter::Create({44100, 2}, {44100, 2});
  ASSERT_NE(same, nullptr);
  const std::vector<uint8_t> in = test::PcmBytes(test::TonePcm(44100, 2, 0.1, 0.5, 440));
  std::vector<uint8_t> out;
  ASSERT_TRUE(same->Convert(in, out));
  EXPECT_EQ(out, in);
}

// After Reset the converter starts as a new one: the same input gives the same output, with
// nothing of the earlier signal in it.
TEST(PcmConverter, ResetStartsAfresh) {
  std::unique_ptr<PcmConverter> used = PcmConverter::Create({48000, 2}, {44100, 2});
  std::unique_ptr<PcmConverter> fresh = PcmConverter::Create({48000, 2}, {44100, 2});
  ASSERT_NE(used, nullptr);
  ASSERT_NE(fresh, nullptr);
  std::vector<uint8_t> ignored;
  ASSERT_TRUE(used->Convert(test::PcmBytes(test::TonePcm(48000, 2, 0.5, 0.9, 5000)), ignored));
  used->Reset();
  const std::vector<uint8_t> in = test::PcmBytes(test::TonePcm(48000, 2, 0.5, 0.5, 1000));
  std::vector<uint8_t> afterReset;
  std::vector<uint8_t> fromNew;
  ASSERT_TRUE(used->Convert(in, afterReset));
  ASSERT_TRUE(fresh->Convert(in, fromNew));
  ASSERT_EQ(afterReset.size(), fromNew.size());
  const std::vector<int16_t> a = Samples(afterReset);
  const std::vector<int16_t> b = Samples(fromNew);
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  EXPECT_LE(worst, 2);  // the dither's own step at most
}

}  // namespace
}  // namespace qv
