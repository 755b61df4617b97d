// The RTSP session pushing to the RTSP servers people run: ffmpeg's listen mode and
// GStreamer's RTSP server in record mode (with Digest). A tone is captured, encoded with the
// preset and pushed; what the server writes out must decode with the preset's profile, rate
// and channels and carry the tone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media_tools.h"
#include "recording_observer.h"
#include "rtsp_receiver.h"
#include "session/session_factory.h"
#include "session/stream_request.h"
#include "sound_server.h"
#include "tone.h"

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

// Share of the signal's power at hz in the middle 100 ms of the decoded stream (1 = a pure
// tone; the tone sits on a bin of a 100-ms block).
double ToneShare(const std::vector<int16_t>& pcm, int rate, double hz) {
  const size_t n = static_cast<size_t>(rate) / 10;
  if (pcm.size() < 3 * n) return 0;
  return test::MeasureToneInBlock(pcm, 1, 0, pcm.size() / 2 - n / 2, n, hz, rate).share;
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
    ASSERT_TRUE(sound_->UseFileInput("tone_" + std::to_string(rate) + "_" + std::to_string(channels) + ".raw",
                                     test::TonePcm(rate, channels, kToneSeconds, kToneAmplitude, kToneHz)));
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

  StreamRequest v;
  v.destination = Destination::RtspPush;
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
  test::RecordingObserver observer(/*keepLevels=*/false);
  auto session = CreateSession(params.type, observer);
  ASSERT_TRUE(session);
  session->StartSession(params);
  const bool connected = observer.WaitFor(test::IsStep(SessionStep::Connected), 1, kConnectWait).has_value();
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
  EXPECT_EQ(observer.Count(SessionEvent::ConnectionLost), 0u);
  EXPECT_EQ(observer.Count(SessionEvent::SessionError), 0u);

  if (row.kind == RtspReceiver::Kind::Ffmpeg) {
    // The TEARDOWN ends ffmpeg's listen mode; it finishes the file and exits cleanly.
    EXPECT_EQ(receiver.WaitExit(kReceiverExitMs).value_or(-1), 0) << receiver.Log();
  } else {
    std::this_thread::sleep_for(500ms);
  }
  receiver.Stop();

  const test::ProbedStream probed = test::ProbeFirstStream(receiver.output());
  const std::vector<int16_t> pcm = test::DecodeToPcm(receiver.output(), row.rate, 1);
  const double seconds = static_cast<double>(pcm.size()) / row.rate;
  const double share = ToneShare(pcm, row.rate, kToneHz);
  std::printf("[ measured ] %s: %s %s Hz %s ch, %.2f s decoded, tone share %.3f, %ju bytes received\n", row.name,
              probed.Field("profile").c_str(), probed.Field("sample_rate").c_str(), probed.Field("channels").c_str(),
              seconds, share, static_cast<uintmax_t>(std::filesystem::file_size(receiver.output(), ec)));
  {
    SCOPED_TRACE(receiver.Log());
    test::ExpectAacStream(probed, row.profile, row.rate, row.probedChannels);
  }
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
