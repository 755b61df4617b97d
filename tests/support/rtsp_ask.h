// A player's side of one RTSP exchange, driven by hand on a connected socket: for tests that
// play the built-in server's stream without a real player, to reach states a player would
// not (a DESCRIBE never followed by PLAY, a player that stops reading).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "loopback_peer.h"
#include "platform/deadline.h"

namespace qv::test {

// Sends `request` on fd and returns the answer: its header block and, when it announces one,
// its body; nothing that came after them. What came before timeoutMs when the answer is not
// whole by then (empty when the request could not be sent).
inline std::string AskRtsp(int fd, const std::string& request, int timeoutMs = 5000) {
  if (!WriteAll(fd, request)) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string answer;
  for (;;) {
    const size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t length = answer.find("Content-Length: ");
      const size_t body = length == std::string::npos ? 0 : std::stoul(answer.substr(length + 16));
      if (answer.size() >= end + 4 + body) return answer.substr(0, end + 4 + body);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) != 1) return answer;
    // Small reads: a player that stops reading after PLAY takes little of the stream with it.
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace qv::test
