// Shared set-up of the end-to-end tests: a private sound server whose ALSA PCM "qvtest"
// returns a known tone, the built headless front end started as a child process, and the
// checks of what a listener received (ffprobe's stream description, the tone found by a
// Goertzel filter in ffmpeg's decode). CliE2eTest needs nothing beyond the sound server, so the
// RTSP and multicast tests run where Icecast2 is missing; IcecastE2eTest adds it for the HTTP
// tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "adts.h"
#include "icecast_server.h"
#include "media_tools.h"
#include "process.h"
#include "sound_server.h"
#include "tone.h"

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
inline AdtsHeader ExpectAdtsHeard(std::span<const uint8_t> heard, int coreRate, int channelConfig) {
  const AdtsHeader adts = FirstAdtsHeader(heard);
  EXPECT_GT(adts.frames, 100u) << heard.size() << " bytes heard";
  EXPECT_EQ(adts.objectType, 2);
  EXPECT_EQ(adts.sampleRate, coreRate);
  EXPECT_EQ(adts.channelConfig, channelConfig);
  return adts;
}

class CliE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cliPath_ = FindCli();
    if (cliPath_.empty()) GTEST_FAIL() << "the built CLI is not found (set QV_CLI_PATH)";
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

  // Defines the ALSA PCM "qvtest" to return the tone in the capture format rate/channels:
  // 1 kHz in the first channel, 2.5 kHz in the others.
  void UseTone(int rate, int channels) {
    std::vector<ChannelTones> tones(static_cast<size_t>(channels), {kRightToneHz});
    tones.front() = {kToneHz};
    ASSERT_TRUE(sound_.UseFileInput("tone_" + std::to_string(rate) + "_" + std::to_string(channels) + ".raw",
                                    TonePcm(rate, kToneSeconds, kToneAmplitude, tones)));
  }

  // The CLI's command line on the tone device with no settings file, then args.
  std::vector<std::string> CliArgv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {cliPath_, "--settings", (work_ / "none.conf").string(), "--device",
                                     SoundServer::kFileInputPcm};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Starts the CLI on the tone device with the password in its environment; its stderr goes
  // to Log(tag).
  std::unique_ptr<ChildProcess> StartCli(const std::string& tag, const std::vector<std::string>& args,
                                         const std::string& password) {
    auto child = std::make_unique<ChildProcess>();
    if (!child->Start(CliArgv(args), {{kPasswordVariable, password}}, {}, work_ / (tag + ".out"), Log(tag))) {
      return nullptr;
    }
    return child;
  }

  std::filesystem::path Log(const std::string& tag) const { return work_ / (tag + ".err"); }
  std::string LogText(const std::string& tag) const { return ReadTextFile(Log(tag)); }

  // Writes what a listener got to a file and asks ffprobe about it.
  ProbedStream Probe(std::span<const uint8_t> bytes, const std::string& tag) {
    const auto file = work_ / (tag + ".aac");
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return ProbeFirstStream(file);
  }

  // Decodes the listener's file (written by Probe) to `channels` channels at `rate` and reads
  // each channel's own tone (1 kHz left or mono, 2.5 kHz right).
  std::vector<ToneReading> DecodeTones(const std::string& tag, int rate, int channels) {
    const std::vector<int16_t> samples = DecodeToPcm(work_ / (tag + ".aac"), rate, channels);
    std::vector<ToneReading> readings;
    for (int c = 0; c < channels; ++c) {
      readings.push_back(MeasureTone(samples, channels, c, rate, c == 0 ? kToneHz : kRightToneHz));
    }
    return readings;
  }

  // What a listener got, checked twice: ffprobe finds an AAC stream with this profile, rate
  // and channel count, and ffmpeg's decode to the captured channels carries each channel's
  // own tone. The figures, for the test's output.
  struct Heard {
    ProbedStream probed;
    std::vector<ToneReading> tones;
  };
  Heard ExpectHeard(std::span<const uint8_t> bytes, const std::string& tag, const std::string& profile, int rate,
                    int probedChannels, int channels) {
    Heard heard;
    heard.probed = Probe(bytes, tag);
    ExpectAacStream(heard.probed, profile, rate, probedChannels);
    heard.tones = DecodeTones(tag, rate, channels);
    ExpectTonesHeard(heard.tones);
    return heard;
  }

  SoundServer sound_;
  std::filesystem::path work_;
  std::string cliPath_;
};

// The end-to-end tests against a real Icecast2 server, which the test starts itself.
class IcecastE2eTest : public CliE2eTest {
 protected:
  void SetUp() override {
    if (const std::string why = IcecastServer::Unavailable(); !why.empty()) GTEST_FAIL() << why;
    CliE2eTest::SetUp();
  }
};

}  // namespace qv::test
