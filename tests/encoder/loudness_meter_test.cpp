#include "encoder/loudness_meter.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "tone.h"

namespace qv {
namespace {

using test::ChannelTones;

// What an R128 meter may be off by on a steady tone, in LU.
constexpr double kLoudnessTolerance = 0.1;
// ... and on the loudness range, in LU.
constexpr double kRangeTolerance = 1.0;
// ... and on true peak, above or below the signal's own crest, in dB.
constexpr double kTruePeakOver = 0.2;
constexpr double kTruePeakUnder = 0.4;
// Frames per Add: a capture block of AAC-LC (one unit's PCM).
constexpr size_t kBlockFrames = 1024;

// How the tone sits in the channels.
enum class Feed { Stereo, LeftOnly, Mono };

int Channels(Feed feed) { return feed == Feed::Mono ? 1 : 2; }

struct Segment {
  double seconds;
  double dbfs;  // the 1 kHz sine's peak
};

// The segments one after another as a 1 kHz sine (whole cycles per segment, so no step in phase).
std::vector<int16_t> ToneSegments(int rate, Feed feed, const std::vector<Segment>& segments) {
  std::vector<ChannelTones> channels;
  if (feed == Feed::Mono) channels = {{1000}};
  if (feed == Feed::Stereo) channels = {{1000}, {1000}};
  if (feed == Feed::LeftOnly) channels = {{1000}, {}};
  std::vector<int16_t> pcm;
  for (const Segment& s : segments) {
    const std::vector<int16_t> part = test::TonePcm(rate, s.seconds, std::pow(10.0, s.dbfs / 20.0), channels);
    pcm.insert(pcm.end(), part.begin(), part.end());
  }
  return pcm;
}

std::unique_ptr<LoudnessMeter> MakeMeter(int rate, int channels, bool truePeak) {
  return LoudnessMeter::Create(PcmFormat{static_cast<uint32_t>(rate), static_cast<uint16_t>(channels), 16}, truePeak);
}

// Hands the PCM over as the capture does, a block at a time.
void AddInBlocks(LoudnessMeter& meter, const std::vector<int16_t>& pcm) {
  const std::vector<uint8_t> bytes = test::PcmBytes(pcm);
  const size_t blockBytes = kBlockFrames * meter.format().frameBytes();
  for (size_t at = 0; at < bytes.size(); at += blockBytes) {
    meter.Add({bytes.data() + at, std::min(blockBytes, bytes.size() - at)});
  }
}

std::string Text(const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("nullopt"); }

// The reference tones an R128 meter is checked with (1 kHz sines in level steps, for the
// loudness, the gates and the range), made here, with what the meter must read at the end.
struct ToneCase {
  const char* name;
  int rate;
  Feed feed;
  std::vector<Segment> segments;
  std::optional<double> integrated;
  double momentary;
  double shortTerm;
  std::optional<double> range;
};

TEST(LoudnessMeter, GeneratedReferenceTonesMeasureTheirLoudness) {
  const ToneCase cases[] = {
      {"1 kHz -23 dBFS stereo, 20 s", 48000, Feed::Stereo, {{20, -23}}, -23.0, -23.0, -23.0, {}},
      {"1 kHz -23 dBFS stereo at 44.1 kHz", 44100, Feed::Stereo, {{20, -23}}, -23.0, -23.0, -23.0, {}},
      {"1 kHz -33 dBFS stereo, 20 s", 48000, Feed::Stereo, {{20, -33}}, -33.0, -33.0, -33.0, {}},
      {"-36, -23, -36 dBFS for 10, 60, 10 s: the quiet parts fall below the relative gate", 48000, Feed::Stereo,
       {{10, -36}, {60, -23}, {10, -36}}, -23.0, -36.0, -36.0, {}},
      {"-72, -36, -23, -36, -72 dBFS for 10, 10, 60, 10, 10 s: both gates", 44100, Feed::Stereo,
       {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23.0, -72.0, -72.0, {}},
      {"-26, -20, -26 dBFS for 20, 20.1, 20 s: nothing gated, the energies average", 48000, Feed::Stereo,
       {{20, -26}, {20.1, -20}, {20, -26}}, -23.0, -26.0, -26.0, {}},
      // The blocks' mean energy is 10 log10((2 x 10^-3.6 + 10^-2.3) / 3) = -27.36 LUFS, so the
      // relative gate sits at -37.36 and the -36 dBFS thirds count.
      {"-36, -23, -36 dBFS for 20 s each: the quiet parts stay above the relative gate", 48000, Feed::Stereo,
       {{20, -36}, {20, -23}, {20, -36}}, -27.36, -36.0, -36.0, {}},
      // One channel carries half the power of the same tone in both: 10 log10(1/2) = -3.01 LU.
      {"1 kHz -23 dBFS in the left channel only", 48000, Feed::LeftOnly, {{20, -23}}, -26.01, -26.01, -26.01, {}},
      {"1 kHz -23 dBFS mono, heard from both loudspeakers", 44100, Feed::Mono, {{20, -23}}, -23.0, -23.0, -23.0, {}},
      // The momentary window holds the last 400 ms at -30 dBFS, the short-term one 2 s at -20 and
      // 1 s at -30: 10 log10((2 x 10^-2 + 10^-3) / 3) = -21.55 LUFS.
      {"-20 dBFS for 10 s, then -30 for 1 s: the windows' lengths", 48000, Feed::Stereo, {{10, -20}, {1, -30}}, {},
       -30.0, -21.55, {}},
      {"range: -20 then -30 dBFS, 20 s each", 48000, Feed::Stereo, {{20, -20}, {20, -30}}, {}, -30.0, -30.0, 10.0},
      {"range: -20 then -15 dBFS, 20 s each", 44100, Feed::Stereo, {{20, -20}, {20, -15}}, {}, -15.0, -15.0, 5.0},
      {"range: -40 then -20 dBFS, 20 s each", 48000, Feed::Stereo, {{20, -40}, {20, -20}}, {}, -20.0, -20.0, 20.0},
      {"range: -50, -35, -20, -35, -50 dBFS, 20 s each", 48000, Feed::Stereo,
       {{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}, {}, -50.0, -50.0, 15.0},
  };
  for (const ToneCase& c : cases) {
    for (const bool truePeak : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (truePeak ? ", true peak" : ", sample peak"));
      auto meter = MakeMeter(c.rate, Channels(c.feed), truePeak);
      ASSERT_NE(meter, nullptr);
      AddInBlocks(*meter, ToneSegments(c.rate, c.feed, c.segments));
      const LoudnessReading r = meter->Read();
      if (c.integrated) {
        ASSERT_TRUE(r.integratedLufs);
        EXPECT_NEAR(*r.integratedLufs, *c.integrated, kLoudnessTolerance);
      }
      ASSERT_TRUE(r.momentaryLufs);
      ASSERT_TRUE(r.shortTermLufs);
      EXPECT_NEAR(*r.momentaryLufs, c.momentary, kLoudnessTolerance);
      EXPECT_NEAR(*r.shortTermLufs, c.shortTerm, kLoudnessTolerance);
      if (c.range) {
        ASSERT_TRUE(r.rangeLu);
        EXPECT_NEAR(*r.rangeLu, *c.range, kRangeTolerance);
      }
      std::printf("  %-90s %s: I %s M %s S %s LRA %s\n", c.name, truePeak ? "tp" : "sp", Text(r.integratedLufs).c_str(),
                  Text(r.momentaryLufs).c_str(), Text(r.shortTermLufs).c_str(), Text(r.rangeLu).c_str());
    }
  }
}

// Figures appear once there is enough audio for their window and something louder than the
// gates; silence reads as nothing rather than minus infinity.
TEST(LoudnessMeter, FiguresExistOnlyWithEnoughAudioAboveSilence) {
  struct Row {
    const char* name;
    double seconds;
    std::optional<double> dbfs;  // nullopt: digital silence
    bool momentary, shortTerm, integrated, range, peak;
    double tolerance;  // LU, on the figures there are
  };
  // The -75 dBFS sine is six steps of 16-bit PCM high: the rounding's noise, which the
  // K-weighting lifts in the treble, adds about 0.25 LU.
  const Row rows[] = {
      {"300 ms of tone: no window is full yet", 0.3, -23.0, false, false, false, false, true, kLoudnessTolerance},
      {"1 s of tone: momentary and integrated, not yet short-term or range", 1.0, -23.0, true, false, true, false, true,
       kLoudnessTolerance},
      {"5 s of tone: everything", 5.0, -23.0, true, true, true, true, true, kLoudnessTolerance},
      {"5 s of -75 dBFS: windows read it, the absolute gate keeps it out", 5.0, -75.0, true, true, false, false, true,
       0.4},
      {"5 s of digital silence: nothing", 5.0, std::nullopt, false, false, false, false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const int rate : {44100, 48000}) {
      auto meter = MakeMeter(rate, 2, true);
      ASSERT_NE(meter, nullptr);
      const std::vector<int16_t> pcm =
          row.dbfs ? ToneSegments(rate, Feed::Stereo, {{row.seconds, *row.dbfs}})
                   : std::vector<int16_t>(static_cast<size_t>(row.seconds * rate) * 2, 0);
      AddInBlocks(*meter, pcm);
      const LoudnessReading r = meter->Read();
      EXPECT_EQ(r.momentaryLufs.has_value(), row.momentary) << Text(r.momentaryLufs);
      EXPECT_EQ(r.shortTermLufs.has_value(), row.shortTerm) << Text(r.shortTermLufs);
      EXPECT_EQ(r.integratedLufs.has_value(), row.integrated) << Text(r.integratedLufs);
      EXPECT_EQ(r.rangeLu.has_value(), row.range) << Text(r.rangeLu);
      for (const auto& peak : r.peakDb) EXPECT_EQ(peak.has_value(), row.peak) << Text(peak);
      // What is there reads the tone's level.
      for (const auto& lufs : {r.momentaryLufs, r.shortTermLufs, r.integratedLufs}) {
        if (lufs) {
          EXPECT_NEAR(*lufs, *row.dbfs, row.tolerance);
        }
      }
    }
  }
}

// A full-scale sine whose samples miss its crests: the sample peak reads what the samples hold,
// the true peak finds the crest between them. The tone fades in and out over 20 ms: switched
// on at full scale, its onset's overshoot would be a true peak of up to +1 dBTP of its own. The
// tone is in the right channel; the left carries silence and has no peak.
TEST(LoudnessMeter, TruePeakFindsTheCrestBetweenSamples) {
  struct Row {
    int rate;
    double hz;
    double phaseDeg;
  };
  const Row rows[] = {
      {48000, 12000, 45},   // a quarter of the rate: samples at +-0.707, -3.01 dBFS
      {44100, 11025, 45},   // the same at 44.1 kHz
      {48000, 8000, 0},     // a sixth: samples at +-0.866, -1.25 dBFS
      {48000, 6000, 22.5},  // an eighth: samples at +-0.924, -0.69 dBFS
      {44100, 997, 10},     // dense samples: the crests are nearly hit
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.hz << " Hz at " << row.rate << ", phase " << row.phaseDeg);
    const size_t frames = static_cast<size_t>(row.rate) * 2;
    const size_t fadeFrames = static_cast<size_t>(row.rate) / 50;
    std::vector<int16_t> pcm(frames * 2, 0);
    int peakSample = 0;
    for (size_t i = 0; i < frames; ++i) {
      const double phase =
          2 * std::numbers::pi * row.hz * static_cast<double>(i) / row.rate + row.phaseDeg * std::numbers::pi / 180;
      const double edge = static_cast<double>(std::min(i, frames - 1 - i)) / static_cast<double>(fadeFrames);
      const double gain = edge >= 1 ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge);
      pcm[2 * i + 1] = static_cast<int16_t>(std::lround(32767 * gain * std::sin(phase)));
      peakSample = std::max(peakSample, std::abs(static_cast<int>(pcm[2 * i + 1])));
    }
    const double samplePeakDb = 20 * std::log10(peakSample / 32768.0);
    auto sampleMeter = MakeMeter(row.rate, 2, false);
    auto trueMeter = MakeMeter(row.rate, 2, true);
    ASSERT_NE(sampleMeter, nullptr);
    ASSERT_NE(trueMeter, nullptr);
    AddInBlocks(*sampleMeter, pcm);
    AddInBlocks(*trueMeter, pcm);
    const LoudnessReading s = sampleMeter->Read();
    const LoudnessReading t = trueMeter->Read();
    EXPECT_FALSE(s.truePeak);
    EXPECT_TRUE(t.truePeak);
    EXPECT_FALSE(s.peakDb[0]);
    EXPECT_FALSE(t.peakDb[0]);
    ASSERT_TRUE(s.peakDb[1]);
    ASSERT_TRUE(t.peakDb[1]);
    EXPECT_NEAR(*s.peakDb[1], samplePeakDb, 0.001);
    EXPECT_GE(*t.peakDb[1], *s.peakDb[1] - 0.001);
    EXPECT_LE(*t.peakDb[1], kTruePeakOver);
    EXPECT_GE(*t.peakDb[1], -kTruePeakUnder);
    std::printf("  %6.0f Hz at %d, phase %4.1f: sample peak %+.2f dBFS, true peak %+.2f dBTP\n", row.hz, row.rate,
                row.phaseDeg, *s.peakDb[1], *t.peakDb[1]);
  }
}

TEST(LoudnessMeter, ResetStartsIntegratedRangeAndPeaksAgain) {
  auto meter = MakeMeter(48000, 2, true);
  ASSERT_NE(meter, nullptr);
  AddInBlocks(*meter, ToneSegments(48000, Feed::Stereo, {{20, -18}}));
  ASSERT_TRUE(meter->Read().integratedLufs);
  ASSERT_TRUE(meter->Reset());
  const LoudnessReading fresh = meter->Read();
  EXPECT_FALSE(fresh.momentaryLufs);
  EXPECT_FALSE(fresh.integratedLufs);
  EXPECT_FALSE(fresh.rangeLu);
  EXPECT_FALSE(fresh.peakDb[0]);
  // Without the reset the two parts would average to about -20.4 LUFS, with a range of 10 LU.
  AddInBlocks(*meter, ToneSegments(48000, Feed::Stereo, {{20, -28}}));
  const LoudnessReading r = meter->Read();
  ASSERT_TRUE(r.integratedLufs);
  ASSERT_TRUE(r.rangeLu);
  ASSERT_TRUE(r.peakDb[0]);
  EXPECT_NEAR(*r.integratedLufs, -28.0, kLoudnessTolerance);
  EXPECT_NEAR(*r.rangeLu, 0.0, kRangeTolerance);
  EXPECT_NEAR(*r.peakDb[0], -28.0, kTruePeakUnder);
}

// The readings do not depend on how the capture cuts the audio into blocks, nor on where a
// block lies in memory (an odd address goes through the meter's own copy).
TEST(LoudnessMeter, BlockSizeAndAddressChangeNothing) {
  std::mt19937 random(7);
  const int rate = 44100;
  std::vector<int16_t> pcm = ToneSegments(rate, Feed::Stereo, {{4, -30}, {4, -18}, {4, -40}});
  for (int16_t& s : pcm) s = static_cast<int16_t>(s + static_cast<int>(random() % 201) - 100);
  const std::vector<uint8_t> bytes = test::PcmBytes(pcm);

  auto whole = MakeMeter(rate, 2, true);
  ASSERT_NE(whole, nullptr);
  whole->Add(bytes);
  const LoudnessReading expected = whole->Read();
  ASSERT_TRUE(expected.integratedLufs);

  struct Way {
    const char* name;
    size_t frames;
    bool oddAddress;
  };
  const Way ways[] = {{"one frame at a time", 1, false},
                      {"997 frames", 997, false},
                      {"HE-AAC blocks", 2048, false},
                      {"longer than the meter's copy", 10000, true},
                      {"capture blocks at an odd address", 1024, true}};
  std::vector<uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    auto meter = MakeMeter(rate, 2, true);
    ASSERT_NE(meter, nullptr);
    const uint8_t* base = way.oddAddress ? shifted.data() + 1 : bytes.data();
    const size_t blockBytes = way.frames * 4;
    for (size_t at = 0; at < bytes.size(); at += blockBytes) {
      meter->Add({base + at, std::min(blockBytes, bytes.size() - at)});
    }
    const LoudnessReading r = meter->Read();
    EXPECT_EQ(r.momentaryLufs, expected.momentaryLufs);
    EXPECT_EQ(r.shortTermLufs, expected.shortTermLufs);
    EXPECT_EQ(r.integratedLufs, expected.integratedLufs);
    EXPECT_EQ(r.rangeLu, expected.rangeLu);
    EXPECT_EQ(r.peakDb, expected.peakDb);
  }
}

// A clipping watch judges each block by its own peak: the last Add's peaks are that block's
// alone, however the meter had to cut it up for the library (a block longer than its copy, at an
// odd address), while the peaks since the start keep the loudest block. The true peak's
// oversampling filter carries the end of one block into the start of the next, so the quiet
// block judged is the second one after the loud.
TEST(LoudnessMeter, LastAddPeakIsThatBlocksAlone) {
  const int rate = 48000;
  const std::vector<uint8_t> loud = test::PcmBytes(ToneSegments(rate, Feed::Stereo, {{1, -6}}));
  const std::vector<uint8_t> quiet = test::PcmBytes(ToneSegments(rate, Feed::Stereo, {{1, -30}}));
  std::vector<uint8_t> shifted(quiet.size() + 1);
  std::memcpy(shifted.data() + 1, quiet.data(), quiet.size());
  for (const bool truePeak : {false, true}) {
    for (const bool oddAddress : {false, true}) {
      SCOPED_TRACE(testing::Message() << (truePeak ? "true peak" : "sample peak") << (oddAddress ? ", odd address" : ""));
      auto meter = MakeMeter(rate, 2, truePeak);
      ASSERT_NE(meter, nullptr);
      meter->Add(loud);
      meter->Add(quiet);
      meter->Add({oddAddress ? shifted.data() + 1 : quiet.data(), quiet.size()});
      const LoudnessReading r = meter->Read();
      for (size_t c = 0; c < 2; ++c) {
        ASSERT_TRUE(r.lastAddPeakDb[c]);
        ASSERT_TRUE(r.peakDb[c]);
        EXPECT_NEAR(*r.lastAddPeakDb[c], -30.0, 0.1);
        EXPECT_NEAR(*r.peakDb[c], -6.0, 0.1);
      }
      EXPECT_EQ(r.steps, 30u);
      meter->Add({});
      EXPECT_FALSE(meter->Read().lastAddPeakDb[0]);
    }
  }
}

// A stream runs for days: the meter's memory must not grow with the audio it has measured.
TEST(LoudnessMeter, MemoryStaysFlatOverALongStream) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
  auto meter = MakeMeter(48000, 2, false);
  ASSERT_NE(meter, nullptr);
  const std::vector<uint8_t> block = test::PcmBytes(ToneSegments(48000, Feed::Stereo, {{1, -23}}));
  meter->Add(block);
  const size_t before = mallinfo2().uordblks;
  // 10 minutes: 6000 gating blocks and 600 short-term blocks that a list would keep.
  for (int i = 0; i < 600; ++i) meter->Add(block);
  const size_t after = mallinfo2().uordblks;
  EXPECT_EQ(after, before);
  ASSERT_TRUE(meter->Read().integratedLufs);
  EXPECT_NEAR(*meter->Read().integratedLufs, -23.0, kLoudnessTolerance);
}

TEST(LoudnessMeter, CreateRefusesFormatsItCannotMeasure) {
  struct Row {
    PcmFormat format;
    bool made;
  };
  const Row rows[] = {
      {{48000, 2, 16}, true}, {{44100, 1, 16}, true}, {{8000, 2, 16}, true},
      {{48000, 0, 16}, false}, {{48000, 3, 16}, false}, {{48000, 2, 24}, false},
      {{0, 2, 16}, false},    {{10, 2, 16}, false},
  };
  for (const Row& row : rows) {
    for (const bool truePeak : {false, true}) {
      EXPECT_EQ(LoudnessMeter::Create(row.format, truePeak) != nullptr, row.made)
          << row.format.sampleRate << " Hz, " << row.format.channels << " ch, " << row.format.bitsPerSample << " bit";
    }
  }
}

// ffmpeg's ebur128 filter on the same PCM: a second, independent implementation.
struct FfmpegFigures {
  std::optional<double> integrated;
  std::optional<double> range;
  std::optional<double> peak;  // dBTP, the loudest channel
};

// The number after `label` in the text following the filter's "Summary:".
std::optional<double> SummaryValue(const std::string& log, const std::string& label) {
  const size_t summary = log.rfind("Summary:");
  if (summary == std::string::npos) return std::nullopt;
  const size_t at = log.find(label, summary);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const char* start = log.c_str() + at + label.size();
  const double v = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return v;
}

FfmpegFigures MeasureWithFfmpeg(const test::TempDir& dir, const std::vector<int16_t>& pcm, int rate, int channels) {
  const auto raw = dir / "signal.raw";
  {
    const std::vector<uint8_t> bytes = test::PcmBytes(pcm);
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    if (f == nullptr) return {};
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const std::string filter = std::string("ebur128=peak=true") + (channels == 1 ? ":dualmono=true" : "");
  const auto code = test::RunToEnd({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-f", "s16le", "-ar",
                                    std::to_string(rate), "-ac", std::to_string(channels), "-i", raw.string(), "-af",
                                    filter, "-f", "null", "-"},
                                   dir / "ffmpeg.out", dir / "ffmpeg.err", 60000);
  if (!code || *code != 0) return {};
  const std::string log = test::ReadTextFile(dir / "ffmpeg.err");
  return {SummaryValue(log, "I:"), SummaryValue(log, "LRA:"), SummaryValue(log, "Peak:")};
}

// A few tones whose mix changes level every few seconds.
std::vector<int16_t> ToneMix(int rate, int channels, double seconds) {
  std::vector<int16_t> pcm;
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double gains[] = {1.0, 0.25, 0.6, 0.05, 0.8};
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double g = gains[static_cast<size_t>(t / 5) % std::size(gains)];
    const double w = 2 * std::numbers::pi * t;
    const double left = g * (0.30 * std::sin(w * 100) + 0.15 * std::sin(w * 1000) + 0.08 * std::sin(w * 6000));
    const double right = g * (0.25 * std::sin(w * 440) + 0.12 * std::sin(w * 3000) + 0.05 * std::sin(w * 12000));
    pcm.push_back(static_cast<int16_t>(std::lround(32767 * left)));
    if (channels == 2) pcm.push_back(static_cast<int16_t>(std::lround(32767 * right)));
  }
  return pcm;
}

// Noise falling off towards the treble (a one-pole low-pass of white noise, each channel its
// own), its level swelling and fading slowly as programme does.
std::vector<int16_t> ShapedNoise(int rate, int channels, double seconds, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int16_t> pcm;
  const size_t frames = static_cast<size_t>(seconds * rate);
  double state[2] = {0, 0};
  const double pole = std::exp(-2 * std::numbers::pi * 800.0 / rate);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 0.07 * t);
    for (int c = 0; c < channels; ++c) {
      const double white = static_cast<double>(random()) / 4294967295.0 * 2 - 1;
      state[c] = pole * state[c] + (1 - pole) * white;
      const double v = std::clamp(envelope * 2.0 * state[c] * (c == 0 ? 1.0 : 0.7), -1.0, 1.0);
      pcm.push_back(static_cast<int16_t>(std::lround(32767 * v)));
    }
  }
  return pcm;
}

TEST(LoudnessMeter, AgreesWithFfmpeg) {
  if (test::FindOnPath("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  struct Signal {
    const char* name;
    int rate;
    int channels;
    std::vector<int16_t> pcm;
  };
  const Signal signals[] = {
      {"tone mix, 48 kHz stereo", 48000, 2, ToneMix(48000, 2, 30)},
      {"shaped noise, 44.1 kHz stereo", 44100, 2, ShapedNoise(44100, 2, 30, 1)},
      {"shaped noise, 44.1 kHz mono", 44100, 1, ShapedNoise(44100, 1, 30, 2)},
  };
  const test::TempDir dir("qv-loudness");
  ASSERT_TRUE(dir.ok());
  for (const Signal& s : signals) {
    SCOPED_TRACE(s.name);
    auto meter = MakeMeter(s.rate, s.channels, true);
    ASSERT_NE(meter, nullptr);
    AddInBlocks(*meter, s.pcm);
    const LoudnessReading ours = meter->Read();
    const FfmpegFigures theirs = MeasureWithFfmpeg(dir, s.pcm, s.rate, s.channels);
    ASSERT_TRUE(theirs.integrated) << test::ReadTextFile(dir / "ffmpeg.err");
    ASSERT_TRUE(ours.integratedLufs);
    // ffmpeg prints one decimal: 0.05 of the 0.2 LU is its rounding.
    EXPECT_NEAR(*ours.integratedLufs, *theirs.integrated, 0.2);
    ASSERT_TRUE(theirs.range);
    ASSERT_TRUE(ours.rangeLu);
    EXPECT_NEAR(*ours.rangeLu, *theirs.range, kRangeTolerance);
    ASSERT_TRUE(theirs.peak);
    double loudest = -HUGE_VAL;
    for (int c = 0; c < s.channels; ++c) {
      ASSERT_TRUE(ours.peakDb[static_cast<size_t>(c)]);
      loudest = std::max(loudest, *ours.peakDb[static_cast<size_t>(c)]);
    }
    EXPECT_NEAR(loudest, *theirs.peak, 0.5);
    std::printf("  %-32s ours I %.2f LUFS LRA %.2f LU TP %+.2f dBTP | ffmpeg I %.1f LRA %.1f TP %+.1f\n", s.name,
                *ours.integratedLufs, *ours.rangeLu, loudest, *theirs.integrated, *theirs.range, *theirs.peak);
  }
}

}  // namespace
}  // namespace qv
