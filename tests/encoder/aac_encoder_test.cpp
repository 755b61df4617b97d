#include "encoder/aac_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "aac_test_util.h"
#include "adts.h"
#include "encoder/mpeg4_audio_config.h"
#include "encoder/encoder_preset.h"
#include "session/encoder_session.h"
#include "tone.h"

namespace qv {
namespace {

using test::BitCursor;
using test::FdkDecoder;
using test::HexToBytes;
using test::UnitRecorder;
using test::SamplingIndex;

constexpr int kTuningBest = 2;  // what the session always asks for

EncoderConfig ConfigOf(const EncoderPreset& preset) {
  EncoderConfig config;
  config.sampleRate = preset.sampleRate;
  config.channelMode = preset.channelMode;
  config.codec = preset.codec;
  config.bitrate = preset.bitrate;
  return config;
}

// The session's start sequence for one preset.
bool OpenForPreset(AacEncoder& encoder, const EncoderPreset& preset, int format,
                   UnitRecorder* recorder) {
  if (recorder != nullptr) encoder.SetUnitHandler(recorder->Handler());
  return encoder.Create(preset.sampleRate, preset.channels, 16) &&
         encoder.Configure(ConfigOf(preset)) && encoder.SetOutputFormat(format) &&
         encoder.SetTuningMode(kTuningBest);
}

std::string PresetName(int index) {
  std::string name;
  for (const char c : kEncoderPresets[static_cast<size_t>(index)].displayText) {
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return std::to_string(index) + "_" + name;
}

// ---------------------------------------------------------------------------------------------
// Configuration string

TEST(AacConfigString, AacStereo44kRawIsTheTwoByteConfig) {
  AacEncoder encoder;
  ASSERT_TRUE(OpenForPreset(encoder, kEncoderPresets[11], kOutputRawAccessUnits, nullptr));
  EXPECT_STREQ(encoder.ConfigString(), "1210");

  // Switching to ADTS drops the string; switching back brings the same one.
  ASSERT_TRUE(encoder.SetOutputFormat(kOutputAdts));
  EXPECT_STREQ(encoder.ConfigString(), "");
  ASSERT_TRUE(encoder.SetOutputFormat(kOutputRawAccessUnits));
  EXPECT_STREQ(encoder.ConfigString(), "1210");
}

struct HexRow {
  std::vector<uint8_t> bits;
  unsigned bitCount;
  const char* expected;
};

TEST(AacConfigString, HexDigitsOfLeftAlignedBits) {
  const HexRow rows[] = {
      {{0x12, 0x10}, 16, "1210"},
      {{0xAB, 0xCD}, 12, "ABC"},                        // ends on a high nibble
      {{0xAB, 0xCD}, 14, "ABCC"},                       // 2-bit tail 11 -> 1100
      {{0xAB, 0xCF}, 13, "ABC8"},                       // set bits past the end are not shown
      {{0xFF}, 1, "8"},
      {{0x12, 0x10, 0x56, 0xE5, 0x98}, 37, "121056E598"},  // HE-AAC length: 37 bits
      {{0x0F, 0xA0}, 8, "0F"},                          // leading zero digit kept
      {{0xA5}, 12, "A5"},                               // count beyond the buffer is clamped
      {{0x12}, 0, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AudioSpecificConfigHex(row.bits, row.bitCount), row.expected)
        << "bit count " << row.bitCount;
  }
}

TEST(AacConfigString, BitLengthStopsAtTheLastField) {
  // AAC-LC 44.1 kHz stereo: 5 + 4 + 4 + 3 bits.
  EXPECT_EQ(AudioSpecificConfigBitLength(std::vector<uint8_t>{0x12, 0x10}), 16u);
  // Same core plus 0x2B7, AOT 5, SBR 1, index 3: 37 bits in 5 bytes.
  // 00010 0100 0010 000 01010110111 00101 1 0011 -> 12 10 56 E5 98
  EXPECT_EQ(AudioSpecificConfigBitLength(std::vector<uint8_t>{0x12, 0x10, 0x56, 0xE5, 0x98}),
            37u);
  // Trailing zero padding without a sync word is not part of the config.
  EXPECT_EQ(AudioSpecificConfigBitLength(std::vector<uint8_t>{0x12, 0x10, 0x00, 0x00}), 16u);
  // Truncated core config.
  EXPECT_EQ(AudioSpecificConfigBitLength(std::vector<uint8_t>{0x12}), std::nullopt);
}

// Every preset's published configuration, parsed back field by field.
class AacPresetConfigTest : public testing::TestWithParam<int> {};

TEST_P(AacPresetConfigTest, FieldsMatchThePreset) {
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(GetParam())];
  AacEncoder encoder;
  ASSERT_TRUE(OpenForPreset(encoder, preset, kOutputRawAccessUnits, nullptr));
  const std::string hex = encoder.ConfigString();
  std::printf("[ config ] preset %2d %-36s %s\n", GetParam(),
              std::string(preset.displayText).c_str(), hex.c_str());
  ASSERT_FALSE(hex.empty());
  ASSERT_LE(hex.size(), 31u);
  const auto bytes = HexToBytes(hex);
  ASSERT_TRUE(bytes.has_value()) << hex;
  BitCursor bits(*bytes, hex.size() * 4);

  const bool sbr = preset.codec == kCodecAacPlus;
  const bool ps = preset.channelMode == kChannelModeParametricStereo;
  const int coreRate = sbr ? preset.sampleRate / 2 : preset.sampleRate;
  // Backward-compatible signalling: the core is plain AAC-LC at the core rate.
  EXPECT_EQ(bits.Read(5), 2u) << "object type";
  EXPECT_EQ(bits.Read(4), static_cast<uint32_t>(SamplingIndex(coreRate))) << "sampling index";
  EXPECT_EQ(bits.Read(4), static_cast<uint32_t>(ps ? 1 : preset.channels)) << "channels";
  EXPECT_EQ(bits.Read(3), 0u) << "1024 frame, no core coder, no extension";
  if (sbr) {
    EXPECT_EQ(bits.Read(11), 0x2B7u) << "SBR sync extension";
    EXPECT_EQ(bits.Read(5), 5u) << "extension object type";
    EXPECT_EQ(bits.Read(1), 1u) << "SBR present";
    EXPECT_EQ(bits.Read(4), static_cast<uint32_t>(SamplingIndex(preset.sampleRate)))
        << "extension sampling index";
    if (ps) {
      EXPECT_EQ(bits.Read(11), 0x548u) << "PS sync extension";
      EXPECT_EQ(bits.Read(1), 1u) << "PS present";
    }
  }
  const size_t used = bits.Position();
  EXPECT_EQ(hex.size(), (used + 3) / 4) << "one digit per 4 bits, no padding digit";
  const auto pad = bits.Read(static_cast<unsigned>(hex.size() * 4 - used));
  EXPECT_EQ(pad, 0u) << "bits after the config";
}

INSTANTIATE_TEST_SUITE_P(AllPresets, AacPresetConfigTest, testing::Range(0, kPresetCount),
                         [](const auto& p) { return PresetName(p.param); });

// ---------------------------------------------------------------------------------------------
// Encoding every preset in both formats, decoded by FDK's own decoder

constexpr double kEncodeSeconds = 10.0;
constexpr double kLeftHz = 440.0;
constexpr double kRightHz = 1000.0;
constexpr double kOffToneHz = 700.0;     // between the tones, away from both
constexpr double kToneAmplitude = 0.25;  // each tone; the mono mix peaks at 0.5
constexpr size_t kAdtsHeaderBytes = test::kAdtsHeaderBytes;  // no CRC

// seconds of the preset's capture format as it arrives from the device: left carries
// kLeftHz, right kRightHz; a mono signal carries both tones mixed.
std::vector<uint8_t> TwoTonePcm(const EncoderPreset& preset, double seconds) {
  const std::vector<test::ChannelTones> channels =
      preset.channels == 1 ? std::vector<test::ChannelTones>{{kLeftHz, kRightHz}}
                           : std::vector<test::ChannelTones>{{kLeftHz}, {kRightHz}};
  return test::PcmBytes(test::TonePcm(preset.sampleRate, seconds, kToneAmplitude, channels));
}

class AacEncodePresetTest : public testing::TestWithParam<std::tuple<int, int>> {};

// Checks the ADTS header of one unit: sync word, no CRC, and a frame length field equal to the
// unit's size (one whole frame per unit).
void ExpectWholeAdtsFrame(const std::vector<uint8_t>& unit, size_t index) {
  ASSERT_GE(unit.size(), kAdtsHeaderBytes) << "unit " << index;
  EXPECT_TRUE(test::IsAdtsHeaderAt(unit, 0)) << "sync, layer 0, unit " << index;
  EXPECT_EQ(unit[1] & 0x01, 0x01) << "protection absent, unit " << index;
  EXPECT_EQ(test::AdtsFrameLengthAt(unit, 0), unit.size()) << "unit " << index;
}

TEST_P(AacEncodePresetTest, DecodesToTheTonesAtTheNominalBitrate) {
  const auto [presetIndex, format] = GetParam();
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(presetIndex)];
  const bool raw = format == kOutputRawAccessUnits;
  const bool sbr = preset.codec == kCodecAacPlus;

  UnitRecorder sink;
  AacEncoder encoder;
  ASSERT_TRUE(OpenForPreset(encoder, preset, format, &sink));
  size_t blockBytes = 0;
  ASSERT_TRUE(encoder.GetInputBlockSize(blockBytes));
  const size_t frameLength = sbr ? 2048 : 1024;
  const size_t sampleFrameBytes = static_cast<size_t>(preset.channels) * 2;
  EXPECT_EQ(blockBytes, frameLength * sampleFrameBytes);
  // The session refuses to stream a preset whose frame needs a larger capture block.
  EXPECT_LE(blockBytes, EncoderSession::kMaxInputBlockBytes);

  // Feed in pieces of one block, a sliver and several blocks plus a bit, so that the encoder
  // sees input that ends mid-frame as well as input holding many frames.
  const std::vector<uint8_t> pcm = TwoTonePcm(preset, kEncodeSeconds);
  const size_t pieces[] = {blockBytes, 333 * sampleFrameBytes,
                           3 * blockBytes + 17 * sampleFrameBytes};
  size_t offset = 0;
  for (size_t i = 0; offset < pcm.size(); ++i) {
    const size_t n = std::min(pieces[i % std::size(pieces)], pcm.size() - offset);
    ASSERT_TRUE(encoder.Encode(std::span<const uint8_t>(pcm).subspan(offset, n)))
        << "at byte " << offset;
    offset += n;
  }

  // One unit per whole frame of input, each handed over before Encode returned (nothing is
  // flushed at the end; the look-ahead shows as leading silence inside the units).
  const size_t units = sink.units.size();
  ASSERT_EQ(units, pcm.size() / blockBytes);

  // Bitrate over the audio the units represent (each unit is one frame of frameLength
  // samples at the input rate). ADTS headers are counted: they are on the wire, and FDK
  // budgets its constant bitrate including the transport header.
  size_t payloadBytes = 0;
  for (size_t i = 0; i < units; ++i) {
    if (!raw) {
      ExpectWholeAdtsFrame(sink.units[i], i);
      payloadBytes += sink.units[i].size() - kAdtsHeaderBytes;
    } else {
      payloadBytes += sink.units[i].size();
    }
  }
  const double seconds = static_cast<double>(units * frameLength) / preset.sampleRate;
  const double bitrate = static_cast<double>(sink.TotalBytes()) * 8 / seconds;
  const double payloadBitrate = static_cast<double>(payloadBytes) * 8 / seconds;
  std::printf("[ bitrate] preset %2d %-4s nominal %6d measured %8.0f payload %8.0f (%+.2f %%)\n",
              presetIndex, raw ? "raw" : "adts", preset.bitrate, bitrate, payloadBitrate,
              100.0 * (bitrate - preset.bitrate) / preset.bitrate);
  RecordProperty("measured_bitrate", std::to_string(static_cast<int>(bitrate)));
  EXPECT_NEAR(bitrate, preset.bitrate, 0.10 * preset.bitrate);

  // Decode with FDK's own decoder: raw units need the published configuration.
  FdkDecoder decoder;
  if (raw) {
    const auto asc = HexToBytes(encoder.ConfigString());
    ASSERT_TRUE(asc.has_value());
    ASSERT_TRUE(decoder.OpenRaw(*asc));
  } else {
    EXPECT_STREQ(encoder.ConfigString(), "");
    ASSERT_TRUE(decoder.OpenAdts());
  }
  std::vector<int16_t> decoded;
  for (size_t i = 0; i < units; ++i) {
    ASSERT_TRUE(decoder.Decode(sink.units[i], decoded)) << "unit " << i;
  }
  const CStreamInfo& info = decoder.Info();
  const bool ps = preset.channelMode == kChannelModeParametricStereo;
  EXPECT_EQ(decoder.Frames(), static_cast<int>(units));
  EXPECT_EQ(info.sampleRate, preset.sampleRate);
  EXPECT_EQ(info.frameSize, static_cast<int>(frameLength));
  // The coded core: one channel for mono and for parametric stereo, two for stereo.
  EXPECT_EQ(info.aacNumChannels, ps ? 1 : preset.channels);
  const int outChannels = info.numChannels;
  std::printf("[ decode ] %d Hz, core %d ch, output %d ch\n", info.sampleRate,
              info.aacNumChannels, outChannels);
  if (ps || preset.channels == 2) {
    ASSERT_EQ(outChannels, 2);
  } else if (outChannels != 1) {
    // FDK's decoder renders mono HE-AAC as two channels (it stays ready for parametric
    // stereo); with no stereo parameters in the stream both must carry the same signal.
    ASSERT_EQ(outChannels, 2);
    ASSERT_TRUE(sbr);
    for (size_t i = 0; i + 1 < decoded.size(); i += 2) {
      ASSERT_EQ(decoded[i], decoded[i + 1]) << "sample frame " << i / 2;
    }
  }

  // Tone levels over the steady part: skip the first second (encoder and decoder delay,
  // SBR start-up) and measure one whole second after that.
  const size_t first = static_cast<size_t>(preset.sampleRate);
  const size_t count = static_cast<size_t>(preset.sampleRate);
  ASSERT_GE(decoded.size() / static_cast<size_t>(outChannels), first + count);
  auto level = [&](int channel, double hz) {
    return test::MeasureToneInBlock(decoded, outChannels, channel, first, count, hz, preset.sampleRate).amplitude;
  };
  auto db = [](double ratio) { return 20 * std::log10(ratio); };
  // Each tone comes back at its own level, parametric stereo included (its parameters put a
  // hard-panned tone back on its side at full level).
  constexpr double expectedDb = 0.0;
  constexpr double toleranceDb = 1.0;
  const bool stereoSource = preset.channels == 2;
  for (int channel = 0; channel < outChannels; ++channel) {
    const double off = level(channel, kOffToneHz);
    const double left = level(channel, kLeftHz);
    const double right = level(channel, kRightHz);
    std::printf("[ tones  ] ch %d: 440 Hz %.4f  1000 Hz %.4f  700 Hz %.6f\n", channel, left,
                right, off);
    if (!stereoSource) {
      EXPECT_NEAR(db(left / kToneAmplitude), expectedDb, toleranceDb) << "440 Hz level";
      EXPECT_NEAR(db(right / kToneAmplitude), expectedDb, toleranceDb) << "1000 Hz level";
      EXPECT_GT(db(left / off), 30.0);
      EXPECT_GT(db(right / off), 30.0);
    } else {
      const double wanted = channel == 0 ? left : right;
      const double other = channel == 0 ? right : left;
      EXPECT_NEAR(db(wanted / kToneAmplitude), expectedDb, toleranceDb) << "channel " << channel;
      EXPECT_GT(db(wanted / off), 30.0) << "channel " << channel;
      EXPECT_GT(db(wanted / other), 20.0) << "separation, channel " << channel;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllPresets, AacEncodePresetTest,
    testing::Combine(testing::Range(0, kPresetCount),
                     testing::Values(kOutputAdts, kOutputRawAccessUnits)),
    [](const auto& p) {
      return PresetName(std::get<0>(p.param)) +
             (std::get<1>(p.param) == kOutputRawAccessUnits ? "_Raw" : "_Adts");
    });

// ---------------------------------------------------------------------------------------------
// Input chunking and tuning

// Encodes pcm handing Encode pieces of the given sample-frame counts in turn; returns the units.
std::vector<std::vector<uint8_t>> EncodeInPieces(const EncoderPreset& preset, int format,
                                                 int tuning, const std::vector<uint8_t>& pcm,
                                                 std::span<const size_t> pieceFrames) {
  UnitRecorder sink;
  AacEncoder encoder;
  EXPECT_TRUE(OpenForPreset(encoder, preset, format, &sink));
  EXPECT_TRUE(encoder.SetTuningMode(tuning));
  const size_t sampleFrameBytes = static_cast<size_t>(preset.channels) * 2;
  size_t offset = 0;
  for (size_t i = 0; offset < pcm.size(); ++i) {
    const size_t n =
        std::min(pieceFrames[i % pieceFrames.size()] * sampleFrameBytes, pcm.size() - offset);
    if (!encoder.Encode(std::span<const uint8_t>(pcm).subspan(offset, n))) {
      ADD_FAILURE() << "Encode failed at byte " << offset;
      break;
    }
    offset += n;
  }
  return std::move(sink.units);
}

class AacChunkingTest : public testing::TestWithParam<int> {};

// The stream must not depend on how capture happens to slice the PCM: tiny and odd pieces give
// the same bytes as whole frames. (FDK's parametric stereo encoder corrupts its own memory
// when handed part of a frame; this catches any path that would let that happen.)
TEST_P(AacChunkingTest, PieceSizesDoNotChangeTheStream) {
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(GetParam())];
  const std::vector<uint8_t> pcm = TwoTonePcm(preset, 2.0);
  const size_t frame = preset.codec == kCodecAacPlus ? 2048 : 1024;
  const size_t wholeFrames[] = {frame};
  const size_t oddPieces[] = {1, 7, 333, frame - 1, 2 * frame + 5};
  const auto reference =
      EncodeInPieces(preset, kOutputRawAccessUnits, kTuningBest, pcm, wholeFrames);
  const auto pieces = EncodeInPieces(preset, kOutputRawAccessUnits, kTuningBest, pcm, oddPieces);
  ASSERT_EQ(reference.size(), pcm.size() / (frame * preset.channels * 2));
  ASSERT_EQ(pieces.size(), reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    ASSERT_EQ(pieces[i], reference[i]) << "unit " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(OneOfEachKind, AacChunkingTest, testing::Values(0, 11, 12, 22, 23),
                         [](const auto& p) { return PresetName(p.param); });

TEST(AacTuning, BestQualityModeChangesTheCodedBitsNotTheRate) {
  const EncoderPreset& preset = kEncoderPresets[11];
  const std::vector<uint8_t> pcm = TwoTonePcm(preset, 2.0);
  const size_t wholeFrames[] = {1024};
  const auto fast = EncodeInPieces(preset, kOutputRawAccessUnits, 0, pcm, wholeFrames);
  const auto best = EncodeInPieces(preset, kOutputRawAccessUnits, kTuningBest, pcm, wholeFrames);
  ASSERT_EQ(fast.size(), best.size());
  size_t fastBytes = 0;
  size_t bestBytes = 0;
  size_t differing = 0;
  for (size_t i = 0; i < fast.size(); ++i) {
    fastBytes += fast[i].size();
    bestBytes += best[i].size();
    differing += fast[i] != best[i] ? 1 : 0;
  }
  EXPECT_GT(differing, 0u) << "the tuning mode never reached the encoder";
  EXPECT_NEAR(static_cast<double>(bestBytes), static_cast<double>(fastBytes), 0.01 * fastBytes);
}

// ---------------------------------------------------------------------------------------------
// Failures and call order

struct ConfigureRow {
  const char* what;
  int createRate;
  int createChannels;
  EncoderConfig config;
};

EncoderConfig Config(int32_t rate, int32_t mode, int32_t codec, int32_t bitrate,
                     int32_t reserved4 = 0) {
  EncoderConfig config;
  config.sampleRate = rate;
  config.channelMode = mode;
  config.codec = codec;
  config.bitrate = bitrate;
  config.reserved4 = reserved4;
  return config;
}

TEST(AacConfigure, RefusesWhatTheEncoderCannotDo) {
  const ConfigureRow rows[] = {
      {"AAC with parametric stereo", 44100, 2, Config(44100, 4, kCodecAac, 64000)},
      {"reserved word 4 set", 44100, 2, Config(44100, 2, kCodecAac, 64000, 1)},
      {"reserved word 4 set, HE-AAC", 44100, 1, Config(44100, 1, kCodecAacPlus, 32000, -1)},
      {"rate differs from the input", 44100, 2, Config(48000, 2, kCodecAac, 64000)},
      {"unknown codec", 44100, 2, Config(44100, 2, 3, 64000)},
      {"unknown channel mode", 44100, 2, Config(44100, 3, kCodecAac, 64000)},
      {"parametric stereo from mono input", 44100, 1, Config(44100, 4, kCodecAacPlus, 24000)},
      {"stereo mode on mono input", 44100, 1, Config(44100, 2, kCodecAac, 64000)},
      {"mono mode on stereo input", 44100, 2, Config(44100, 1, kCodecAac, 64000)},
      {"no bitrate", 44100, 2, Config(44100, 2, kCodecAac, 0)},
      {"SBR at a rate FDK cannot split", 8000, 1, Config(8000, 1, kCodecAacPlus, 8000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UnitRecorder sink;
    AacEncoder encoder;
    encoder.SetUnitHandler(sink.Handler());
    ASSERT_TRUE(encoder.Create(row.createRate, row.createChannels, 16));
    EXPECT_FALSE(encoder.Configure(row.config));
    // An unconfigured encoder does nothing.
    size_t bytes = 0;
    EXPECT_FALSE(encoder.GetInputBlockSize(bytes));
    const std::vector<uint8_t> pcm(8192, 0);
    EXPECT_FALSE(encoder.Encode(pcm));
    EXPECT_TRUE(sink.units.empty());
    ASSERT_TRUE(encoder.SetOutputFormat(kOutputRawAccessUnits));
    EXPECT_STREQ(encoder.ConfigString(), "");
  }
}

TEST(AacConfigure, AFailedConfigureCanBeFollowedByAGoodOne) {
  const EncoderPreset& preset = kEncoderPresets[11];
  AacEncoder encoder;
  ASSERT_TRUE(encoder.Create(preset.sampleRate, preset.channels, 16));
  ASSERT_TRUE(encoder.SetOutputFormat(kOutputRawAccessUnits));  // before Configure: kept
  ASSERT_FALSE(encoder.Configure(Config(44100, 4, kCodecAac, 64000)));
  ASSERT_TRUE(encoder.Configure(ConfigOf(preset)));
  EXPECT_STREQ(encoder.ConfigString(), "1210");
  size_t bytes = 0;
  ASSERT_TRUE(encoder.GetInputBlockSize(bytes));
  EXPECT_EQ(bytes, 1024u * 2 * 2);
}

struct CreateRow {
  const char* what;
  int rate;
  int channels;
  int bits;
};

TEST(AacCreate, AFailedCreateLeavesNothingUsable) {
  const CreateRow rows[] = {
      {"unsupported rate", 22000, 2, 16},
      {"no channels", 44100, 0, 16},
      {"more channels than a preset uses", 44100, 3, 16},
      {"24-bit samples", 44100, 2, 24},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UnitRecorder sink;
    AacEncoder encoder;
    encoder.SetUnitHandler(sink.Handler());
    EXPECT_FALSE(encoder.Create(row.rate, row.channels, row.bits));
    EXPECT_FALSE(encoder.Configure(Config(44100, 2, kCodecAac, 64000)));
    EXPECT_FALSE(encoder.SetOutputFormat(kOutputRawAccessUnits));
    EXPECT_FALSE(encoder.SetTuningMode(kTuningBest));
    size_t bytes = 0;
    EXPECT_FALSE(encoder.GetInputBlockSize(bytes));
    const std::vector<uint8_t> pcm(8192, 0);
    EXPECT_FALSE(encoder.Encode(pcm));
    EXPECT_STREQ(encoder.ConfigString(), "");
    EXPECT_TRUE(sink.units.empty());
  }
  // A good Create after a failed one gives a working encoder.
  AacEncoder encoder;
  ASSERT_FALSE(encoder.Create(22000, 2, 16));
  EXPECT_TRUE(OpenForPreset(encoder, kEncoderPresets[11], kOutputAdts, nullptr));
}

TEST(AacCallOrder, NothingWorksBeforeCreate) {
  AacEncoder encoder;
  EXPECT_FALSE(encoder.Configure(ConfigOf(kEncoderPresets[11])));
  EXPECT_FALSE(encoder.SetOutputFormat(kOutputAdts));
  EXPECT_FALSE(encoder.SetTuningMode(kTuningBest));
  size_t bytes = 0;
  EXPECT_FALSE(encoder.GetInputBlockSize(bytes));
  const std::vector<uint8_t> pcm(4096, 0);
  EXPECT_FALSE(encoder.Encode(pcm));
}

TEST(AacCallOrder, OutOfRangeFormatAndTuningAreRefused) {
  AacEncoder encoder;
  ASSERT_TRUE(OpenForPreset(encoder, kEncoderPresets[11], kOutputRawAccessUnits, nullptr));
  for (const int format : {-1, 1, 2, 3, 5}) EXPECT_FALSE(encoder.SetOutputFormat(format));
  for (const int mode : {-1, 3}) EXPECT_FALSE(encoder.SetTuningMode(mode));
  // The refused calls changed nothing.
  EXPECT_STREQ(encoder.ConfigString(), "1210");
  const std::vector<uint8_t> pcm(4096, 0);
  EXPECT_TRUE(encoder.Encode(pcm));
}

// ---------------------------------------------------------------------------------------------
// Encode and the unit handler

TEST(AacEncode, RefusesPartOfASampleFrame) {
  UnitRecorder sink;
  AacEncoder encoder;
  ASSERT_TRUE(OpenForPreset(encoder, kEncoderPresets[11], kOutputAdts, &sink));
  const std::vector<uint8_t> pcm(4096 + 2, 0);  // half of a stereo sample frame at the end
  EXPECT_FALSE(encoder.Encode(pcm));
  EXPECT_TRUE(sink.units.empty());
}

struct HandlerRow {
  const char* what;
  bool accept;
};

TEST(AacEncode, HandlerAnswers) {
  const EncoderPreset& preset = kEncoderPresets[20];  // HE-AAC stereo
  const std::vector<uint8_t> pcm = TwoTonePcm(preset, 1.0);
  const size_t frames = pcm.size() / (2048 * 2 * 2);
  const HandlerRow rows[] = {
      {"every unit taken", true},
      {"the consumer can take no more", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UnitRecorder sink(row.accept);
    AacEncoder encoder;
    ASSERT_TRUE(OpenForPreset(encoder, preset, kOutputAdts, &sink));
    EXPECT_EQ(encoder.Encode(pcm), row.accept);  // one call holding many frames
    // A refusal stops at the first unit; otherwise every frame's unit arrived.
    EXPECT_EQ(sink.units.size(), row.accept ? frames : 1u);
  }
}

TEST(AacEncode, WithoutAHandlerInputIsConsumedAndLaterUnitsReachANewOne) {
  const EncoderPreset& preset = kEncoderPresets[11];
  const std::vector<uint8_t> pcm = TwoTonePcm(preset, 2.0);
  const size_t block = 1024 * 2 * 2;
  const size_t half = (pcm.size() / block / 2) * block;
  AacEncoder encoder;
  ASSERT_TRUE(OpenForPreset(encoder, preset, kOutputAdts, nullptr));
  EXPECT_TRUE(encoder.Encode(std::span<const uint8_t>(pcm).first(half)));

  // A consumer attached between buffers; the stream continues where it was.
  UnitRecorder sink;
  encoder.SetUnitHandler(sink.Handler());
  ASSERT_TRUE(encoder.Encode(std::span<const uint8_t>(pcm).subspan(half)));
  EXPECT_EQ(sink.units.size(), (pcm.size() - half) / block);

  // Those units are the second half of the same stream a sink would have seen throughout.
  UnitRecorder whole;
  AacEncoder reference;
  ASSERT_TRUE(OpenForPreset(reference, preset, kOutputAdts, &whole));
  ASSERT_TRUE(reference.Encode(pcm));
  ASSERT_EQ(whole.units.size(), half / block + sink.units.size());
  for (size_t i = 0; i < sink.units.size(); ++i) {
    ASSERT_EQ(sink.units[i], whole.units[half / block + i]) << "unit " << i;
  }
}

}  // namespace
}  // namespace qv
