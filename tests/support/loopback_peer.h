// Scripted loopback peers for the socket and sender tests: a listener on a free port (or two neighbouring
// ones), a port that refuses every connect, and bounded reads and writes on the accepted
// connection. Plain POSIX, independent of the socket code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/deadline.h"
#include "platform/unique_fd.h"

namespace qv::test {

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// A TCP socket bound to 127.0.0.1:port (0: any free port); its port number, 0 on failure.
inline int BindLoopback(const UniqueFd& fd, int port) {
  sockaddr_in at = LoopbackAddress(port);
  socklen_t length = sizeof at;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    return 0;
  }
  return ntohs(at.sin_port);
}

// Starts a non-blocking connect to 127.0.0.1:port in fd and tells whether it completed
// within waitMs. fd keeps the socket either way: a connect still pending stays queued.
inline bool ConnectLoopback(UniqueFd& fd, int port, int waitMs) {
  fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const sockaddr_in to = LoopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Claims `port` for the rest of this process's life, across every process on the machine:
// an abstract unix socket named after it is bound and kept open (the kernel lets only one
// process bind a name, and drops it when that process ends, however it ends). False when
// another process, or an earlier claim here, holds it.
inline bool ClaimLoopbackPort(int port) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string name = "qv-test-loopback-port-" + std::to_string(port);
  std::memcpy(at.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: the abstract namespace
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), length) != 0) return false;
  static std::mutex mutex;
  static std::vector<UniqueFd> claims;
  std::lock_guard lock(mutex);
  claims.push_back(std::move(fd));
  return true;
}

// The kernel's ephemeral range, from which it picks the local port of every connect.
inline std::pair<int, int> EphemeralPortRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (!(in >> low >> high) || low <= 0 || high < low) return {32768, 60999};
  return {low, high};
}

// The first of `count` neighbouring loopback ports that are free now and stay this process's
// own, or 0. For a server started as a process, which binds them itself a moment later. Tests
// run side by side, so a port the kernel merely found free could be gone by then: these come
// from below the ephemeral range, where no connect anywhere takes one by chance, and each is
// claimed (ClaimLoopbackPort), so no other test process picks it too.
inline int FreeLoopbackPort(int count = 1) {
  const auto [ephemeralLow, ephemeralHigh] = EphemeralPortRange();
  int low = std::max(1024, ephemeralLow / 2), high = ephemeralLow - 1;
  if (high - low < 1000) {  // no room below: above the range then
    low = ephemeralHigh + 1;
    high = 65535;
  }
  if (high - low < 1000) {  // nor above: what the kernel finds free, unclaimed
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return count == 1 ? BindLoopback(fd, 0) : 0;
  }
  std::random_device seed;
  std::mt19937 random(seed() ^ static_cast<unsigned>(::getpid()));
  const int span = high - low + 1 - (count - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = low + static_cast<int>(random() % static_cast<unsigned>(span));
    bool free = true;
    for (int port = first; free && port < first + count; ++port) {
      UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      free = BindLoopback(probe, port) == port;
    }
    if (!free) continue;
    bool claimed = true;
    for (int port = first; claimed && port < first + count; ++port) claimed = ClaimLoopbackPort(port);
    // A partial claim keeps its names: harmless, and never handed out again.
    if (claimed) return first;
  }
  return 0;
}

// A loopback port that refuses every connect for as long as the object lives: a socket holds
// it bound (so no one else takes it) but never listens.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(BindLoopback(fd_, 0)) {}
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_;
};

class LoopbackListener {
 public:
  // port 0: any free port; a negative port makes an empty listener. receiveBufferBytes > 0
  // gives accepted connections a small receive buffer, so a peer that does not read stalls
  // the sender soon. backlog 0 with one connection queued and never accepted makes every
  // further connect hang.
  explicit LoopbackListener(int port = 0, int receiveBufferBytes = 0, int backlog = 8) {
    if (port < 0) return;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receiveBufferBytes > 0) {
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    const int bound = BindLoopback(fd, port);
    if (bound == 0 || ::listen(fd.get(), backlog) != 0) return;
    port_ = bound;
    fd_ = std::move(fd);
  }

  bool ok() const { return fd_.valid(); }
  int port() const { return port_; }

  // The next connection within timeoutMs, or an invalid fd. nonBlocking: for a peer that
  // polls its connection and must never hang in a read or a write.
  UniqueFd Accept(int timeoutMs, bool nonBlocking = false) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return UniqueFd();
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0)));
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// Listeners on two neighbouring ports P and P + 1, as a SHOUTcast server has them.
struct ListenerPair {
  ListenerPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      LoopbackListener first;
      if (!first.ok() || first.port() >= 65535) continue;
      LoopbackListener second(first.port() + 1);
      if (!second.ok()) continue;
      base = std::move(first);
      next = std::move(second);
      return;
    }
  }
  bool ok() const { return base.ok() && next.ok(); }
  LoopbackListener base{-1};
  LoopbackListener next{-1};
};

struct ReadOutcome {
  std::string bytes;
  bool eof = false;    // the peer shut its side down in order
  bool reset = false;  // the connection was reset instead
};

// Reads until end of stream, maxBytes, or the deadline.
inline ReadOutcome ReadUntilEof(int fd, int timeoutMs, size_t maxBytes = 64 << 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  ReadOutcome out;
  char buffer[65536];
  while (out.bytes.size() < maxBytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) != 1) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out.bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      out.eof = true;
      break;
    } else if (errno == ECONNRESET) {
      out.reset = true;
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  return out;
}

// Reads exactly n bytes unless the deadline or the end of stream comes first.
inline std::string ReadExactly(int fd, size_t n, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  char buffer[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) != 1) break;
    const size_t want = std::min(sizeof buffer, n - out.size());
    const ssize_t got = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) break;
    if (got > 0) out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

inline bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qv::test
