// A real RTSP server that takes a pushed AAC stream, started on a free loopback port and
// writing what it receives to an ADTS file:
//   - ffmpeg's RTSP listen mode (one connection, exits after TEARDOWN);
//   - GStreamer's RTSP server in record mode (a small Python program run with the system
//     interpreter), optionally asking for Digest authentication.
//
//   qv::test::RtspReceiver receiver;
//   ASSERT_TRUE(receiver.Start(RtspReceiver::Kind::Ffmpeg, dir)) << receiver.Log();
//   ... push to rtsp://127.0.0.1:<receiver.port()>/<RtspReceiver::kPath> ...
//   receiver.WaitStreamDone(10000);  // after TEARDOWN: ffmpeg ends, GStreamer's file is whole
//   receiver.Stop();            // SIGTERM, then SIGKILL, by its own process id
//
// The process also gets SIGKILL when the thread that started it ends, so a test that dies
// leaves nothing behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace qv::test {

// One RTP packet as the receiver took it off the connection: when (the steady clock's time:
// both read CLOCK_MONOTONIC), and its sequence number and timestamp.
struct RtpArrival {
  std::chrono::steady_clock::time_point at;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
};

class RtspReceiver {
 public:
  enum class Kind { Ffmpeg, GStreamer };

  // The resource the stream is pushed to.
  static constexpr const char* kPath = "live.sdp";
  // How long a receiver waits to be listening; and how long it lives at most.
  static constexpr int kStartTimeoutMs = 10000;
  static constexpr int kLifetimeSeconds = 120;

  RtspReceiver() = default;
  ~RtspReceiver() { Stop(); }
  RtspReceiver(const RtspReceiver&) = delete;
  RtspReceiver& operator=(const RtspReceiver&) = delete;

  // Why a kind cannot run on this machine (program or bindings missing), or empty.
  static std::string Unavailable(Kind kind);

  // Starts the receiver with its files in dir and waits until it listens. With a user name,
  // the GStreamer server asks for Digest authentication with these credentials (ffmpeg's
  // listen mode knows none). False with the reason in Log() otherwise.
  bool Start(Kind kind, const std::filesystem::path& dir, const std::string& user = "",
             const std::string& password = "");

  // Before Start, GStreamer only: note every RTP packet of every stream as it arrives, for
  // RtpArrivals.
  void NoteRtpArrivals();
  // The packets noted so far, in the order they came, across the streams one after the other.
  std::vector<RtpArrival> RtpArrivals() const;

  int port() const { return port_; }
  std::string Url() const;
  const std::filesystem::path& output() const { return output_; }
  std::string Log() const;

  // Exit code within timeoutMs (128 + signal when killed); nullopt while it runs.
  std::optional<int> WaitExit(int timeoutMs);
  // Waits at most timeoutMs until the receiver is done with a stream that ended with TEARDOWN
  // and output() holds all it will: ffmpeg has ended with status 0, GStreamer's server has taken
  // the stream's pipeline down (it goes on listening).
  bool WaitStreamDone(int timeoutMs);
  // SIGTERM, SIGKILL after 5 s. Safe twice.
  void Stop();

 private:
  // The line the GStreamer server prints once a stream's pipeline is down.
  static constexpr const char* kStreamDoneLine = "stream done\n";

  Kind kind_ = Kind::Ffmpeg;
  ChildProcess child_;
  int port_ = 0;
  std::filesystem::path output_;
  std::filesystem::path log_;
  bool noteArrivals_ = false;
  std::filesystem::path arrivals_;
};

// True when a socket listens on 127.0.0.1:port, read from the kernel's socket table rather
// than by connecting: ffmpeg's listen mode takes one connection only, and a probe would use it.
bool IsListeningOnLoopback(int port);

}  // namespace qv::test
