// The headless front end streaming a known tone to a real Icecast2 server, as an Icecast2
// source and as a SHOUTcast v1 source on its SHOUTcast port: what a listener receives is
// decoded and checked for format and tone, and the title must show on the status page.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "icecast_server.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnectWaitMs = 15000;   // the first capture block alone may take 2 s
constexpr int kStatusWaitMs = 5000;     // the status page follows a change about 1 s later
constexpr int kListenMs = 5000;
constexpr int kStreamSeconds = 10;      // --duration of the Icecast2 rows
constexpr int kExitAfterSignalMs = 1500;

struct StreamRow {
  const char* name;
  int preset;
  int kbps;
  int rate;      // capture and output rate
  int channels;  // captured channels
  // The ADTS header: HE-AAC is signalled implicitly, as LC at half the rate, and HE-AAC v2
  // carries its stereo image in a single channel.
  int adtsRate;
  int adtsChannels;
  // What ffprobe reports. ffmpeg takes any mono HE-AAC stream in ADTS for one that may carry
  // parametric stereo: it names it HE-AACv2 and decodes it to two equal channels.
  const char* probeProfile;
  int probeChannels;
};

void PrintTo(const StreamRow& row, std::ostream* os) { *os << row.name; }

class IcecastStreamE2e : public IcecastE2eTest, public ::testing::WithParamInterface<StreamRow> {
 protected:
  // Checks what a listener got and prints the figures.
  void CheckHeard(std::span<const uint8_t> heard, const StreamRow& row) {
    const AdtsHeader adts = ExpectAdtsHeard(heard, row.adtsRate, row.adtsChannels);
    const Heard checked = ExpectHeard(heard, "heard", row.probeProfile, row.rate, row.probeChannels, row.channels);
    std::printf("[ measured ] %s (preset %d): %zu bytes, %zu ADTS frames (%d Hz, %d ch in the header); ffprobe %s "
                "%s Hz %s ch;",
                row.name, row.preset, heard.size(), adts.frames, adts.sampleRate, adts.channelConfig,
                checked.probed.Field("profile").c_str(), checked.probed.Field("sample_rate").c_str(),
                checked.probed.Field("channels").c_str());
    PrintTones(checked.tones);
    std::printf("\n");
  }
};

TEST_P(IcecastStreamE2e, ListenerDecodesTheToneAndTheStatusShowsTheUtf8Title) {
  const StreamRow& row = GetParam();
  UseTone(row.rate, row.channels);
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::string title = "T\xC3\xABst \xE2\x80\x93 title";  // "Tëst – title"
  const std::string port = std::to_string(server.port());
  auto cli = StartCli("cli",
                      {"--preset", std::to_string(row.preset), "--destination", "icecast", "--url", "127.0.0.1",
                       "--port", port, "--filename", "live.aac", "--name", std::string("E2E ") + row.name, "--title",
                       title, "--duration", std::to_string(kStreamSeconds)},
                      server.sourcePassword());
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected: 127.0.0.1:" + port + "/live.aac", 1, kConnectWaitMs, cli.get()))
      << LogText("cli") << server.ErrorLog();

  // The SOURCE request's headers and the title update both reached the server. Icecast keeps
  // the metadata of an AAC mount in Latin-1: it decodes the UTF-8 that the update declares
  // (the ë arrives as one character; undeclared, it would show as two) and writes a
  // character Latin-1 lacks, the dash, as an XML character reference.
  const std::string statusTitle = "T\xC3\xABst &#8211; title";
  EXPECT_EQ(server.WaitForSourceField("/live.aac", "title", statusTitle, kStatusWaitMs).value_or("<absent>"),
            statusTitle);
  const std::string audioInfo = "ice-bitrate=" + std::to_string(row.kbps) + ";ice-samplerate=" +
                                std::to_string(row.rate) + ";ice-channels=" + std::to_string(row.channels);
  EXPECT_EQ(server.WaitForSourceField("/live.aac", "audio_info", audioInfo, kStatusWaitMs).value_or("<absent>"),
            audioInfo);

  EXPECT_TRUE(LogText("cli").find("Title: " + title + "\n") != std::string::npos) << LogText("cli");

  CheckHeard(server.Listen("/live.aac", 1 << 20, kListenMs), row);

  // --duration ends it by itself, cleanly.
  const auto exit = cli->WaitExit((kStreamSeconds + 8) * 1000);
  ASSERT_TRUE(exit.has_value()) << LogText("cli");
  EXPECT_EQ(*exit, 0) << LogText("cli");
  const double ranSeconds = std::chrono::duration<double>(Clock::now() - cli->started()).count();
  EXPECT_GE(ranSeconds, kStreamSeconds);
  const std::string log = LogText("cli");
  EXPECT_EQ(CountOf(log, kRetryText), 0) << log;
  EXPECT_TRUE(log.ends_with("Disconnected\n")) << log;
}

// The path to the server is the same for every preset; the rows are those that change what
// travels it: the plain core, a mono input, and parametric stereo. Every preset's encoding is
// checked in the encoder's own tests, and HE-AAC stereo over this path with the higher-bitrate
// presets.
INSTANTIATE_TEST_SUITE_P(
    Presets, IcecastStreamE2e,
    ::testing::Values(StreamRow{"AacLcStereo32k", 9, 48, 32000, 2, 32000, 2, "LC", 2},
                      StreamRow{"HeAacMono44k", 15, 16, 44100, 1, 22050, 1, "HE-AACv2", 2},
                      StreamRow{"HeAacV2Stereo44k", 25, 32, 44100, 2, 22050, 1, "HE-AACv2", 2}),
    [](const ::testing::TestParamInfo<StreamRow>& row) { return std::string(row.param.name); });

using ShoutcastStreamE2e = IcecastStreamE2e;

TEST_F(ShoutcastStreamE2e, SourceOnPortPlusOneReachesTheMountAndItsTitle) {
  const StreamRow row{"ShoutcastAacLcStereo24k", 5, 24, 24000, 2, 24000, 2, "LC", 2};
  UseTone(row.rate, row.channels);
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::string mount = IcecastServer::shoutcastMount();
  const std::string port = std::to_string(server.port());
  auto cli = StartCli("cli",
                      {"--preset", std::to_string(row.preset), "--destination", "shoutcast", "--url", "127.0.0.1",
                       "--port", port, "--name", "E2E Shout", "--genre", "Test Genre", "--title",
                       "Song A - Don't Stop"},
                      server.sourcePassword());
  ASSERT_TRUE(cli);
  // The destination shown is the given port; the source connection went to port + 1 (the
  // only one that takes SHOUTcast sources).
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected: 127.0.0.1:" + port + "\n", 1, kConnectWaitMs, cli.get()))
      << LogText("cli") << server.ErrorLog();

  // The password line was accepted and the icy- block arrived ...
  EXPECT_EQ(server.WaitForSourceField(mount, "server_name", "E2E Shout", kStatusWaitMs).value_or("<absent>"),
            "E2E Shout");
  EXPECT_EQ(server.WaitForSourceField(mount, "genre", "Test Genre", kStatusWaitMs).value_or("<absent>"),
            "Test Genre");
  EXPECT_EQ(server.WaitForSourceField(mount, "bitrate", "24", kStatusWaitMs).value_or("<absent>"), "24");
  // ... and the title update, sent to the base port, changed the mount's title (an apostrophe
  // is sent as a grave accent).
  EXPECT_EQ(server.WaitForSourceField(mount, "title", "Song A - Don`t Stop", kStatusWaitMs).value_or("<absent>"),
            "Song A - Don`t Stop");

  CheckHeard(server.Listen(mount, 1 << 20, kListenMs), row);

  ASSERT_TRUE(cli->Signal(SIGTERM));
  const auto t0 = Clock::now();
  const auto exit = cli->WaitExit(kExitAfterSignalMs);
  ASSERT_TRUE(exit.has_value()) << "still running " << kExitAfterSignalMs << " ms after SIGTERM\n" << LogText("cli");
  EXPECT_EQ(*exit, 0) << LogText("cli");
  std::printf("[ measured ] exit %lld ms after SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
  EXPECT_EQ(CountOf(LogText("cli"), kRetryText), 0) << LogText("cli");
}

}  // namespace
}  // namespace qv::test
