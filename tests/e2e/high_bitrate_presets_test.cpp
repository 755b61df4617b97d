// The higher-bitrate presets (AAC-LC up to 320 kbps, HE-AAC stereo at 64 kbps), at 48 kHz from
// a 48-kHz test input through the private sound server and at 44.1 kHz, streamed by the
// headless front end to a real Icecast2 server and to ffmpeg's RTSP listen mode: what a
// listener gets must be an AAC stream of the preset's profile, rate and channels, carry the
// input's tones, and come at the preset's bitrate.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_fixture.h"
#include "encoder/encoder_preset.h"
#include "icecast_server.h"
#include "rtsp_receiver.h"

namespace qv::test {
namespace {

constexpr int kConnectWaitMs = 15000;  // the first capture block alone may take 2 s
constexpr int kStatusWaitMs = 5000;    // the status page follows a change about 1 s later
// A few seconds of audio per stream: after the up to 2 s the first capture block may take,
// still well over 100 HE-AAC frames at 48 kHz (4.3 s) and the tone check's 3 s.
constexpr int kStreamSeconds = 8;
// The listener joins as the stream begins (nothing to burst yet) and stays until the source
// leaves, when the server closes its connection; the bound only guards against a hang.
constexpr int kListenMs = kStreamSeconds * 1000 + 3000;
constexpr int kExitSlackMs = 8000;
constexpr int kReceiverExitMs = 10000;
// Samples per channel an ADTS frame codes at the rate its header gives (the core rate).
constexpr int kCoreFrameSamples = 1024;
constexpr double kBitrateTolerance = 0.10;
constexpr const char* kRtpRetryText = "Retrying: RTP over TCP connection failed.";

enum class Server { Icecast, Rtsp };

struct PresetRow {
  const char* name;
  int preset;
  // The rate in the ADTS headers: the preset's rate for AAC-LC; half of it for HE-AAC, which
  // ADTS signals implicitly as its AAC-LC core.
  int coreRate;
  const char* profile;  // what ffprobe reports
};

constexpr PresetRow kRows[] = {
    {"AacLc320k48k", 35, 48000, "LC"},
    {"AacLc128k44k", 27, 44100, "LC"},
    {"HeAac64k48k", 39, 24000, "HE-AAC"},
};

void PrintTo(const PresetRow& row, std::ostream* os) { *os << row.name; }
void PrintTo(Server destination, std::ostream* os) {
  *os << (destination == Server::Icecast ? "Icecast2" : "RTSP");
}

using Param = std::tuple<PresetRow, Server>;

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  const auto& [row, destination] = info.param;
  return std::string(destination == Server::Icecast ? "Icecast_" : "Rtsp_") + row.name;
}

// The bitrate of the longest run of whole ADTS frames in `heard`, ADTS headers included: every
// frame holds kCoreFrameSamples at the core rate. 0 without two frames in a row. From Icecast2
// these are the encoder's own headers, which FDK budgets inside the rate; the RTSP receiver
// adds its own to bare access units, so its file comes out a little (1 to 2 %) above.
struct MeasuredRun {
  size_t frames = 0;
  double bitrate = 0;
};

MeasuredRun MeasureAdtsRun(std::span<const uint8_t> heard, int coreRate) {
  MeasuredRun best;
  for (size_t at = 0; at + kAdtsHeaderBytes <= heard.size(); ++at) {
    const size_t length = AdtsFrameLengthAt(heard, at);
    if (length < kAdtsHeaderBytes || AdtsFrameLengthAt(heard, at + length) == 0) continue;
    const std::vector<AdtsFrame> frames = SplitAdts(heard.subspan(at));
    size_t bytes = 0;
    for (const AdtsFrame& frame : frames) bytes += frame.size();
    if (frames.size() > best.frames) {
      const double seconds = static_cast<double>(frames.size() * kCoreFrameSamples) / coreRate;
      best = {frames.size(), static_cast<double>(bytes) * 8 / seconds};
    }
    at += bytes - 1;  // past the run; a listener's stream is normally one run
  }
  return best;
}

class HighBitratePresetE2e : public IcecastE2eTest, public ::testing::WithParamInterface<Param> {
 protected:
  // Streams the preset to a private Icecast2 for kStreamSeconds; returns what a listener got.
  std::vector<uint8_t> StreamToIcecast(const PresetRow& row, const EncoderPreset& preset) {
    IcecastServer server;
    if (!server.Start()) {
      ADD_FAILURE() << server.ErrorLog();
      return {};
    }
    const std::string port = std::to_string(server.port());
    auto cli = StartCli("cli",
                        {"--preset", std::to_string(row.preset), "--destination", "icecast", "--url", "127.0.0.1",
                         "--port", port, "--filename", "live.aac", "--name", std::string("E2E ") + row.name,
                         "--duration", std::to_string(kStreamSeconds)},
                        server.sourcePassword());
    if (!cli) {
      ADD_FAILURE() << "the CLI did not start";
      return {};
    }
    if (!WaitForText(Log("cli"), "Connected: 127.0.0.1:" + port + "/live.aac", 1, kConnectWaitMs, cli.get())) {
      ADD_FAILURE() << LogText("cli") << server.ErrorLog();
      return {};
    }
    // The source's headers announce the preset's format.
    const std::string audioInfo = "ice-bitrate=" + std::to_string(preset.bitrate / 1000) +
                                  ";ice-samplerate=" + std::to_string(preset.sampleRate) +
                                  ";ice-channels=" + std::to_string(preset.channels);
    EXPECT_EQ(server.WaitForSourceField("/live.aac", "audio_info", audioInfo, kStatusWaitMs).value_or("<absent>"),
              audioInfo);
    std::vector<uint8_t> heard = server.Listen("/live.aac", 1 << 22, kListenMs);
    ExpectCleanEnd(*cli, kRetryText);
    return heard;
  }

  // Pushes the preset to ffmpeg's RTSP listen mode for kStreamSeconds; returns the ADTS file
  // ffmpeg wrote of the access units it received.
  std::vector<uint8_t> StreamToRtsp(const PresetRow& row) {
    RtspReceiver receiver;
    if (!receiver.Start(RtspReceiver::Kind::Ffmpeg, work_)) {
      ADD_FAILURE() << receiver.Log();
      return {};
    }
    ChildProcess cli;
    const std::vector<std::string> argv = CliArgv(
        {"--preset", std::to_string(row.preset), "--destination", "rtsp", "--url", "127.0.0.1", "--port",
         std::to_string(receiver.port()), "--filename", RtspReceiver::kPath, "--name", std::string("E2E ") + row.name,
         "--duration", std::to_string(kStreamSeconds)});
    if (!cli.Start(argv, {}, {kPasswordVariable}, work_ / "cli.out", Log("cli"))) {
      ADD_FAILURE() << "the CLI did not start";
      return {};
    }
    if (!WaitForText(Log("cli"), "Connected: 127.0.0.1/" + std::string(RtspReceiver::kPath), 1, kConnectWaitMs,
                     &cli)) {
      ADD_FAILURE() << LogText("cli") << receiver.Log();
      return {};
    }
    ExpectCleanEnd(cli, kRtpRetryText);
    // After TEARDOWN ffmpeg finishes its file and ends by itself.
    EXPECT_EQ(receiver.WaitExit(kReceiverExitMs).value_or(-1), 0) << receiver.Log();
    receiver.Stop();
    return ReadFileBytes(receiver.output());
  }

  // --duration ends the program by itself, cleanly and without a retry.
  void ExpectCleanEnd(ChildProcess& cli, const char* retryText) {
    const auto exit = cli.WaitExit(kStreamSeconds * 1000 + kExitSlackMs);
    ASSERT_TRUE(exit.has_value()) << LogText("cli");
    EXPECT_EQ(*exit, 0) << LogText("cli");
    const std::string log = LogText("cli");
    EXPECT_EQ(CountOf(log, retryText), 0) << log;
    EXPECT_TRUE(log.ends_with("Disconnected\n")) << log;
  }
};

TEST_P(HighBitratePresetE2e, ListenerDecodesThePresetsFormatAtItsBitrate) {
  const auto& [row, destination] = GetParam();
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(row.preset)];
  UseTone(preset.sampleRate, preset.channels);

  const std::vector<uint8_t> heard =
      destination == Server::Icecast ? StreamToIcecast(row, preset) : StreamToRtsp(row);
  if (HasFailure()) return;

  const AdtsHeader adts = ExpectAdtsHeard(heard, row.coreRate, preset.channels);
  const MeasuredRun run = MeasureAdtsRun(heard, row.coreRate);
  EXPECT_NEAR(run.bitrate, preset.bitrate, kBitrateTolerance * preset.bitrate) << run.frames << " frames";
  const Heard checked = ExpectHeard(heard, "heard", row.profile, preset.sampleRate, preset.channels, preset.channels);

  std::printf("[ measured ] %s (preset %d, %s): %zu bytes, %zu ADTS frames (%d Hz, %d ch in the header), "
              "%.0f bit/s for %d nominal (%+.2f %%); ffprobe %s %s Hz %s ch;",
              std::string(preset.displayText).c_str(), row.preset,
              destination == Server::Icecast ? "Icecast2 listener" : "RTSP receiver", heard.size(), adts.frames,
              adts.sampleRate, adts.channelConfig, run.bitrate, preset.bitrate,
              100.0 * (run.bitrate - preset.bitrate) / preset.bitrate, checked.probed.Field("profile").c_str(),
              checked.probed.Field("sample_rate").c_str(), checked.probed.Field("channels").c_str());
  PrintTones(checked.tones);
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(NewPresets, HighBitratePresetE2e,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(Server::Icecast, Server::Rtsp)),
                         ParamName);

}  // namespace
}  // namespace qv::test
