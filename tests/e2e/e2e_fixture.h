// Shared set-up of the end-to-end tests: a private sound server whose ALSA PCM "qvtest"
// returns a known tone, the built headless front end started as a child process, and the
// checks of what a listener received (ffprobe's stream description, the tone found by a
// Goertzel filter in ffmpeg's decode).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "sound_server.h"

namespace qv::test {

// The input every stream carries: a steady sine at half of full scale, 1 kHz in the left (or
// only) channel and 2.5 kHz in the right one, so a decoded stream shows whether the channels
// stayed apart. Both sit on a Goertzel bin of a 100-ms block at every preset rate.
inline constexpr double kToneHz = 1000.0;
inline constexpr double kRightToneHz = 2500.0;
inline constexpr double kToneAmplitude = 0.5;
// Long enough for the longest test; past its end the file PCM repeats stale data.
inline constexpr int kToneSeconds = 100;

inline constexpr const char* kPasswordVariable = "QUORVALET_PASSWORD";
inline constexpr const char* kRetryText = "Retrying: HTTP over TCP connection failed.";
inline constexpr const char* kConnectingText = "Connecting to remote server...";

// What ffprobe says about the first stream of a file.
struct ProbedStream {
  std::map<std::string, std::string> fields;  // codec_name, profile, sample_rate, channels, ...
  std::string Field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "<absent>" : it->second;
  }
};

// The fixed header of the first ADTS frame that is followed by another one where its length
// says (a listener may join in the middle of a frame).
struct AdtsHeader {
  int objectType = 0;  // 2 = AAC LC (HE-AAC is signalled implicitly: LC at half the rate)
  int sampleRate = 0;
  int channelConfig = 0;
  size_t frames = 0;   // whole frames in a row from there
};

inline AdtsHeader FirstAdtsHeader(const std::vector<unsigned char>& data) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  auto frameAt = [&data](size_t at) -> size_t {
    if (at + 7 > data.size() || data[at] != 0xFF || (data[at + 1] & 0xF6) != 0xF0) return 0;
    return (static_cast<size_t>(data[at + 3] & 0x03) << 11) | (static_cast<size_t>(data[at + 4]) << 3) |
           (data[at + 5] >> 5);
  };
  AdtsHeader header;
  for (size_t at = 0; at + 7 <= data.size(); ++at) {
    const size_t length = frameAt(at);
    if (length < 7 || frameAt(at + length) == 0) continue;
    header.objectType = ((data[at + 2] >> 6) & 0x03) + 1;
    const int rateIndex = (data[at + 2] >> 2) & 0x0F;
    header.sampleRate = rateIndex < 13 ? kRates[rateIndex] : 0;
    header.channelConfig = ((data[at + 2] & 0x01) << 2) | (data[at + 3] >> 6);
    for (size_t next = at, n = frameAt(next); n >= 7; next += n, n = frameAt(next)) ++header.frames;
    return header;
  }
  return header;
}

// The tone found in decoded PCM, over 100-ms blocks (the tone sits on a Goertzel bin).
struct ToneReading {
  size_t blocks = 0;
  double toneShare = 0;  // median share of the block's power at the tone frequency (1 = pure)
  double amplitude = 0;  // median amplitude of the tone, full scale = 1
};

// What every decoded channel must show of the input tone: enough 100-ms blocks, the tone
// dominating the block's power, and its level within 30 % of what was played.
inline constexpr size_t kMinToneBlocks = 30;
inline constexpr double kMinToneShare = 0.9;
inline constexpr double kMinToneAmplitude = kToneAmplitude * 0.7;
inline constexpr double kMaxToneAmplitude = kToneAmplitude * 1.3;

inline void ExpectTonesHeard(const std::vector<ToneReading>& tones) {
  for (size_t c = 0; c < tones.size(); ++c) {
    EXPECT_GE(tones[c].blocks, kMinToneBlocks) << "channel " << c;
    EXPECT_GT(tones[c].toneShare, kMinToneShare) << "channel " << c;
    EXPECT_GT(tones[c].amplitude, kMinToneAmplitude) << "channel " << c;
    EXPECT_LT(tones[c].amplitude, kMaxToneAmplitude) << "channel " << c;
  }
}

// The figures of ExpectTonesHeard, for the test's output.
inline void PrintTones(const std::vector<ToneReading>& tones) {
  for (size_t c = 0; c < tones.size(); ++c) {
    std::printf(" ch%zu tone share %.3f amplitude %.3f over %zu blocks;", c, tones[c].toneShare,
                tones[c].amplitude, tones[c].blocks);
  }
}

// A stream heard as ADTS: AAC LC core frames (SBR and PS ride inside them) at the core rate
// and channel configuration expected.
inline AdtsHeader ExpectAdtsHeard(const std::vector<unsigned char>& heard, int coreRate, int channelConfig) {
  const AdtsHeader adts = FirstAdtsHeader(heard);
  EXPECT_GT(adts.frames, 100u) << heard.size() << " bytes heard";
  EXPECT_EQ(adts.objectType, 2);
  EXPECT_EQ(adts.sampleRate, coreRate);
  EXPECT_EQ(adts.channelConfig, channelConfig);
  return adts;
}

// pcm holds `channels` interleaved channels; `channel` is the one measured.
inline ToneReading MeasureTone(const std::vector<int16_t>& pcm, int channels, int channel, int rate, double hz) {
  const size_t n = static_cast<size_t>(rate / 10);
  const size_t stride = static_cast<size_t>(channels);
  const size_t frames = pcm.size() / stride;
  std::vector<double> shares;
  std::vector<double> amplitudes;
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  for (size_t start = 0; start + n <= frames; start += n) {
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = pcm[(start + i) * stride + static_cast<size_t>(channel)] / 32768.0;
      energy += x * x;
      const double s0 = x + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;  // |X(k)|^2
    const double amplitude = 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
    const double meanSquare = energy / static_cast<double>(n);
    shares.push_back(meanSquare > 1e-9 ? (amplitude * amplitude / 2.0) / meanSquare : 0.0);
    amplitudes.push_back(amplitude);
  }
  ToneReading reading;
  reading.blocks = shares.size();
  if (shares.empty()) return reading;
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  reading.toneShare = median(shares);
  reading.amplitude = median(amplitudes);
  return reading;
}

class CliE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cliPath_ = FindCli();
    if (cliPath_.empty()) GTEST_FAIL() << "the built CLI is not found (set QV_CLI_PATH)";
    if (::access("/usr/bin/icecast2", X_OK) != 0) GTEST_FAIL() << "icecast2 is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(sound_.Start()) << sound_.Error();
    work_ = sound_.Dir() / "e2e";
    std::filesystem::create_directories(work_);
  }

  // QV_CLI_PATH, or the program built beside this test binary (the build makes both).
  static std::string FindCli() {
    if (const char* cli = std::getenv("QV_CLI_PATH"); cli != nullptr && *cli != '\0') {
      return ::access(cli, X_OK) == 0 ? std::string(cli) : std::string();
    }
    std::error_code ec;
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "quorvalet-encoder-cli";
    return !ec && ::access(beside.c_str(), X_OK) == 0 ? beside.string() : std::string();
  }

  // Defines the ALSA PCM "qvtest" to return the tone in the capture format rate/channels.
  void UseTone(int rate, int channels) {
    const size_t frames = static_cast<size_t>(rate) * kToneSeconds;
    std::vector<int16_t> samples(frames * static_cast<size_t>(channels));
    for (size_t f = 0; f < frames; ++f) {
      for (int c = 0; c < channels; ++c) {
        const double hz = c == 0 ? kToneHz : kRightToneHz;
        const double v = kToneAmplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate);
        samples[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(v * 32767));
      }
    }
    const auto raw = sound_.WriteRawPcm("tone_" + std::to_string(rate) + "_" + std::to_string(channels) + ".raw",
                                        samples);
    ASSERT_FALSE(raw.empty());
    ASSERT_TRUE(sound_.WriteAsoundrc("qvtest", raw, "Deterministic test input"));
  }

  // Starts the CLI on the tone device with the password in its environment; its stderr goes
  // to Log(tag).
  std::unique_ptr<ChildProcess> StartCli(const std::string& tag, const std::vector<std::string>& args,
                                         const std::string& password) {
    std::vector<std::string> argv = {cliPath_, "--settings", (work_ / "none.conf").string(), "--device", "qvtest"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>();
    if (!child->Start(argv, {{kPasswordVariable, password}}, {}, work_ / (tag + ".out"), Log(tag))) return nullptr;
    return child;
  }

  std::filesystem::path Log(const std::string& tag) const { return work_ / (tag + ".err"); }
  std::string LogText(const std::string& tag) const { return ReadTextFile(Log(tag)); }

  // Writes what a listener got to a file and asks ffprobe about it.
  ProbedStream Probe(const std::vector<unsigned char>& bytes, const std::string& tag) {
    const auto file = work_ / (tag + ".aac");
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ProbedStream probed;
    const auto out = work_ / (tag + ".probe");
    const auto rc = RunToEnd({"ffprobe", "-v", "error", "-show_streams", "-of", "default=nw=1", file.string()}, out,
                             work_ / (tag + ".probe.err"), kToolTimeoutMs);
    if (!rc || *rc != 0) return probed;
    std::istringstream lines(ReadTextFile(out));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos && !probed.fields.count(line.substr(0, eq))) {
        probed.fields[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    return probed;
  }

  // Decodes the listener's file (written by Probe) to `channels` channels at `rate` and reads
  // each channel's own tone (1 kHz left or mono, 2.5 kHz right).
  std::vector<ToneReading> DecodeTones(const std::string& tag, int rate, int channels) {
    const auto pcm = work_ / (tag + ".pcm");
    const auto rc = RunToEnd({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (work_ / (tag + ".aac")).string(), "-f",
                              "s16le", "-ac", std::to_string(channels), "-ar", std::to_string(rate), pcm.string()},
                             work_ / (tag + ".ffmpeg.out"), work_ / (tag + ".ffmpeg.err"), kToolTimeoutMs);
    if (!rc || *rc != 0) return std::vector<ToneReading>(static_cast<size_t>(channels));
    const std::string bytes = ReadTextFile(pcm);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    std::vector<ToneReading> readings;
    for (int c = 0; c < channels; ++c) {
      readings.push_back(MeasureTone(samples, channels, c, rate, c == 0 ? kToneHz : kRightToneHz));
    }
    return readings;
  }

  static constexpr int kToolTimeoutMs = 30000;

  SoundServer sound_;
  std::filesystem::path work_;
  std::string cliPath_;
};

}  // namespace qv::test
