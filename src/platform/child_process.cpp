#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/event.h"

namespace qv {
namespace {

// The spawn attributes and file actions, released on every way out of Start.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int error = 0;

  SpawnSetup() {
    error = ::posix_spawnattr_init(&attr);
    if (error != 0) return;
    error = ::posix_spawn_file_actions_init(&actions);
    if (error != 0) ::posix_spawnattr_destroy(&attr);
  }
  ~SpawnSetup() {
    if (error == 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      ::posix_spawnattr_destroy(&attr);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage, so a C++ caller cannot link
// it; the system call itself is the same.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<char*> NullTerminated(std::span<const std::string> texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (const std::string& t : texts) list.push_back(const_cast<char*>(t.c_str()));
  list.push_back(nullptr);
  return list;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (running()) Stop();
}

int ChildProcess::Start(std::span<const std::string> argv, std::span<const std::string> env) {
  if (running() || argv.empty()) return EINVAL;
  SpawnSetup setup;
  if (setup.error != 0) return setup.error;

  // The front ends block SIGTERM and SIGINT to read them from a signalfd, and a network program
  // ignores SIGPIPE; a child inherits both across exec, and a script that cannot be interrupted
  // or dies on a closed pipe without a word is not what its author tested.
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  int error = ::posix_spawnattr_setsigmask(&setup.attr, &none);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  // Group id 0: a group of its own, named after the child, so one kill reaches all it starts.
  if (error == 0) error = ::posix_spawnattr_setpgroup(&setup.attr, 0);
  if (error == 0) {
    error = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF);
  }
  // No reading from whatever terminal or pipe we were started with, and none of our sockets or
  // files: a notifier has no business holding a server connection open.
  if (error == 0) error = ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (error != 0) return error;

  std::vector<char*> args = NullTerminated(argv);
  std::vector<char*> envp = NullTerminated(env);
  pid_t pid = -1;
  // glibc waits for the exec, so a program that cannot be run comes back here as the error.
  error = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
  if (error != 0) return error;

  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    // A child we could not wait for beside a stop event is one we must not keep.
    error = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  pid_ = pid;
  pidfd_.reset(fd);
  return 0;
}

std::optional<ChildEnd> ChildProcess::Reap(int options) {
  if (!running()) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  pid_ = -1;
  pidfd_.reset();
  // ECHILD: the status is gone (SIGCHLD ignored); the child has ended all the same.
  if (r < 0) return std::nullopt;
  if (WIFSIGNALED(status)) return ChildEnd{true, WTERMSIG(status)};
  return ChildEnd{false, WEXITSTATUS(status)};
}

std::optional<ChildEnd> ChildProcess::TryReap() { return Reap(WNOHANG); }

std::optional<ChildEnd> ChildProcess::WaitFor(int timeoutMs) {
  if (!running()) return std::nullopt;
  WaitForAny({}, timeoutMs, pidfd_.get(), SocketInterest::Readable);
  return Reap(WNOHANG);
}

std::optional<ChildEnd> ChildProcess::Stop(int graceMs) {
  if (!running()) return std::nullopt;
  // The child is not reaped before the SIGKILL: until then its pid, and with it the group id,
  // cannot be given to another process, so the kill cannot hit a stranger's group.
  ::kill(-pid_, SIGTERM);
  // A stopped script would sit on its SIGTERM for the whole grace.
  ::kill(-pid_, SIGCONT);
  WaitForAny({}, graceMs, pidfd_.get(), SocketInterest::Readable);
  // Also when the child ended on SIGTERM: what it started may ignore it.
  ::kill(-pid_, SIGKILL);
  return WaitFor(kReapAfterKillMs);
}

}  // namespace qv
