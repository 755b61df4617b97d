// The headless front end pushing a known tone over RTSP to the servers people run: ffmpeg's
// listen mode, and GStreamer's RTSP server in record mode asking for Digest with the user
// given by --user and the password from the environment or from --password-file. What the
// server writes out is decoded and checked for format and tones; the program stops by itself
// after --duration, sending TEARDOWN.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "rtsp_receiver.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectWaitMs = 15000;  // the RTSP exchange and the first capture block (up to 2 s)
constexpr int kStreamSeconds = 8;      // --duration
constexpr int kReceiverExitMs = 10000;
constexpr const char* kRtpRetryText = "Retrying: RTP over TCP connection failed.";
constexpr const char* kUser = "talvo";
constexpr const char* kPassword = "s3cret pass";

enum class PasswordBy { None, Environment, File };

struct RtspRow {
  const char* name;
  RtspReceiver::Kind kind;
  PasswordBy password;
  const char* url;  // as typed: the "rtsp://" prefix is allowed
  int preset;
  int rate;
  int channels;
  const char* profile;  // what ffprobe reports of the file the server wrote
};

void PrintTo(const RtspRow& row, std::ostream* os) { *os << row.name; }

class RtspCliE2e : public CliE2eTest, public ::testing::WithParamInterface<RtspRow> {};

TEST_P(RtspCliE2e, ServerReceivesTheToneAndTheProgramEndsWithTeardown) {
  const RtspRow& row = GetParam();
  if (const std::string why = RtspReceiver::Unavailable(row.kind); !why.empty()) GTEST_SKIP() << why;
  UseTone(row.rate, row.channels);
  RtspReceiver receiver;
  const bool digest = row.password != PasswordBy::None;
  ASSERT_TRUE(receiver.Start(row.kind, work_, digest ? kUser : "", digest ? kPassword : "")) << receiver.Log();

  std::vector<std::string> argv =
      CliArgv({"--preset", std::to_string(row.preset), "--destination", "rtsp", "--url", row.url, "--port",
               std::to_string(receiver.port()), "--filename", RtspReceiver::kPath, "--name",
               std::string("E2E ") + row.name, "--title", "RTSP tone", "--duration", std::to_string(kStreamSeconds)});
  std::map<std::string, std::string> setEnv;
  std::vector<std::string> unsetEnv = {kPasswordVariable};
  if (digest) {
    argv.insert(argv.end(), {"--user", kUser});
  }
  if (row.password == PasswordBy::Environment) {
    setEnv[kPasswordVariable] = kPassword;
    unsetEnv.clear();
  } else if (row.password == PasswordBy::File) {
    const auto file = work_ / "password.txt";
    std::ofstream(file) << kPassword << "\n";
    argv.insert(argv.end(), {"--password-file", file.string()});
  }
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(argv, setEnv, unsetEnv, work_ / "cli.out", Log("cli")));
  const std::string destination = std::string(row.url) + "/" + RtspReceiver::kPath;
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected: " + destination, 1, kConnectWaitMs, &cli))
      << LogText("cli") << receiver.Log();

  // --duration ends it by itself, cleanly, with TEARDOWN: ffmpeg then finishes its file.
  const auto exit = cli.WaitExit((kStreamSeconds + 8) * 1000);
  ASSERT_TRUE(exit.has_value()) << LogText("cli");
  EXPECT_EQ(*exit, 0) << LogText("cli");
  const std::string log = LogText("cli");
  EXPECT_EQ(CountOf(log, kRtpRetryText), 0) << log;
  EXPECT_TRUE(log.ends_with("Disconnected\n")) << log;
  // ffmpeg finishes its file and ends; GStreamer's server takes the stream's pipeline down.
  EXPECT_TRUE(receiver.WaitStreamDone(kReceiverExitMs)) << receiver.Log();
  receiver.Stop();

  const std::vector<uint8_t> received = ReadFileBytes(receiver.output());
  SCOPED_TRACE(receiver.Log());
  const Heard checked = ExpectHeard(received, "received", row.profile, row.rate, row.channels, row.channels);
  const ProbedStream& probed = checked.probed;
  std::printf("[ measured ] %s: %zu bytes received; ffprobe %s %s Hz %s ch;", row.name, received.size(),
              probed.Field("profile").c_str(), probed.Field("sample_rate").c_str(), probed.Field("channels").c_str());
  PrintTones(checked.tones);
  std::printf(" ran %.1f s\n", std::chrono::duration<double>(Clock::now() - cli.started()).count());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RtspCliE2e,
    ::testing::Values(RtspRow{"FfmpegAacLcStereo44k", RtspReceiver::Kind::Ffmpeg, PasswordBy::None, "127.0.0.1", 11,
                              44100, 2, "LC"},
                      RtspRow{"GStreamerHeAacStereoDigestFromEnvironment", RtspReceiver::Kind::GStreamer,
                              PasswordBy::Environment, "rtsp://127.0.0.1", 22, 44100, 2, "HE-AAC"},
                      RtspRow{"GStreamerAacLcStereo32kDigestFromFile", RtspReceiver::Kind::GStreamer,
                              PasswordBy::File, "127.0.0.1", 9, 32000, 2, "LC"}),
    [](const ::testing::TestParamInfo<RtspRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv::test
