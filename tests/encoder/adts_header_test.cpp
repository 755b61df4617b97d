#include "encoder/adts_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "adts.h"
#include "encoder/aac_encoder.h"
#include "encoder/encoder_preset.h"
#include "tone.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;
using Header = std::array<uint8_t, AdtsHeader::kBytes>;

constexpr int kTuningBest = AacEncoder::kTuningBestQuality;  // what the session asks for
constexpr double kEncodeSeconds = 3.0;

Header HeaderFor(const AdtsHeader& header, size_t payloadBytes) {
  Header out{};
  EXPECT_TRUE(header.Write(payloadBytes, out)) << payloadBytes;
  return out;
}

uint32_t BufferFullness(std::span<const uint8_t> header) {
  return (static_cast<uint32_t>(header[5] & 0x1F) << 6) | (header[6] >> 2);
}

// The header with its 11 buffer fullness bits cleared: FDK writes its bit reservoir's level
// there, which is not known from the units alone.
Header WithoutBufferFullness(std::span<const uint8_t> header) {
  Header masked{};
  std::copy_n(header.begin(), masked.size(), masked.begin());
  masked[5] &= 0xE0;
  masked[6] &= 0x03;
  return masked;
}

std::string PresetName(int index) {
  std::string name;
  for (const char c : kEncoderPresets[static_cast<size_t>(index)].displayText) {
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return std::to_string(index) + "_" + name;
}

// The units of one encoding of the same PCM; the configuration text for raw output.
struct Encoded {
  std::vector<Bytes> units;
  std::string config;
};

Encoded Encode(const EncoderPreset& preset, int format, std::span<const uint8_t> pcm) {
  test::UnitRecorder recorder;
  AacEncoder encoder;
  encoder.SetUnitHandler(recorder.Handler());
  EncoderConfig config;
  config.sampleRate = preset.sampleRate;
  config.channelMode = preset.channelMode;
  config.codec = preset.codec;
  config.bitrate = preset.bitrate;
  const bool ok = encoder.Create(preset.sampleRate, preset.channels, 16) && encoder.Configure(config) &&
                  encoder.SetOutputFormat(format) && encoder.SetTuningMode(kTuningBest) && encoder.Encode(pcm);
  EXPECT_TRUE(ok) << preset.displayText;
  return {std::move(recorder.units), encoder.ConfigString()};
}

// A tone over a little noise, so every frame has something to code in every band.
Bytes TestPcm(const EncoderPreset& preset) {
  std::vector<int16_t> samples =
      test::TonePcm(preset.sampleRate, preset.channels, kEncodeSeconds, 0.25, 440.0);
  uint32_t noise = 12345;
  for (int16_t& s : samples) {
    noise = noise * 1103515245u + 12345u;
    s = static_cast<int16_t>(s + static_cast<int16_t>((noise >> 16) % 1001) - 500);
  }
  return test::PcmBytes(samples);
}

// What FDK's decoder says of a stream, and the PCM it makes of it.
struct Decoded {
  bool ok = false;
  std::vector<int16_t> pcm;
  int sampleRate = 0;
  int channels = 0;
  int frameSize = 0;
  int aot = 0;
  int extAot = 0;
  int aacSampleRate = 0;
};

Decoded DecodeUnits(test::FdkDecoder& decoder, const std::vector<Bytes>& units) {
  Decoded decoded;
  for (const Bytes& unit : units) {
    if (!decoder.Decode(unit, decoded.pcm)) return decoded;
  }
  const CStreamInfo& info = decoder.Info();
  decoded.ok = decoder.Frames() > 0;
  decoded.sampleRate = info.sampleRate;
  decoded.channels = info.numChannels;
  decoded.frameSize = info.frameSize;
  decoded.aot = info.aot;
  decoded.extAot = info.extAot;
  decoded.aacSampleRate = info.aacSampleRate;
  return decoded;
}

Decoded DecodeAdts(const std::vector<Bytes>& frames) {
  test::FdkDecoder decoder;
  if (!decoder.OpenAdts()) return {};
  return DecodeUnits(decoder, frames);
}

Decoded DecodeRaw(const std::string& config, const std::vector<Bytes>& units) {
  test::FdkDecoder decoder;
  const auto asc = test::HexToBytes(config);
  if (!asc || !decoder.OpenRaw(*asc)) return {};
  return DecodeUnits(decoder, units);
}

// ---------------------------------------------------------------------------------------------
// Every preset: the same PCM encoded once with ADTS output and once as raw units.
//
// FDK's two bitstreams are not the same beyond the header: at a constant bitrate it counts the
// 7 header bytes in each frame's budget, so with ADTS output every access unit is coded with 56
// bits less than with raw output, and the units differ from the first frame on. So the header
// and the payload are compared apart:
//  - header: ours over each of FDK's ADTS payloads equals FDK's own header in every bit but
//    the buffer fullness (FDK writes its reservoir's level, we write "unknown");
//  - payload: the raw units wrapped in our header decode, through FDK's ADTS decoder, to the
//    very PCM the raw units give through the AudioSpecificConfig, and the decoder sees the
//    stream FDK's own ADTS output describes (object types, rates, channels, frame size).

class AdtsHeaderPresetTest : public testing::TestWithParam<int> {};

TEST_P(AdtsHeaderPresetTest, RawUnitsWrappedAsFdkWritesAdts) {
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(GetParam())];
  const Bytes pcm = TestPcm(preset);
  const Encoded adts = Encode(preset, kOutputAdts, pcm);
  const Encoded raw = Encode(preset, kOutputRawAccessUnits, pcm);
  ASSERT_FALSE(adts.units.empty());
  ASSERT_EQ(raw.units.size(), adts.units.size());

  const std::optional<AdtsHeader> header = AdtsHeader::FromConfigString(raw.config);
  ASSERT_TRUE(header.has_value()) << raw.config;

  for (size_t i = 0; i < adts.units.size(); ++i) {
    const Bytes& frame = adts.units[i];
    ASSERT_GT(frame.size(), AdtsHeader::kBytes) << "unit " << i;
    ASSERT_EQ(frame[1] & 0x01, 0x01) << "FDK wrote a CRC, unit " << i;
    const Header ours = HeaderFor(*header, frame.size() - AdtsHeader::kBytes);
    ASSERT_EQ(WithoutBufferFullness(ours), WithoutBufferFullness(frame)) << "unit " << i;
    EXPECT_EQ(BufferFullness(ours), AdtsHeader::kBufferFullnessUnknown);
  }

  std::vector<Bytes> wrapped;
  for (const Bytes& unit : raw.units) {
    const Header h = HeaderFor(*header, unit.size());
    Bytes frame(h.begin(), h.end());
    frame.insert(frame.end(), unit.begin(), unit.end());
    wrapped.push_back(std::move(frame));
  }
  const Decoded fromWrapped = DecodeAdts(wrapped);
  const Decoded fromRaw = DecodeRaw(raw.config, raw.units);
  const Decoded fromFdkAdts = DecodeAdts(adts.units);
  ASSERT_TRUE(fromWrapped.ok);
  ASSERT_TRUE(fromRaw.ok);
  ASSERT_TRUE(fromFdkAdts.ok);
  EXPECT_EQ(fromWrapped.pcm, fromRaw.pcm) << "the wrapped units decode to other audio";

  // SBR found in the payload doubles the core rate: HE-AAC plays at the preset's rate. (FDK's
  // decoder, like ffmpeg, takes implicitly signalled mono HE-AAC for possible PS and gives two
  // channels; so does FDK's own ADTS stream.)
  EXPECT_EQ(fromWrapped.sampleRate, preset.sampleRate);
  EXPECT_EQ(fromWrapped.aot, fromFdkAdts.aot);
  EXPECT_EQ(fromWrapped.extAot, fromFdkAdts.extAot);
  EXPECT_EQ(fromWrapped.sampleRate, fromFdkAdts.sampleRate);
  EXPECT_EQ(fromWrapped.aacSampleRate, fromFdkAdts.aacSampleRate);
  EXPECT_EQ(fromWrapped.channels, fromFdkAdts.channels);
  EXPECT_EQ(fromWrapped.frameSize, fromFdkAdts.frameSize);
}

INSTANTIATE_TEST_SUITE_P(AllPresets, AdtsHeaderPresetTest, testing::Range(0, kPresetCount),
                         [](const auto& p) { return PresetName(p.param); });

// ---------------------------------------------------------------------------------------------
// Configurations beyond what our encoder publishes

struct ConfigRow {
  const char* hex;
  std::optional<std::array<uint32_t, 3>> expected;  // object type, sampling index, channels
};

TEST(AdtsHeaderConfig, ReadsTheCoreOrRefuses) {
  const ConfigRow rows[] = {
      {"1210", {{2, 4, 2}}},             // AAC-LC 44.1 kHz stereo
      {"1190", {{2, 3, 2}}},             // AAC-LC 48 kHz stereo
      {"0A10", {{1, 4, 2}}},             // AAC Main
      {"2210", {{4, 4, 2}}},             // AAC LTP: the last type a 2-bit profile takes
      {"1388", {{2, 7, 1}}},             // HE-AAC v2's core alone: LC 22.05 kHz mono
      {"121056E598", {{2, 4, 2}}},       // backward-compatible SBR: the core
      {"138856E5A5488", {{2, 7, 1}}},    // ... with PS: the mono core
      {"2B1188", {{2, 6, 2}}},           // hierarchical SBR: 5, 24 kHz core, stereo, 48 kHz, LC
      {"eb0988", {{2, 6, 1}}},           // hierarchical PS, lower-case digits
      {"13F0", std::nullopt},            // channel configuration 15
      {"1200", std::nullopt},            // channel configuration 0: a program config element
      {"12", std::nullopt},              // cut short
      {"17900BB80", std::nullopt},       // explicit 24-bit rate
      {"16A0", std::nullopt},            // sampling index 13 is reserved
      {"2A10", std::nullopt},            // object type 5 without its extension fields
      {"3A10", std::nullopt},            // object type 7 (TwinVQ): no ADTS profile
      {"F9488", std::nullopt},           // the escape to object type 42
      {"", std::nullopt},
      {"12G0", std::nullopt},            // not hex
      {"12 10", std::nullopt},
  };
  for (const ConfigRow& row : rows) {
    const auto header = AdtsHeader::FromConfigString(row.hex);
    ASSERT_EQ(header.has_value(), row.expected.has_value()) << row.hex;
    if (!header) continue;
    EXPECT_EQ(header->objectType(), (*row.expected)[0]) << row.hex;
    EXPECT_EQ(header->samplingIndex(), (*row.expected)[1]) << row.hex;
    EXPECT_EQ(header->channelConfig(), (*row.expected)[2]) << row.hex;
  }
}

// The fields land where an independent ADTS reader looks for them, across the length range.
TEST(AdtsHeaderWrite, FieldsAndTheLengthLimit) {
  struct Row {
    const char* config;
    int objectType;
    int rate;
    int channelConfig;
  };
  const Row configs[] = {{"1210", 2, 44100, 2}, {"1388", 2, 22050, 1}, {"0A10", 1, 44100, 2},
                         {"13B8", 2, 22050, 7}, {"2190", 4, 48000, 2}};
  const size_t payloads[] = {0, 1, 255, 256, 2047, 2048, AdtsHeader::kMaxPayloadBytes};
  for (const Row& row : configs) {
    const auto header = AdtsHeader::FromConfigString(row.config);
    ASSERT_TRUE(header.has_value()) << row.config;
    for (const size_t payload : payloads) {
      // Two frames in a row: the reader only trusts a header another one follows.
      Bytes stream;
      for (int n = 0; n < 2; ++n) {
        const Header h = HeaderFor(*header, payload);
        stream.insert(stream.end(), h.begin(), h.end());
        stream.insert(stream.end(), payload, static_cast<uint8_t>(0xA5));
      }
      EXPECT_EQ(test::AdtsFrameLengthAt(stream, 0), payload + AdtsHeader::kBytes) << row.config;
      const test::AdtsHeader read = test::FirstAdtsHeader(stream);
      EXPECT_EQ(read.frames, 2u) << row.config << " " << payload;
      EXPECT_EQ(read.objectType, row.objectType) << row.config;
      EXPECT_EQ(read.sampleRate, row.rate) << row.config;
      EXPECT_EQ(read.channelConfig, row.channelConfig) << row.config;
      EXPECT_EQ(stream[1], 0xF1) << "MPEG-4, no CRC";
      EXPECT_EQ(BufferFullness(stream), AdtsHeader::kBufferFullnessUnknown);
      EXPECT_EQ(stream[6] & 0x03, 0) << "one raw data block";
    }
    Header untouched{};
    EXPECT_FALSE(header->Write(AdtsHeader::kMaxPayloadBytes + 1, untouched)) << row.config;
  }
}

}  // namespace
}  // namespace qv
