// Scripted loopback peers for the socket and sender tests: a listener on a free port (or two neighbouring
// ones), and bounded reads and writes on the accepted connection. Plain POSIX, independent of
// the socket code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace qv::test {

inline int MsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class LoopbackListener {
 public:
  // port 0: any free port; a negative port makes an empty listener. receiveBufferBytes > 0
  // gives accepted connections a small receive buffer, so a peer that does not read stalls
  // the sender soon.
  explicit LoopbackListener(int port = 0, int receiveBufferBytes = 0) {
    if (port < 0) return;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receiveBufferBytes > 0) {
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      return;
    }
    port_ = ntohs(at.sin_port);
    fd_ = std::move(fd);
  }

  bool ok() const { return fd_.valid(); }
  int port() const { return port_; }

  // The next connection within timeoutMs, or an invalid fd.
  UniqueFd Accept(int timeoutMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return UniqueFd();
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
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
    if (::poll(&p, 1, MsUntil(deadline)) != 1) break;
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
    if (::poll(&p, 1, MsUntil(deadline)) != 1) break;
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
