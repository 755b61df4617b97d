/*
 * Serves connections one at a time: the behaviour runs on the accepting thread, so the next client
 * waits in the backlog until it returns.
 */
#include "peer_thread.h"

#include <poll.h>
#include <sys/socket.h>

#include <utility>

namespace qv::test {

PeerThread::PeerThread(Options options, Serve serve, BetweenAccepts between)
    : options_(options),
      serve_(std::move(serve)),
      between_(std::move(between)),
      listener_(0, options.receiveBufferBytes, options.backlog) {
  if (listener_.ok()) thread_ = std::thread([this] { Run(); });
}

void PeerThread::Stop() {
  // Set before the join, or Run would never leave its loop. A repeated call finds nothing to join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PeerThread::Run() {
  while (!stop_) {
    if (between_) between_();
    UniqueFd connection = listener_.Accept(options_.acceptSliceMs);
    if (connection) serve_(std::move(connection));
  }
}

std::string PeerThread::ReadHead(int fd, std::chrono::milliseconds bound) const {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!stop_ && std::chrono::steady_clock::now() < deadline && head.find("\r\n\r\n") == std::string::npos) {
    pollfd r{fd, POLLIN, 0};
    // Waits in short slices so the loop rechecks the stop and the deadline, which can be overrun
    // by about 100 ms.
    if (::poll(&r, 1, 100) != 1) continue;
    char c = 0;
    if (::recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  return head;
}

}  // namespace qv::test
