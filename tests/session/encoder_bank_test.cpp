#include "session/encoder_bank.h"

#include <gtest/gtest.h>

#include <vector>

#include "../encoder/aac_test_util.h"
#include "preset_index.h"
#include "tone.h"

namespace qv {
namespace {

// Three presets at three formats from one 48-kHz stereo capture: each encoder's units decode
// to the tone at its own rate, whether it sends ADTS or raw units.
TEST(EncoderBank, EachPresetEncodesTheOneCaptureAtItsOwnFormat) {
  const std::vector<int> outputs = {test::PresetIndex("AAC Stereo 128-kbps 48-kHz"),
                                    test::PresetIndex("aacPlus Stereo v2 32-kbps 44.1-kHz"),
                                    test::PresetIndex("aacPlus Mono 8-kbps 24-kHz")};
  const PipelinePlan plan = PlanPipeline(outputs);
  ASSERT_EQ(plan.capture, (PcmFormat{48000, 2, 16}));
  const std::vector<int> formats = {kOutputAdts, kOutputRawAccessUnits, kOutputAdts};
  std::vector<std::vector<std::vector<uint8_t>>> units(plan.presets.size());
  EncoderBank bank;
  ASSERT_EQ(bank.Create(plan, formats,
                        [&](size_t encoder, std::span<const uint8_t> unit) {
                          units.at(encoder).emplace_back(unit.begin(), unit.end());
                          return true;
                        }),
            SessionError::None);
  // Output 1's frame at the capture's format: 1024 sample frames of 4 bytes.
  EXPECT_EQ(bank.CaptureBlockBytes(), 1024u * 4);

  const double seconds = 4;
  const double hz = 1000;
  const std::vector<uint8_t> pcm = test::PcmBytes(test::TonePcm(48000, 2, seconds, 0.5, hz));
  for (size_t at = 0; at < pcm.size(); at += bank.CaptureBlockBytes()) {
    const size_t bytes = std::min(bank.CaptureBlockBytes(), pcm.size() - at);
    ASSERT_TRUE(bank.Encode({pcm.data() + at, bytes}));
  }

  for (size_t i = 0; i < plan.presets.size(); ++i) {
    const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(plan.presets[i])];
    SCOPED_TRACE(preset.displayText);
    // Every unit of the stretch, less the few the encoder and the converter still hold.
    const double expectedUnits = seconds * preset.sampleRate / bank.SampleFramesPerUnit(i);
    EXPECT_GE(static_cast<double>(units[i].size()), expectedUnits - 4);
    EXPECT_LE(static_cast<double>(units[i].size()), expectedUnits);

    test::FdkDecoder decoder;
    if (formats[i] == kOutputAdts) {
      ASSERT_TRUE(decoder.OpenAdts());
    } else {
      const std::optional<std::vector<uint8_t>> asc = test::HexToBytes(bank.ConfigString(i));
      ASSERT_TRUE(asc && !asc->empty());
      ASSERT_TRUE(decoder.OpenRaw(*asc));
    }
    std::vector<int16_t> decoded;
    for (const std::vector<uint8_t>& unit : units[i]) ASSERT_TRUE(decoder.Decode(unit, decoded));
    EXPECT_EQ(decoder.Info().sampleRate, preset.sampleRate);
    const int channels = decoder.Info().numChannels;
    const size_t settle = static_cast<size_t>(preset.sampleRate / 2) * static_cast<size_t>(channels);
    ASSERT_GT(decoded.size(), settle);
    const std::vector<int16_t> settled(decoded.begin() + static_cast<std::ptrdiff_t>(settle), decoded.end());
    const test::ToneReading reading = test::MeasureTone(settled, channels, 0, preset.sampleRate, hz);
    EXPECT_GT(reading.toneShare, 0.9);
    EXPECT_NEAR(reading.amplitude, 0.5, 0.1);
  }
}

// One output captures exactly as a single stream always did: a block is one encoder frame.
// A consumer that can take no more ends the encode.
TEST(EncoderBank, OneOutputBlocksAndAConsumerThatStops) {
  const std::vector<int> outputs = {test::PresetIndex("aacPlus Stereo v2 32-kbps 44.1-kHz")};
  const PipelinePlan plan = PlanPipeline(outputs);
  const std::vector<int> formats = {kOutputAdts};
  EncoderBank bank;
  ASSERT_EQ(bank.Create(plan, formats, [](size_t, std::span<const uint8_t>) { return false; }), SessionError::None);
  EXPECT_EQ(bank.CaptureBlockBytes(), 2048u * 4);
  const std::vector<uint8_t> pcm = test::PcmBytes(test::TonePcm(44100, 2, 1.0, 0.5, 1000));
  bool ended = false;
  for (size_t at = 0; at + bank.CaptureBlockBytes() <= pcm.size() && !ended; at += bank.CaptureBlockBytes()) {
    ended = !bank.Encode({pcm.data() + at, bank.CaptureBlockBytes()});
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qv
