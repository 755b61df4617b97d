// A pseudo-terminal pair standing in for a serial port: the test writes as the automation
// system on the master side; the program under test opens the slave side by its path, as it
// would open /dev/ttyS0 or a USB adapter.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/deadline.h"
#include "platform/unique_fd.h"

namespace qv::test {

class PtyPair {
 public:
  PtyPair() {
    // Non-blocking, so a write that finds the terminal's buffer full waits only as long as
    // Write allows.
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) == 0) slavePath_ = name;
  }

  bool ok() const { return master_.valid() && !slavePath_.empty(); }
  // The device path the program opens, e.g. /dev/pts/3.
  const std::string& slavePath() const { return slavePath_; }

  // Writes all bytes on the master side within timeoutMs.
  bool Write(const std::string& bytes, int timeoutMs = 2000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p{master_.get(), POLLOUT, 0};
      if (::poll(&p, 1, MsLeft(deadline)) != 1) return false;
    }
    return true;
  }

 private:
  UniqueFd master_;
  std::string slavePath_;
};

}  // namespace qv::test
