#include <gtest/gtest.h>

#include <string>

#include "aac_test_util.h"
#include "adts.h"
#include "encoder/aac_encoder.h"
#include "encoder/encoder_preset.h"
#include "preset_index.h"
#include "tone.h"

namespace qv {
namespace {

// Outputs of one preset share one encoder whether they send ADTS (the HTTP family) or bare
// access units (RTP). The shared encoder makes ADTS, and an RTP output sends each frame less
// its header, announced with the configuration a raw-unit encoder of that preset publishes.
// (The bits differ from a raw-unit encoder's own, since FDK counts the headers into the
// bitrate, but they are the same codec at the same format.) The decoder must take them so and
// give back the tone at the preset's rate and channels.
TEST(SharedUnits, AdtsPayloadsDecodeUnderTheRawConfiguration) {
  for (const char* text : {"AAC Stereo 128-kbps 48-kHz", "AAC Mono 24-kbps 32-kHz", "aacPlus Stereo 64-kbps 44.1-kHz",
                           "aacPlus Stereo v2 32-kbps 44.1-kHz", "aacPlus Mono 8-kbps 24-kHz"}) {
    SCOPED_TRACE(text);
    const EncoderPreset* preset = &kEncoderPresets.at(static_cast<size_t>(test::PresetIndex(text)));
    const EncoderConfig config{preset->sampleRate, preset->channelMode, preset->codec, preset->bitrate, 0, 0};
    auto encoderFor = [&](int format, AacEncoder& encoder) {
      ASSERT_TRUE(encoder.Create(preset->sampleRate, preset->channels, 16));
      ASSERT_TRUE(encoder.Configure(config));
      ASSERT_TRUE(encoder.SetOutputFormat(format));
    };
    AacEncoder raw;
    encoderFor(kOutputRawAccessUnits, raw);
    const std::optional<std::vector<uint8_t>> asc = test::HexToBytes(raw.ConfigString());
    ASSERT_TRUE(asc && !asc->empty());

    AacEncoder adts;
    encoderFor(kOutputAdts, adts);
    test::UnitRecorder recorder;
    adts.SetUnitHandler(recorder.Handler());
    const double hz = 1000;
    ASSERT_TRUE(adts.Encode(test::PcmBytes(test::TonePcm(preset->sampleRate, preset->channels, 3.0, 0.5, hz))));
    ASSERT_GT(recorder.units.size(), 20u);

    test::FdkDecoder decoder;
    ASSERT_TRUE(decoder.OpenRaw(*asc));
    std::vector<int16_t> pcm;
    for (const std::vector<uint8_t>& frame : recorder.units) {
      ASSERT_TRUE(decoder.Decode(test::AdtsPayload(frame), pcm));
    }
    EXPECT_EQ(decoder.Info().sampleRate, preset->sampleRate);
    // The coded core: one channel for mono and for parametric stereo, two for stereo (FDK's
    // decoder renders mono HE-AAC as two equal channels, so its output count says less).
    const bool ps = preset->channelMode == kChannelModeParametricStereo;
    EXPECT_EQ(decoder.Info().aacNumChannels, ps ? 1 : preset->channels);
    const int channels = decoder.Info().numChannels;
    // Past the codec's start-up, the tone is what the decoder gives.
    const size_t settle = static_cast<size_t>(preset->sampleRate / 2) * static_cast<size_t>(channels);
    ASSERT_GT(pcm.size(), settle);
    const std::vector<int16_t> settled(pcm.begin() + static_cast<std::ptrdiff_t>(settle), pcm.end());
    const test::ToneReading reading = test::MeasureTone(settled, channels, 0, preset->sampleRate, hz);
    EXPECT_GT(reading.toneShare, 0.9);
    EXPECT_NEAR(reading.amplitude, 0.5, 0.1);
  }
}

}  // namespace
}  // namespace qv
