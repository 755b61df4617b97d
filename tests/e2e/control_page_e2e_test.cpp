// The control port's live page in a real browser: the headless front end streams a tone to a
// private Icecast2 with --control on a free loopback port and --metadata push, and
// control_page_test.py (beside this file) opens the page in headless Chromium through Selenium:
// the page is live and says Connected, its meters follow the tone's two steps and agree with
// /status.json, a title POSTed from the page shows there, nothing but the page's own origin is
// asked for, nothing is logged as an error, and the phone and desktop screenshots land in the
// build folder. The title then also reaches the listeners' server, as any title source's does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "icecast_server.h"
#include "loopback_peer.h"
#include "tone.h"
#include "wait_until.h"

namespace qv::test {
namespace {

// AAC LC stereo 48 kbps at 32 kHz: the lightest preset to encode; the page is what counts.
constexpr int kPreset = 9;
constexpr int kRate = 32000;
constexpr int kChannels = 2;
const std::string kMount = "/live.aac";

// The tone steps between the fixture's level (half of full scale, about -6 dBFS) and a quarter
// of full scale (about -12 dBFS) every second, so the meters must move to pass. Both sines make
// whole cycles in a second: no step clicks.
constexpr double kQuietAmplitude = kToneAmplitude / 2;
constexpr double kStepSeconds = 1.0;

// Debian's python3-selenium belongs to Debian's own interpreter; another python3 earlier on the
// PATH (a version manager's) would not find it.
constexpr const char* kPython = "/usr/bin/python3";
// The script's word for "the browser, its driver or Selenium is missing".
constexpr int kToolsMissing = 77;

constexpr int kConnectWaitMs = 15000;  // the first capture block alone may take 2 s
constexpr int kControlWaitMs = 10000;
// The script's own waits are 15 s at most each, its meter reads 5 s; a browser's start on a busy
// machine takes a few seconds more.
constexpr int kScriptWaitMs = 180000;
constexpr int kTitleWaitMs = 10000;
constexpr int kExitAfterSignalMs = 5000;

std::vector<int16_t> SteppedTonePcm() {
  const std::vector<ChannelTones> tones = {{kToneHz}, {kRightToneHz}};
  const std::vector<int16_t> loud = TonePcm(kRate, kStepSeconds, kToneAmplitude, tones);
  const std::vector<int16_t> quiet = TonePcm(kRate, kStepSeconds, kQuietAmplitude, tones);
  std::vector<int16_t> pcm;
  for (int s = 0; s < kToneSeconds; ++s) {
    const std::vector<int16_t>& step = s % 2 == 0 ? loud : quiet;
    pcm.insert(pcm.end(), step.begin(), step.end());
  }
  return pcm;
}

double Dbfs(double amplitude) { return 20.0 * std::log10(amplitude); }

// Why the browser test cannot run here, or empty. On CI every tool is installed by
// scripts/install-deps.sh, so there a missing one is a failure, not a reason to skip.
std::string BrowserToolsMissing(const std::filesystem::path& work) {
  if (FindOnPath("chromium").empty()) return "chromium is not installed";
  if (FindOnPath("chromedriver").empty()) return "chromedriver (chromium-driver) is not installed";
  const auto found = RunToEnd({kPython, "-c", "import selenium"}, work / "selenium.out", work / "selenium.err", 30000);
  if (found != 0) return "Selenium (python3-selenium) is not installed for " + std::string(kPython);
  return {};
}

bool OnCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

class ControlPageE2e : public IcecastE2eTest {
 protected:
  // The build folder: beside this test program (the build makes both).
  static std::filesystem::path BuildDir() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  }

  IcecastServer server_;
  std::unique_ptr<ChildProcess> cli_;
};

TEST_F(ControlPageE2e, TheLivePageShowsTheStreamInABrowser) {
  if (const std::string why = BrowserToolsMissing(work_); !why.empty()) {
    if (OnCi()) GTEST_FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string script = std::string(QV_SOURCE_DIR) + "/tests/e2e/control_page_test.py";

  ASSERT_TRUE(sound_.UseFileInput("stepped_tone.raw", SteppedTonePcm()));
  ASSERT_TRUE(server_.Start()) << server_.ErrorLog();
  const int controlPort = FreeLoopbackPort();
  ASSERT_NE(controlPort, 0);
  const std::string port = std::to_string(server_.port());
  cli_ = StartCli("cli",
                  {"--preset", std::to_string(kPreset), "--destination", "icecast", "--url", "127.0.0.1", "--port",
                   port, "--filename", kMount.substr(1), "--name", "E2E Control Page", "--title",
                   "Before the first song", "--metadata", "push", "--control",
                   "127.0.0.1:" + std::to_string(controlPort)},
                  server_.sourcePassword());
  ASSERT_TRUE(cli_);
  const std::string url = "http://127.0.0.1:" + std::to_string(controlPort) + "/";
  ASSERT_TRUE(WaitForText(Log("cli"), "Control: " + url + "\n", 1, kControlWaitMs, cli_.get())) << LogText("cli");
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected: 127.0.0.1:" + port + kMount, 1, kConnectWaitMs, cli_.get()))
      << LogText("cli") << server_.ErrorLog();

  // The script runs as the leader of a session of its own, with the browser and its driver in
  // it, so whatever of them outlives the script (one that overran its time) ends with it.
  const std::string title = "Band <b>&amp;</b> Orchestra \u2013 S\u00f8ng " + std::to_string(::getpid());
  const std::filesystem::path out = work_ / "page.out";
  ChildProcess page;
  ASSERT_TRUE(page.Start({"setsid", kPython, script, url, "--out", BuildDir().string(), "--title", title,
                          "--loud-db", std::to_string(Dbfs(kToneAmplitude)), "--quiet-db",
                          std::to_string(Dbfs(kQuietAmplitude))},
                         out));
  const pid_t session = page.pid();
  const std::optional<int> exit = page.WaitExit(kScriptWaitMs);
  ::kill(-session, SIGKILL);
  page.Kill();
  const std::string said = ReadTextFile(out);
  std::printf("%s", said.c_str());
  ASSERT_TRUE(exit.has_value()) << "the browser test ran past " << kScriptWaitMs << " ms\n" << said;
  if (*exit == kToolsMissing && !OnCi()) GTEST_SKIP() << said;
  EXPECT_EQ(*exit, 0) << said << LogText("cli");

  // The title the page pushed went to the stream as a title source's does, and on to the
  // listeners' server (which writes markup characters its own way: its plain part is compared).
  EXPECT_TRUE(WaitForText(Log("cli"), "Title: " + title + "\n", 1, kTitleWaitMs)) << LogText("cli");
  const std::string plainPart = "Orchestra";
  const std::string tail = "S\u00f8ng " + std::to_string(::getpid());
  std::string onServer;
  EXPECT_TRUE(WaitUntil(
      [&] {
        onServer = IcecastServer::SourceField(server_.FetchStatusJson().value_or(""), kMount, "title").value_or("");
        return onServer.find(plainPart) != std::string::npos && onServer.ends_with(tail);
      },
      std::chrono::milliseconds(kTitleWaitMs)))
      << "the server's title: " << onServer;

  ASSERT_TRUE(cli_->Signal(SIGTERM));
  const auto cliExit = cli_->WaitExit(kExitAfterSignalMs);
  ASSERT_TRUE(cliExit.has_value()) << LogText("cli");
  EXPECT_EQ(*cliExit, 0) << LogText("cli");
}

}  // namespace
}  // namespace qv::test
