// A one-connection loopback server for tests of short request/reply queries: accepts one
// connection, reads until the request is whole, sends its reply in timed segments, then shuts its
// sending side (the end of the reply) or stays silent; and keeps reading until the client closes,
// so a test can compare the whole request and see that nothing followed it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "platform/deadline.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

namespace qv::test {

struct ReplySegment {
  int pauseMs;  // before these bytes go out
  std::string bytes;
};

class ScriptedReplyPeer {
 public:
  // Tells from what arrived so far that the request is whole.
  using RequestComplete = std::function<bool(const std::string& received)>;
  // How long the peer waits for the connection, the request and the client's close; far above
  // any bound of the queries under test.
  static constexpr int kBoundMs = 15000;

  ScriptedReplyPeer(std::vector<ReplySegment> segments, bool closeAfter, RequestComplete requestComplete)
      : thread_([this, segments = std::move(segments), closeAfter, requestComplete = std::move(requestComplete)] {
          Run(segments, closeAfter, requestComplete);
        }) {}
  ~ScriptedReplyPeer() { Finish(); }
  ScriptedReplyPeer(const ScriptedReplyPeer&) = delete;
  ScriptedReplyPeer& operator=(const ScriptedReplyPeer&) = delete;

  int port() const { return listener_.port(); }
  bool accepted() const { return accepted_; }
  // Ends the peer; then received() holds everything the client sent.
  void Finish() {
    done_.Set();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& received() const { return received_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads what the client sends until `enough` says so; false when the client closed, the
  // bound passed or the peer was finished.
  bool ReadUntil(int fd, Clock::time_point deadline, const RequestComplete& enough) {
    Event* stops[] = {&done_};
    while (!enough(received_)) {
      if (WaitForAny(stops, MsLeft(deadline), fd, SocketInterest::Readable).kind != WaitResult::Kind::Socket) {
        return false;
      }
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return false;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  void Run(const std::vector<ReplySegment>& segments, bool closeAfter, const RequestComplete& requestComplete) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    // Accept in slices, so the end of a test that never connects is seen within one.
    UniqueFd connection;
    while (!connection) {
      if (done_.IsSet() || Clock::now() >= deadline) return;
      connection = listener_.Accept(50);
    }
    accepted_ = true;
    if (!ReadUntil(connection.get(), deadline, requestComplete)) return;
    for (const ReplySegment& segment : segments) {
      if (segment.pauseMs > 0 && WaitForEvent(done_, segment.pauseMs)) return;
      if (!WriteAll(connection.get(), segment.bytes)) return;
    }
    if (closeAfter) ::shutdown(connection.get(), SHUT_WR);
    // Until the client closes its side, or the test is over.
    ReadUntil(connection.get(), deadline, [](const std::string&) { return false; });
  }

  LoopbackListener listener_;
  Event done_{Event::Mode::ManualReset};
  std::atomic<bool> accepted_{false};
  std::string received_;
  std::thread thread_;  // last: starts once everything it uses is there
};

}  // namespace qv::test
