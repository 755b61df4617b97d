// A scripted RTSP server on loopback for the push client's tests: it answers each request as
// the script says (a status, a closed connection or silence), keeps every request and every
// interleaved unit it got with the time it came, and can flood the connection or stop reading
// to see how the client copes. Plain POSIX, independent of the RTSP code under test.
//
//   qv::test::ScriptedRtspPeer peer({{{Ok(), SetupOk(), Ok()}}});
//   ... push to rtsp://127.0.0.1:<peer.port()>/... ...
//   ASSERT_TRUE(peer.WaitForClientClose(0, 2s));
//   const std::vector<ConnectionLog> logs = peer.Logs();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_peer.h"

namespace qv::test {

// What the peer's answers carry: the session it hands out and its Digest challenge.
inline constexpr const char* kPeerSessionId = "12345678";
inline constexpr const char* kPeerRealm = "QV Test Realm";
inline constexpr const char* kPeerNonce = "5d41402abc4b2a76";

struct PeerRequest {
  using Clock = std::chrono::steady_clock;

  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Clock::time_point at;
  Clock::time_point answeredAt;  // when the peer answered (or closed instead); at when silent

  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const;
  int CSeq() const { return Has("CSeq") ? std::stoi(Header("CSeq")) : -1; }
};

struct PeerUnit {
  uint8_t channel = 0;
  std::vector<uint8_t> payload;
  std::chrono::steady_clock::time_point at;
  size_t requestsBefore = 0;  // requests received before this unit
};

// Everything one connection carried, in order.
struct ConnectionLog {
  std::vector<PeerRequest> requests;
  std::vector<PeerUnit> units;
  bool clientClosed = false;  // the client ended the connection (EOF or reset)
  std::chrono::steady_clock::time_point closedAt;
  // Flood figures: bytes the peer wrote, and the longest time a write made no progress.
  uint64_t floodBytes = 0;
  double longestFloodStallSeconds = 0;
  int floodSendBuffer = 0;

  std::vector<std::string> Methods() const;
  std::vector<int> CSeqs() const;
  std::vector<const PeerUnit*> Units(uint8_t channel) const;
};

// How the peer answers one request. code > 0: a status line with that code and the extra
// header lines; kClose: the connection is closed instead; kSilent: no answer at all.
struct Answer {
  static constexpr int kClose = 0;
  static constexpr int kSilent = -1;
  int code = 200;
  std::string extraHeaders;
};

inline Answer Ok() { return {200, ""}; }
inline Answer SetupOk() {
  return {200, std::string("Session: ") + kPeerSessionId +
                   ";timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"};
}
inline Answer Challenge() {
  return {401, std::string("WWW-Authenticate: Digest realm=\"") + kPeerRealm + "\", nonce=\"" + kPeerNonce + "\"\r\n"};
}
inline Answer Refuse(int code) { return {code, ""}; }
inline Answer CloseInstead() { return {Answer::kClose, ""}; }
inline Answer Silent() { return {Answer::kSilent, ""}; }

// One script per connection, in the order the connections come; the answers go to the
// requests in the order they come, and requests past the script get 200 OK.
struct PeerScript {
  std::vector<std::vector<Answer>> connections;
  bool flood = false;  // once RTP flows, write interleaved channel-1 data as fast as it goes
  bool stallAfterStart = false;  // stop reading after the third request, until Resume
};

class ScriptedRtspPeer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kFloodFrameBytes = 1400;
  static constexpr int kFloodSendBuffer = 64 * 1024;

  // Listens on a free loopback port and serves one connection after the other on a thread of
  // its own until destroyed.
  explicit ScriptedRtspPeer(PeerScript script);
  ~ScriptedRtspPeer();
  ScriptedRtspPeer(const ScriptedRtspPeer&) = delete;
  ScriptedRtspPeer& operator=(const ScriptedRtspPeer&) = delete;

  int port() const { return listener_.port(); }
  // Reads again after a stall.
  void Resume() { resumed_ = true; }

  std::vector<ConnectionLog> Logs();
  // Waits until the predicate holds for the logs; false after the limit.
  bool WaitUntil(const std::function<bool(const std::vector<ConnectionLog>&)>& done, Clock::duration limit);
  // Waits for connection number `connection` (from 0) to carry at least n RTP packets.
  bool WaitForRtp(size_t connection, size_t n, Clock::duration limit);
  // Waits for the client to end connection number `connection`.
  bool WaitForClientClose(size_t connection, Clock::duration limit);

 private:
  void Run();
  template <typename F>
  void Update(size_t index, F change);
  bool Parse(int fd, size_t index, std::string& buffer, const std::vector<Answer>& answers, size_t& requestCount,
             bool& rtpSeen);
  void Serve(int fd, size_t index, const std::vector<Answer>& answers);

  PeerScript script_;
  LoopbackListener listener_;
  std::string floodChunk_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> resumed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnectionLog> logs_;
  std::thread thread_;
};

// The lines of an SDP body (CR LF ends each one).
std::vector<std::string> SdpLines(const std::string& body);
// Where `line` stands in `lines`; lines.size() when it is not there.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& line);

}  // namespace qv::test
