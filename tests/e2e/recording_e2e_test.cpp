// The headless front end's --record against a real Icecast2: the file holds what went out (a
// listener's frames are one unbroken run of the recording's frames, and ffprobe reads it as the
// preset's stream), and a folder that cannot be written stops the recording with a status line
// while the stream goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "adts.h"
#include "e2e_fixture.h"
#include "icecast_server.h"

namespace qv::test {
namespace {

constexpr int kPreset = 22;  // aacPlus stereo 32 kbps 44.1 kHz
constexpr int kConnectWaitMs = 15000;
constexpr int kListenMs = 4000;
constexpr int kExitWaitMs = 12000;

// The whole frames of what a listener got, from the first frame boundary on (a listener may
// join in the middle of a frame).
std::vector<AdtsFrame> ListenerFrames(std::span<const uint8_t> heard) {
  for (size_t at = 0; at + kAdtsHeaderBytes < heard.size(); ++at) {
    const size_t length = AdtsFrameLengthAt(heard, at);
    if (length >= kAdtsHeaderBytes && IsAdtsHeaderAt(heard, at + length)) return SplitAdts(heard.subspan(at));
  }
  return {};
}

class RecordingE2e : public IcecastE2eTest {
 protected:
  void SetUp() override {
    IcecastE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseTone(44100, 2);
  }

  std::vector<std::string> StreamArgs(const IcecastServer& server, const std::string& pattern) const {
    return {"--preset", std::to_string(kPreset), "--destination", "icecast", "--url", "127.0.0.1", "--port",
            std::to_string(server.port()), "--filename", "live.aac", "--name", "Night/Shift", "--record", pattern};
  }

  void StopCli(ChildProcess& cli) {
    ASSERT_TRUE(cli.Signal(SIGTERM));
    const auto exit = cli.WaitExit(kExitWaitMs);
    ASSERT_TRUE(exit.has_value()) << LogText("cli");
    EXPECT_EQ(*exit, 0) << LogText("cli");
  }
};

TEST_F(RecordingE2e, TheRecordingHoldsWhatTheListenerHeardInOneUnbrokenRun) {
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::filesystem::path folder = work_ / "archive";
  auto cli = StartCli("cli", StreamArgs(server, (folder / "{name}" / "take-%H%M%S.aac").string()), server.sourcePassword());
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected: ", 1, kConnectWaitMs, cli.get())) << LogText("cli");
  ASSERT_TRUE(WaitForText(Log("cli"), "Recording to " + (folder / "Night_Shift").string() + "/take-", 1, 5000,
                          cli.get()))
      << LogText("cli");
  const std::vector<unsigned char> heard = server.Listen("/live.aac", 1 << 20, kListenMs);
  StopCli(*cli);

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "Night_Shift")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::vector<uint8_t> recorded = ReadFileBytes(files.front());
  const std::vector<AdtsFrame> recordedFrames = SplitAdts(recorded);
  // Every byte of the file is a whole frame.
  size_t frameBytes = 0;
  for (const AdtsFrame& f : recordedFrames) frameBytes += f.size();
  EXPECT_EQ(frameBytes, recorded.size());
  ExpectAacStream(ProbeFirstStream(files.front()), "HE-AAC", 44100, 2);

  const std::vector<AdtsFrame> heardFrames = ListenerFrames(heard);
  ASSERT_GT(heardFrames.size(), 20u);
  const auto start = std::find(recordedFrames.begin(), recordedFrames.end(), heardFrames.front());
  ASSERT_NE(start, recordedFrames.end()) << "the listener's first frame is not in the recording";
  const size_t offset = static_cast<size_t>(start - recordedFrames.begin());
  ASSERT_LE(offset + heardFrames.size(), recordedFrames.size());
  EXPECT_TRUE(std::equal(heardFrames.begin(), heardFrames.end(), start));
  std::printf("[ measured ] recording: %zu frames, %zu bytes; the listener's %zu frames are frames %zu-%zu of it\n",
              recordedFrames.size(), recorded.size(), heardFrames.size(), offset, offset + heardFrames.size() - 1);
}

// Root writes anywhere, so the folder is made read-only by a read-only bind mount that only the
// front end's own mount namespace sees.
TEST_F(RecordingE2e, AFolderThatCannotBeWrittenStopsTheRecordingNotTheStream) {
  if (FindOnPath("unshare").empty() || ::geteuid() != 0) GTEST_SKIP() << "needs root and unshare(1)";
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::filesystem::path folder = work_ / "locked";
  std::filesystem::create_directories(folder);
  std::vector<std::string> argv = {"unshare", "-m", "sh", "-c",
                                   "mount --make-rprivate / && mount --bind \"$0\" \"$0\" && "
                                   "mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                                   folder.string()};
  for (const std::string& arg : CliArgv(StreamArgs(server, (folder / "x.aac").string()))) argv.push_back(arg);
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(argv, {{kPasswordVariable, server.sourcePassword()}}, {}, work_ / "cli.out", Log("cli")));
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected: ", 1, kConnectWaitMs, &cli)) << LogText("cli");
  ASSERT_TRUE(WaitForText(Log("cli"), "Recording stopped: Read-only file system", 1, 5000, &cli)) << LogText("cli");
  // The stream goes on: a listener after the failure hears it.
  EXPECT_GT(FirstAdtsHeader(server.Listen("/live.aac", 1 << 20, 2000)).frames, 20u);
  StopCli(cli);
  EXPECT_EQ(CountOf(LogText("cli"), "Recording stopped"), 1) << LogText("cli");
  EXPECT_FALSE(std::filesystem::exists(folder / "x.aac"));
}

}  // namespace
}  // namespace qv::test
