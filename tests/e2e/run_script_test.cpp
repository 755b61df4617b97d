// `make run` on a fresh machine without a display and with nothing stored: the run script
// streams for real to a private Icecast2 server, prints an address ffprobe can open while it
// runs, and on Ctrl-C ends everything it started and exits 0.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "process.h"
#include "temp_dir.h"

namespace qv {
namespace {

// Processes whose command line mentions `text` (the run's own temporary folder).
int ProcessesMentioning(const std::string& text) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::ReadTextFile("/proc/" + name + "/cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    count += cmdline.find(text) != std::string::npos ? 1 : 0;
  }
  ::closedir(proc);
  return count;
}

TEST(RunScriptE2e, AFirstRunStreamsToAPrivateServerAndCtrlCEndsEverythingWithStatusZero) {
  const char* cli = std::getenv("QV_CLI_PATH");
  const std::string source = QV_SOURCE_DIR;
  ASSERT_NE(cli, nullptr);
  test::TempDir dir("qv-runscript");
  ASSERT_TRUE(dir.ok());
  const auto home = dir / "home";
  const auto tmp = dir / "tmp";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(tmp);
  // icecast2 started as root drops to nobody, who must reach its folder under TMPDIR.
  using std::filesystem::perms;
  std::filesystem::permissions(dir.path(), perms::owner_all | perms::group_read | perms::group_exec |
                                               perms::others_read | perms::others_exec);
  std::filesystem::permissions(tmp, perms::all);

  test::ChildProcess script;
  const auto log = dir / "run.out";       // the script's own lines
  const auto status = dir / "run.err";    // the headless front end's status lines
  ASSERT_TRUE(script.Start({source + "/scripts/run.sh"},
                           {{"CLI", cli},
                            {"HOME", home.string()},
                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                            {"TMPDIR", tmp.string()},
                            {"RUN_SECONDS", "60"}},  // a bound for a test that goes wrong
                           {"DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "QUORVALET_PASSWORD"}, log, status));
  ASSERT_TRUE(test::WaitForText(status, "Listen: http://127.0.0.1:", 1, 30000, &script))
      << test::ReadTextFile(log) << test::ReadTextFile(status);
  const std::string text = test::ReadTextFile(log);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(text, found, std::regex("run: listen to +(http://127\\.0\\.0\\.1:[0-9]+/live\\.aac)")))
      << text;
  const std::string url = found[1];
  EXPECT_NE(test::ReadTextFile(status).find("Listen: " + url), std::string::npos) << test::ReadTextFile(status);
  EXPECT_NE(text.find("make run RUN_ARGS=\"--destination icecast --url HOST"), std::string::npos) << text;

  const auto probe = dir / "probe.txt";
  const std::optional<int> probed =
      test::RunToEnd({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,profile,sample_rate,channels",
                      "-of", "default=nw=1", url},
                     probe, dir / "probe.err", 20000);
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(*probed, 0) << test::ReadTextFile(dir / "probe.err");
  const std::string streams = test::ReadTextFile(probe);
  EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
  EXPECT_NE(streams.find("profile=HE-AAC"), std::string::npos) << streams;
  EXPECT_NE(streams.find("channels=2"), std::string::npos) << streams;

  // What it started runs in its own temporary folder under TMPDIR.
  EXPECT_GE(ProcessesMentioning(tmp.string()), 2);  // the sound server and icecast2 at least
  ASSERT_TRUE(script.Signal(SIGINT));
  const std::optional<int> exit = script.WaitExit(15000);
  ASSERT_TRUE(exit.has_value()) << test::ReadTextFile(log);
  EXPECT_EQ(*exit, 0) << test::ReadTextFile(log);
  EXPECT_EQ(ProcessesMentioning(tmp.string()), 0);
  // Its own folder is gone (sound clients may leave their runtime folder, pulse-*, beside it).
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("qv-run-")) << entry.path() << " left behind";
  }
}

}  // namespace
}  // namespace qv
