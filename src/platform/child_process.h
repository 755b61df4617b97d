// A program started without a shell, in a process group of its own, waited for through a pidfd
// so that a worker can wait for it and for its stop event at once. The alarm commands run the
// operator's notifier scripts this way: whatever the script starts in turn stays in its group,
// so ending the group ends all of it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace qv {

// How a child ended: its exit status, or the signal that ended it.
struct ChildEnd {
  bool bySignal = false;
  int value = 0;  // the exit status, or the signal number with bySignal
  bool succeeded() const { return !bySignal && value == 0; }
};

class ChildProcess {
 public:
  // What a stopped child gets between SIGTERM and SIGKILL to save its work; short, since the
  // destructor of whoever owns it waits that long.
  static constexpr int kTerminateGraceMs = 1000;
  // After SIGKILL the kernel ends a process as soon as it leaves the system call it is in; one
  // stuck in an uninterruptible one is given up on after this.
  static constexpr int kReapAfterKillMs = 1000;

  ChildProcess() = default;
  // Stop: a child never outlives its owner, and no zombie stays behind.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path, or a name looked up on this program's PATH) with argv as given and
  // exactly `env` ("NAME=value" entries) as its environment. The child gets a process group of
  // its own, no blocked signals, default dispositions for every signal (but the two that glibc
  // keeps for itself, which its spawn leaves ignored), stdin from /dev/null, this program's
  // stdout and stderr, and no other descriptor. 0 when it runs, else the errno that says why
  // it could not start (ENOENT for a program that is not there, EINVAL for an empty argv or a
  // child already running).
  int Start(std::span<const std::string> argv, std::span<const std::string> env);

  // Started and not yet reaped.
  bool running() const { return pid_ > 0; }
  // Also the id of its process group. -1 when not running.
  pid_t pid() const { return pid_; }
  // Becomes readable when the child has ended: for WaitForAny beside a stop event.
  int pidfd() const { return pidfd_.get(); }

  // Reaps the child when it has ended: how it ended; nullopt while it runs (or when nothing
  // runs). What it left running in its group is its own business.
  std::optional<ChildEnd> TryReap();
  // Waits at most timeoutMs for the child to end, then reaps it as TryReap does.
  std::optional<ChildEnd> WaitFor(int timeoutMs);

  // Ends the child's whole group: SIGTERM, up to graceMs for the child to end, then SIGKILL for
  // whatever of the group is left, and reaps the child. How it ended; nullopt when nothing ran,
  // or in the rare case that the child did not end within kReapAfterKillMs of SIGKILL.
  std::optional<ChildEnd> Stop(int graceMs = kTerminateGraceMs);

 private:
  std::optional<ChildEnd> Reap(int options);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

}  // namespace qv
