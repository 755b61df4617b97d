// The RTSP push session against the RTSP servers people run: ffmpeg's listen mode and
// GStreamer's RTSP server in record mode (with Digest). A tone is captured, encoded with the
// preset and pushed; what the server writes out must decode with the preset's profile, rate
// and channels and carry the tone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "rtsp_receiver.h"
#include "session/session_factory.h"
#include "sound_server.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::RtspReceiver;

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.4;
constexpr int kToneSeconds = 40;
constexpr auto kConnectWait = 15s;  // RTSP exchange plus the first capture block (up to 2 s)
constexpr auto kStreamTime = 4s;    // streamed once the receiver has written its first bytes
constexpr int kReceiverExitMs = 10000;
constexpr const char* kUser = "talvo";
constexpr const char* kPassword = "s3cret";

class StatusObserver : public SessionObserver {
 public:
  void Notify(Notification n) override {
    std::lock_guard lock(mutex_);
    if (n.event == SessionEvent::SessionStatus && n.step == SessionStep::Connected) connected_ = true;
    if (n.event == SessionEvent::ConnectionLost) ++lost_;
    if (n.event == SessionEvent::SessionError) ++errors_;
    cv_.notify_all();
  }
  bool WaitConnected(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return connected_; });
  }
  int lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  int errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  int lost_ = 0;
  int errors_ = 0;
};

// Share of the signal's power at hz over the middle of the decoded stream (1 = a pure tone).
double ToneShare(const std::vector<int16_t>& pcm, int rate, double hz) {
  const size_t n = static_cast<size_t>(rate) / 10;  // 100 ms: the tone sits on a bin
  if (pcm.size() < 3 * n) return 0;
  const size_t start = pcm.size() / 2 - n / 2;
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = pcm[start + i] / 32768.0;
    energy += x * x;
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  const double amplitude = 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
  return energy > 0 ? (amplitude * amplitude / 2.0) / (energy / static_cast<double>(n)) : 0;
}

struct ReceiverRow {
  const char* name;
  RtspReceiver::Kind kind;
  bool digest;  // GStreamer only: the server asks for Digest
  int preset;
  int rate;
  int channels;  // captured
  // What ffprobe reports of the ADTS file the server wrote. HE-AAC travels in ADTS as LC at
  // half the rate; ffmpeg finds the SBR (and PS) in the data and reports the full stream.
  const char* profile;
  int probedChannels;
};

void PrintTo(const ReceiverRow& row, std::ostream* os) { *os << row.name; }

class PushReceiverTest : public ::testing::TestWithParam<ReceiverRow> {
 protected:
  static void SetUpTestSuite() {
    sound_ = new test::SoundServer();
    sound_->Start();
  }
  static void TearDownTestSuite() {
    delete sound_;
    sound_ = nullptr;
  }

  void SetUp() override {
    const std::string why = RtspReceiver::Unavailable(GetParam().kind);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(sound_ != nullptr && sound_->IsRunning()) << "no sound server";
    dir_ = sound_->Dir() / GetParam().name;
    std::filesystem::create_directories(dir_);
  }

  // The ALSA PCM "qvtest" returns the tone in the capture format of the row.
  void UseTone(int rate, int channels) {
    const size_t frames = static_cast<size_t>(rate) * kToneSeconds;
    std::vector<int16_t> samples(frames * static_cast<size_t>(channels));
    for (size_t f = 0; f < frames; ++f) {
      const double v = kToneAmplitude * std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(f) / rate);
      for (int c = 0; c < channels; ++c) samples[f * channels + c] = static_cast<int16_t>(std::lround(v * 32767));
    }
    const auto raw = sound_->WriteRawPcm("tone_" + std::to_string(rate) + "_" + std::to_string(channels) + ".raw",
                                         samples);
    ASSERT_TRUE(sound_->WriteAsoundrc("qvtest", raw, "Deterministic test input"));
  }

  static test::SoundServer* sound_;
  std::filesystem::path dir_;
};

test::SoundServer* PushReceiverTest::sound_ = nullptr;

TEST_P(PushReceiverTest, ReceivedStreamDecodesWithThePresetsFormat) {
  const ReceiverRow& row = GetParam();
  UseTone(row.rate, row.channels);
  RtspReceiver receiver;
  ASSERT_TRUE(receiver.Start(row.kind, dir_, row.digest ? kUser : "", row.digest ? kPassword : ""))
      << receiver.Log();

  DialogValues v;
  v.destinationIndex = 0;
  v.url = "127.0.0.1";
  v.port = receiver.port();
  v.fileName = RtspReceiver::kPath;
  v.user = row.digest ? kUser : "";
  v.password = row.digest ? kPassword : "";
  v.presetIndex = row.preset;
  v.name = "Receiver test";
  v.description = row.name;
  v.title = "Tone";
  v.deviceKey = "alsa:qvtest";
  v.metersOn = false;
  const StreamParams params = *BuildRtspStreamParams(v);
  StatusObserver observer;
  auto session = CreateSession(params.type, observer);
  ASSERT_TRUE(session);
  session->StartSession(params);
  const bool connected = observer.WaitConnected(kConnectWait);
  // The stream runs from the first bytes the server wrote.
  const auto deadline = Clock::now() + 5s;
  std::error_code ec;
  while (connected && Clock::now() < deadline &&
         (!std::filesystem::exists(receiver.output(), ec) || std::filesystem::file_size(receiver.output(), ec) == 0)) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(kStreamTime);
  session->StopSession();
  session.reset();
  ASSERT_TRUE(connected) << receiver.Log();
  EXPECT_EQ(observer.lost(), 0);
  EXPECT_EQ(observer.errors(), 0);

  if (row.kind == RtspReceiver::Kind::Ffmpeg) {
    // The TEARDOWN ends ffmpeg's listen mode; it finishes the file and exits cleanly.
    EXPECT_EQ(receiver.WaitExit(kReceiverExitMs).value_or(-1), 0) << receiver.Log();
  } else {
    std::this_thread::sleep_for(500ms);
  }
  receiver.Stop();

  const auto probed = test::ProbeFirstStream(receiver.output());
  auto field = [&probed](const std::string& key) {
    auto it = probed.find(key);
    return it == probed.end() ? std::string("<absent>") : it->second;
  };
  const std::vector<int16_t> pcm = test::DecodeToMono(receiver.output(), row.rate);
  const double seconds = static_cast<double>(pcm.size()) / row.rate;
  const double share = ToneShare(pcm, row.rate, kToneHz);
  std::printf("[ measured ] %s: %s %s Hz %s ch, %.2f s decoded, tone share %.3f, %ju bytes received\n", row.name,
              field("profile").c_str(), field("sample_rate").c_str(), field("channels").c_str(), seconds, share,
              static_cast<uintmax_t>(std::filesystem::file_size(receiver.output(), ec)));
  EXPECT_EQ(field("codec_name"), "aac") << receiver.Log();
  EXPECT_EQ(field("profile"), row.profile);
  EXPECT_EQ(field("sample_rate"), std::to_string(row.rate));
  EXPECT_EQ(field("channels"), std::to_string(row.probedChannels));
  EXPECT_GT(seconds, std::chrono::duration<double>(kStreamTime).count() * 0.8);
  EXPECT_GT(share, 0.9);
}

INSTANTIATE_TEST_SUITE_P(
    Presets, PushReceiverTest,
    ::testing::Values(
        ReceiverRow{"FfmpegAacLcStereo32k", RtspReceiver::Kind::Ffmpeg, false, 9, 32000, 2, "LC", 2},
        ReceiverRow{"FfmpegHeAacStereo44k", RtspReceiver::Kind::Ffmpeg, false, 22, 44100, 2, "HE-AAC", 2},
        ReceiverRow{"FfmpegHeAacV2Stereo44k", RtspReceiver::Kind::Ffmpeg, false, 25, 44100, 2, "HE-AACv2", 2},
        ReceiverRow{"GStreamerAacLcMono44kDigest", RtspReceiver::Kind::GStreamer, true, 4, 44100, 1, "LC", 1},
        ReceiverRow{"GStreamerHeAacStereo44kDigest", RtspReceiver::Kind::GStreamer, true, 22, 44100, 2, "HE-AAC", 2},
        ReceiverRow{"GStreamerHeAacV2Stereo44k", RtspReceiver::Kind::GStreamer, false, 25, 44100, 2, "HE-AACv2", 2}),
    [](const ::testing::TestParamInfo<ReceiverRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv
