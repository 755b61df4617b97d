// The alarm commands with real programs: how a typed command line becomes words, what the
// command gets, that commands run one at a time in order, and the status lines for a command
// that cannot start, fails, runs too long or gives way in a full queue; a runner that goes
// leaves no process behind.
#include "session/alarm_commands.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "process_group.h"
#include "scoped_variable.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

constexpr auto kBound = 10s;

TEST(SplitCommandLine, SplitsLikeShellWordsWithoutAnyExpansion) {
  struct Case {
    const char* text;
    std::optional<Words> words;
  };
  const Case cases[] = {
      {"", Words{}},
      {" \t \n", Words{}},
      {"notify", Words{"notify"}},
      {"  a  b\tc ", Words{"a", "b", "c"}},
      {"mail -s 'Silence on air' ops@example.org", Words{"mail", "-s", "Silence on air", "ops@example.org"}},
      // Inside "...", a backslash escapes only " \ $ `; before anything else it stays.
      {R"(say "it's \"off\" \$HOME \` \\ \n")", Words{"say", R"(it's "off" $HOME ` \ \n)"}},
      // Inside '...' nothing is special, not even a backslash.
      {R"('a\b "c"')", Words{R"(a\b "c")"}},
      {R"(a\ b \'c \\)", Words{"a b", "'c", "\\"}},
      {R"('' "" x)", Words{"", "", "x"}},
      {R"(ab'c d'"e f"g)", Words{"abc de fg"}},
      // What a shell would expand or act on is plain text here.
      {"x$HOME *.txt ~ ~/bin `id` $(id) a|b >f 2>&1 c; d& #e %u",
       Words{"x$HOME", "*.txt", "~", "~/bin", "`id`", "$(id)", "a|b", ">f", "2>&1", "c;", "d&", "#e", "%u"}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {R"("a\")", std::nullopt},
      {"trail\\", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.text), c.words) << c.text;
  }
}

// The runner's status lines as they come, for the test thread to wait on.
class Lines {
 public:
  AlarmCommands::Report Sink() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    };
  }
  // The lines once there are at least n of them, or those there are after the bound.
  Words WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return lines_.size() >= n; });
    return lines_;
  }
  Words Now() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Words lines_;
};

// A shell script as the command, the test's folder as $1.
Words Script(const test::TempDir& dir, const std::string& body, Words args = {}) {
  Words argv = {"sh", "-c", body, "sh", dir.path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Writes the script's pid, which is also its group's id, to $1/pid once it has set itself up.
constexpr const char* kReady = "d=$1; ready() { echo $$ > \"$d/pid.tmp\"; mv \"$d/pid.tmp\" \"$d/pid\"; }; ";

pid_t ReadyPid(const test::TempDir& dir) {
  if (!test::WaitUntil([&] { return std::filesystem::exists(dir / "pid"); }, kBound)) return -1;
  return std::stoi(test::ReadTextFile(dir / "pid"));
}

TEST(AlarmCommands, RunsTheCommandWithItsWordsInACleanEnvironment) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The front ends block these for their signalfd; the runner's thread inherits the mask.
  sigset_t block, before;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  test::ScopedVariable password("QUORVALET_PASSWORD_X", "secret");
  test::ScopedVariable replaced("LANGUAGE", "ours");
  test::ScopedVariable other("QV_ALARM_TEST_OTHER", "not for a notifier");
  Lines lines;
  AlarmCommands runner(lines.Sink());
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Set once the runner exists: the environment is read for each run.
  test::ScopedVariable late("LC_MESSAGES", "C.UTF-8");

  const std::string body =
      "d=$1; shift; printf '%s\\n' \"$@\" > \"$d/args\"; "
      // What the command was given, before a shell makes its own list out of it.
      "tr '\\0' '\\n' < /proc/$$/environ > \"$d/env\"; : > \"$d/done\"";
  runner.Run({"on-silence", Script(dir, body, {"two words", "$HOME", "*"}),
              {{"QV_EVENT", "silence"}, {"QV_STATION", "Radio X"}, {"LANGUAGE", "run"}}});
  // Straight from the runner's thread, without a shell between, as some shells clear their mask.
  runner.Run({"on-silence", {"cp", "/proc/self/status", (dir / "status").string()}, {}});
  // Commands run in order, so this one's line says those before have ended, and nothing came of
  // them.
  runner.Run({"on-sound", {"sh", "-c", "exit 5"}, {}});
  EXPECT_EQ(lines.WaitFor(1), Words{"The on-sound command failed (exit status 5)."});

  ASSERT_TRUE(std::filesystem::exists(dir / "done"));
  EXPECT_EQ(test::ReadTextFile(dir / "args"), "two words\n$HOME\n*\n");
  const std::string env = "\n" + test::ReadTextFile(dir / "env");
  EXPECT_NE(env.find("\nQV_EVENT=silence\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nQV_STATION=Radio X\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nLC_MESSAGES=C.UTF-8\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("QUORVALET_PASSWORD_X"), std::string::npos) << env;
  EXPECT_EQ(env.find("QV_ALARM_TEST_OTHER"), std::string::npos) << "a clean environment: " << env;
  EXPECT_EQ(test::CountOf(env, "\nLANGUAGE="), 1) << env;
  EXPECT_NE(env.find("\nLANGUAGE=run\n"), std::string::npos) << env;
  EXPECT_EQ(test::StatusMask(test::ReadTextFile(dir / "status"), "SigBlk"), 0u);
}

TEST(AlarmCommands, RunsCommandsOneAtATimeInOrderAndReportsTheFailedOnes) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  Lines lines;
  AlarmCommands runner(lines.Sink());
  const std::string marks = "echo \"$2+\" >> \"$1/log\"; sleep 0.3; echo \"$2-\" >> \"$1/log\"";
  // Four at once: one runs, three wait.
  runner.Run({"on-silence", Script(dir, marks, {"A"}), {}});
  runner.Run({"on-silence", {"qv-no-such-notifier", "--mail"}, {}});
  runner.Run({"on-sound", Script(dir, marks, {"B"}), {}});
  runner.Run({"on-sound", {"sh", "-c", "exit 3"}, {}});
  ASSERT_EQ(lines.WaitFor(2).size(), 2u);
  runner.Run({"on-silence", {"sh", "-c", "kill -KILL $$"}, {}});

  EXPECT_EQ(lines.WaitFor(3), (Words{
                                  "The on-silence command could not start: qv-no-such-notifier: No such file or directory.",
                                  "The on-sound command failed (exit status 3).",
                                  "The on-silence command failed (signal 9).",
                              }));
  EXPECT_EQ(test::ReadTextFile(dir / "log"), "A+\nA-\nB+\nB-\n");
}

TEST(AlarmCommands, NamesAProgramThatCannotStartInOnePrintableLine) {
  const std::string x61(61, 'x');
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\xC3\xA9";  // é
  std::string accentsKept;
  for (int i = 0; i < 19; ++i) accentsKept += "\xC3\xA9";
  struct Case {
    std::string program;
    std::string shown;
  };
  const Case cases[] = {
      {"qv-\x1b[31mred\n\x7f", "qv-?[31mred??: No such file or directory"},
      {"qv-\xC2\x9B" "31m", "qv-?31m: No such file or directory"},
      {"/", "/: Permission denied"},
      // 100 bytes at most, and not a broken character.
      {x61 + accents, x61 + accentsKept + "...: No such file or directory"},
  };
  Lines lines;
  AlarmCommands runner(lines.Sink());
  for (const Case& c : cases) runner.Run({"on-sound", {c.program}, {}});
  const Words got = lines.WaitFor(std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], "The on-sound command could not start: " + cases[i].shown + ".");
  }
}

TEST(AlarmCommands, DropsTheOldestWaitingCommandWhenTheQueueIsFull) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  Lines lines;
  AlarmCommands runner(lines.Sink());
  runner.Run({"on-silence", Script(dir, ": > \"$1/started\"; while [ ! -e \"$1/go\" ]; do sleep 0.05; done"), {}});
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(dir / "started"); }, kBound));
  // One more than may wait: the first of them gives way.
  const char* const whats[] = {"on-silence", "on-sound", "on-sound", "on-sound", "on-sound"};
  for (int i = 0; i < 5; ++i) runner.Run({whats[i], Script(dir, "echo $2 >> \"$1/log\"", {std::to_string(i + 1)}), {}});
  std::ofstream(dir / "go").close();

  EXPECT_TRUE(test::WaitUntil([&] { return test::ReadTextFile(dir / "log") == "2\n3\n4\n5\n"; }, kBound))
      << test::ReadTextFile(dir / "log");
  EXPECT_EQ(lines.Now(), Words{"The on-silence command was dropped: 4 alarm commands were already waiting."});
}

TEST(AlarmCommands, StopsACommandThatRunsTooLongWithEverythingItStarted) {
  ASSERT_TRUE(test::BecomeSubreaper());
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"sleeps", "ready; sleep 1000"},
      {"ignores SIGTERM", "trap '' TERM; ready; sleep 1000"},
      {"starts a grandchild", "sleep 1000 & ready; wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    Lines lines;
    AlarmCommands runner(lines.Sink(), 500ms);
    const auto t0 = Clock::now();
    runner.Run({"on-silence", Script(dir, std::string(kReady) + c.body), {}});
    const pid_t pgid = ReadyPid(dir);
    ASSERT_GT(pgid, 0);

    EXPECT_EQ(lines.WaitFor(1), Words{"The on-silence command ran for 0.5 s and was stopped."});
    EXPECT_GE(Clock::now() - t0, 500ms);
    EXPECT_TRUE(test::GroupGone(pgid, kBound));
  }
}

TEST(AlarmCommands, GoingAwayEndsTheRunningCommandAtOnceAndDropsTheWaiting) {
  ASSERT_TRUE(test::BecomeSubreaper());
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  Lines lines;
  auto runner = std::make_unique<AlarmCommands>(lines.Sink(), 60s);
  runner->Run({"on-silence", Script(dir, std::string(kReady) + "trap '' TERM; sleep 1000 & ready; wait"), {}});
  runner->Run({"on-sound", Script(dir, ": > \"$1/second\""), {}});
  const pid_t pgid = ReadyPid(dir);
  ASSERT_GT(pgid, 0);

  const auto t0 = Clock::now();
  runner.reset();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(test::GroupGone(pgid, kBound));
  EXPECT_FALSE(std::filesystem::exists(dir / "second"));
  EXPECT_EQ(lines.Now(), Words{});
}

}  // namespace
}  // namespace qv
