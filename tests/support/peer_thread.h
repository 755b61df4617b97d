// The frame of a test's look-alike server: a listener on a free loopback port and one thread
// that accepts its connections and hands each to the peer's own behaviour, until the object
// ends. A peer keeps only what it does with a connection (and between connections); the
// listener, the thread, the stop and the join are here.
//
// A peer holds its PeerThread as its last member: the thread then starts once everything its
// behaviour touches exists, and is joined before any of that goes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "loopback_peer.h"
#include "platform/unique_fd.h"

namespace qv::test {

class PeerThread {
 public:
  struct Options {
    int receiveBufferBytes = 0;  // > 0: accepted connections get this small receive buffer
    int backlog = 8;
    int acceptSliceMs = 100;  // how long one accept waits; the stop is seen within one slice
  };
  // Runs on the thread with each accepted connection.
  using Serve = std::function<void(UniqueFd connection)>;
  // Runs on the thread before every accept, connection or not (may be empty).
  using BetweenAccepts = std::function<void()>;

  explicit PeerThread(Serve serve, BetweenAccepts between = {})
      : PeerThread(Options{}, std::move(serve), std::move(between)) {}
  PeerThread(Options options, Serve serve, BetweenAccepts between = {});
  ~PeerThread() { Stop(); }
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;

  // False when no listener could be set up; then no thread runs.
  bool ok() const { return listener_.ok(); }
  int port() const { return listener_.port(); }
  bool stopping() const { return stop_; }
  // Ends the thread and joins it: an accept sees the stop within its slice, ReadHead within
  // 100 ms; a behaviour that waits on its own must look at stopping().
  void Stop();

  // Reads a request's head, up to and with its blank line, one byte at a time so nothing after
  // it is taken: what came when the head was whole, the connection ended, `bound` passed or
  // the peer was stopped.
  std::string ReadHead(int fd, std::chrono::milliseconds bound) const;

 private:
  void Run();

  Options options_;
  Serve serve_;
  BetweenAccepts between_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once everything it uses is there
};

}  // namespace qv::test
