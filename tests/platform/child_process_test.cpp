// Child processes with real programs: what the child is given (words, environment, stdin,
// descriptors, signals), how its end is told, and that stopping it or dropping it ends its
// whole group and leaves nothing, not even a zombie.
#include "platform/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <filesystem>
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

constexpr auto kBound = 10s;

// A shell script as the child, its positional parameters after it; "sh" is found on PATH.
std::vector<std::string> Script(const std::string& body, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"sh", "-c", body, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> PathOnly() { return {"PATH=/usr/bin:/bin"}; }

bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ChildProcess, GetsItsWordsTheGivenEnvironmentAndNothingElseOfOurs) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  test::ScopedVariable ours("QV_CHILD_TEST_OURS", "1");
  // A descriptor opened without close-on-exec, as a library might leave one.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);

  const std::string body =
      "d=$1; shift; printf '%s\\n' \"$@\" > \"$d/args\"; tr '\\0' '\\n' < /proc/$$/environ > \"$d/env\"; "
      "readlink /proc/self/fd/0 > \"$d/stdin\"; "
      "if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo open; else echo closed; fi > \"$d/leak\"";
  std::vector<std::string> env = PathOnly();
  env.push_back("GIVEN=two words");
  ChildProcess child;
  ASSERT_EQ(child.Start(Script(body, {dir.path().string(), "two words", "*", "$HOME", ""}), env), 0);
  ::close(leaky);
  ASSERT_TRUE(child.running());
  const auto end = child.WaitFor(10000);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->succeeded());
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.pidfd(), -1);

  EXPECT_EQ(test::ReadTextFile(dir / "args"), "two words\n*\n$HOME\n\n");
  // Exactly what it was given: none of ours, such as QV_CHILD_TEST_OURS.
  EXPECT_EQ(test::ReadTextFile(dir / "env"), "PATH=/usr/bin:/bin\nGIVEN=two words\n");
  EXPECT_EQ(test::ReadTextFile(dir / "stdin"), "/dev/null\n");
  EXPECT_EQ(test::ReadTextFile(dir / "leak"), "closed\n");
}

TEST(ChildProcess, StartsWithNoBlockedAndNoIgnoredSignals) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // As the front ends do for their signalfd, and as a network program does for SIGPIPE.
  sigset_t block, before;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  struct sigaction ignore {}, oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);

  // cp copies its own status; no shell in between, as some shells clear their signal mask.
  ChildProcess child;
  const int started = child.Start(std::vector<std::string>{"cp", "/proc/self/status", (dir / "status").string()},
                                  PathOnly());
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_EQ(started, 0);
  const auto end = child.WaitFor(10000);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->succeeded());

  const std::string status = test::ReadTextFile(dir / "status");
  const std::optional<uint64_t> blocked = test::StatusMask(status, "SigBlk");
  const std::optional<uint64_t> ignored = test::StatusMask(status, "SigIgn");
  ASSERT_TRUE(blocked && ignored) << status;
  // glibc sets its own two signals below SIGRTMIN to ignored in every child it spawns, and keeps
  // them out of every signal set we could pass; a glibc program installs its handlers for them
  // itself when it needs them.
  uint64_t libcOwn = 0;
  for (int n = 32; n < SIGRTMIN; ++n) libcOwn |= uint64_t{1} << (n - 1);
  EXPECT_EQ(*blocked, 0u) << status;
  EXPECT_EQ(*ignored & ~libcOwn, 0u) << status;
}

TEST(ChildProcess, TellsHowItEndedOrWhyItCouldNotStart) {
  struct Ending {
    const char* body;
    bool bySignal;
    int value;
  };
  const Ending endings[] = {
      {"exit 0", false, 0},
      {"exit 3", false, 3},
      {"kill -KILL $$", true, SIGKILL},
      {"kill -TERM $$", true, SIGTERM},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.body);
    ChildProcess child;
    ASSERT_EQ(child.Start(Script(e.body), PathOnly()), 0);
    const auto end = child.WaitFor(10000);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->bySignal, e.bySignal);
    EXPECT_EQ(end->value, e.value);
    EXPECT_EQ(end->succeeded(), !e.bySignal && e.value == 0);
  }

  struct Refusal {
    std::vector<std::string> argv;
    int error;
  };
  const Refusal refusals[] = {
      {{"qv-no-such-program"}, ENOENT},
      {{"/nonexistent/qv-notifier"}, ENOENT},
      {{"/"}, EACCES},
      {{}, EINVAL},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.argv.empty() ? "(no words)" : r.argv[0]);
    ChildProcess child;
    EXPECT_EQ(child.Start(r.argv, PathOnly()), r.error);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.pidfd(), -1);
  }
}

TEST(ChildProcess, StopEndsTheWholeGroupWhateverItDoesWithSigterm) {
  ASSERT_TRUE(test::BecomeSubreaper());
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Each script creates "ready" once it has set itself up.
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"sleeps", ": > \"$1/ready\"; exec sleep 1000"},
      {"ignores SIGTERM", "trap '' TERM; : > \"$1/ready\"; sleep 1000"},
      {"leaves a grandchild", "sleep 1000 & : > \"$1/ready\"; wait"},
      {"ends on SIGTERM, its grandchild ignores it",
       "(trap '' TERM; exec sleep 1000) & : > \"$1/ready\"; exec sleep 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "ready");
    ChildProcess child;
    ASSERT_EQ(child.Start(Script(c.body, {dir.path().string()}), PathOnly()), 0);
    const pid_t pid = child.pid();
    EXPECT_EQ(::getpgid(pid), pid);
    ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(dir / "ready"); }, kBound));
    EXPECT_FALSE(child.TryReap());

    const auto t0 = Clock::now();
    const auto end = child.Stop();
    EXPECT_LT(Clock::now() - t0, 5s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->bySignal);
    EXPECT_FALSE(child.running());
    EXPECT_TRUE(Reaped(pid));
    EXPECT_TRUE(test::GroupGone(pid, kBound));
  }
}

TEST(ChildProcess, DroppingARunningChildEndsItsGroupAndReapsIt) {
  ASSERT_TRUE(test::BecomeSubreaper());
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  pid_t pid = -1;
  {
    ChildProcess child;
    ASSERT_EQ(child.Start(Script("trap '' TERM; sleep 1000 & : > \"$1/ready\"; wait", {dir.path().string()}),
                          PathOnly()),
              0);
    pid = child.pid();
    ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(dir / "ready"); }, kBound));
  }
  EXPECT_TRUE(Reaped(pid));
  EXPECT_TRUE(test::GroupGone(pid, kBound));
}

}  // namespace
}  // namespace qv
