// `make run` on a fresh machine without a display and with nothing stored: the run script
// streams for real to a private Icecast2 server, prints an address ffprobe can open while it
// runs, and on Ctrl-C ends everything it started and exits 0. Its temporary folder is its own:
// no other user can put a settings file there for the encoder to read.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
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

// Whether another user (nobody, 65534) can create a file in `folder`: tried by a child process
// that becomes that user. nullopt when this process cannot become another user (not root).
std::optional<bool> OtherUserCanCreateIn(const std::filesystem::path& folder) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) return std::nullopt;
  const std::string target = (folder / "planted.conf").string();  // before the fork: no allocation after
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
  return WEXITSTATUS(status) == 0;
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
  // TMPDIR as /tmp is: every user can reach it and make files in it (icecast2 started as root
  // drops to nobody, who must reach /usr/share/icecast2 only).
  using std::filesystem::perms;
  std::filesystem::permissions(dir.path(), perms::owner_all | perms::group_read | perms::group_exec |
                                               perms::others_read | perms::others_exec);
  std::filesystem::permissions(tmp, perms::all | perms::sticky_bit);

  // The encoder the script starts is this wrapper, which writes down what the encoder finds at
  // its start (the settings file it is given and that file's folder) and then becomes it.
  const auto record = dir / "found.txt";
  const auto wrapper = dir / "cli-wrapper.sh";
  {
    std::ofstream file(wrapper);
    file << "#!/bin/bash\n"
            "settings= previous=\n"
            "for arg in \"$@\"; do [ \"$previous\" = --settings ] && settings=$arg; previous=$arg; done\n"
            "if [ -n \"$settings\" ]; then\n"
            "  { stat -c 'file %F %a %u %s' -- \"$settings\" || echo 'file missing'\n"
            "    stat -c 'folder %a %u' -- \"$(dirname -- \"$settings\")\"\n"
            "    echo \"args $*\"; } >>\"$QV_TEST_FOUND\" 2>&1\n"
            "fi\n"
            "exec \"$QV_TEST_CLI\" \"$@\"\n";
    ASSERT_TRUE(file);
  }
  std::filesystem::permissions(wrapper, perms::owner_all);

  test::ChildProcess script;
  const auto log = dir / "run.out";       // the script's own lines
  const auto status = dir / "run.err";    // the headless front end's status lines
  ASSERT_TRUE(script.Start({source + "/scripts/run.sh"},
                           {{"CLI", wrapper.string()},
                            {"QV_TEST_CLI", cli},
                            {"QV_TEST_FOUND", record.string()},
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

  // What it started runs in its own temporary folder under TMPDIR, which is its user's alone.
  EXPECT_GE(ProcessesMentioning(tmp.string()), 2);  // the sound server and icecast2 at least
  std::filesystem::path runFolder;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with("qv-run-")) runFolder = entry.path();
  }
  ASSERT_FALSE(runFolder.empty()) << "no qv-run-* folder in " << tmp;
  struct stat folder {};
  ASSERT_EQ(::lstat(runFolder.c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u) << std::oct << (folder.st_mode & 07777);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  // Another local user cannot plant a settings file (or anything else) there.
  const std::optional<bool> planted = OtherUserCanCreateIn(runFolder);
  if (planted) {
    EXPECT_FALSE(*planted) << "another user created a file in " << runFolder;
  }

  // The settings file the encoder was given existed before it started: an empty, regular file
  // the script made, its user's alone, in that folder; and nothing stored turns on a title
  // source, a recording or the RTSP server.
  const std::string seen = test::ReadTextFile(record);
  EXPECT_NE(seen.find("file regular empty file 600 " + std::to_string(::geteuid()) + " 0\n"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("folder 700 " + std::to_string(::geteuid()) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("--settings " + runFolder.string() + "/"), std::string::npos) << seen;
  for (const char* off : {" --no-metadata", " --no-record", " --no-serve-rtsp"}) {
    EXPECT_NE(seen.find(off), std::string::npos) << off << " in " << seen;
  }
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
