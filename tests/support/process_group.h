// Whether every process of a group has gone, for tests of code that ends a child's whole group.
// A killed grandchild is orphaned and stays a zombie, still a member of its group, until some
// ancestor reaps it; not every init of a container does, so the test process takes that on.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace qv::test {

// Orphans of this process's descendants come to it rather than to init. Call before starting
// the children.
inline bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// Reaps what of the group has come to this process and polls until kill(-pgid, 0) finds no
// process, nor kill(pgid, 0) its leader: whether that happened within `limit`. Only once the
// group's leader has been reaped by its owner: before, this could take the leader's status
// away from it.
inline bool GroupGone(pid_t pgid, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    // The leader too: it names the group, so a child that never got a group of its own would
    // pass the first test alone.
    if (::kill(-pgid, 0) == -1 && errno == ESRCH && ::kill(pgid, 0) == -1 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qv::test
