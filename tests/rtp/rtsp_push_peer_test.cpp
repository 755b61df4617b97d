// The RTSP push client against a scripted RTSP peer on loopback: the requests and their CSeq
// numbers, Digest, the RTP sequence numbers that follow them, the sender reports, TEARDOWN,
// the exchange chosen after a refusal, the 10-s and 20-s retry paths, a stop cutting every
// wait short, and a peer that floods the connection while the stream runs. The session runs
// for real: a private sound server gives paced capture of a known tone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "rtp/rtsp_push_sender.h"
#include "rtp/rtsp_digest.h"
#include "recording_observer.h"
#include "session/session_factory.h"
#include "sound_server.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::IsLost;
using test::IsStep;
using test::RecordingObserver;

constexpr int kRtpPreset = 11;  // AAC LC stereo 64 kbit/s at 44.1 kHz: 1024 samples per frame
constexpr uint32_t kLcSamplesPerFrame = 1024;
constexpr double kFramesPerSecond = 44100.0 / kLcSamplesPerFrame;
constexpr const char* kPath = "live.sdp";
constexpr const char* kSessionId = "12345678";
constexpr const char* kRealm = "QV Test Realm";
constexpr const char* kNonce = "5d41402abc4b2a76";
// The first capture block of an idle null sink can take about 2 s.
constexpr auto kFirstPacketWait = 8s;
constexpr auto kStopBound = 500ms;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// ---------------------------------------------------------------------------------------------
// The scripted peer

struct PeerRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Clock::time_point at;
  Clock::time_point answeredAt;  // when the peer answered (or closed instead); at when silent

  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
  bool Has(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
  int CSeq() const { return Has("CSeq") ? std::stoi(Header("CSeq")) : -1; }
};

struct PeerUnit {
  uint8_t channel = 0;
  std::vector<uint8_t> payload;
  Clock::time_point at;
  size_t requestsBefore = 0;  // requests received before this unit
};

struct ConnectionLog {
  std::vector<PeerRequest> requests;
  std::vector<PeerUnit> units;
  bool clientClosed = false;  // the client ended the connection (EOF or reset)
  Clock::time_point closedAt;
  // Flood figures: bytes the peer wrote, and the longest time a write made no progress.
  uint64_t floodBytes = 0;
  double longestFloodStallSeconds = 0;
  int floodSendBuffer = 0;

  std::vector<std::string> Methods() const {
    std::vector<std::string> m;
    for (const auto& r : requests) m.push_back(r.method);
    return m;
  }
  std::vector<int> CSeqs() const {
    std::vector<int> c;
    for (const auto& r : requests) c.push_back(r.CSeq());
    return c;
  }
  std::vector<const PeerUnit*> Units(uint8_t channel) const {
    std::vector<const PeerUnit*> u;
    for (const auto& unit : units) {
      if (unit.channel == channel) u.push_back(&unit);
    }
    return u;
  }
};

// How the peer answers one request. code > 0: a status line with that code and the extra
// header lines; kClose: the connection is closed instead; kSilent: no answer at all.
struct Answer {
  static constexpr int kClose = 0;
  static constexpr int kSilent = -1;
  int code = 200;
  std::string extraHeaders;
};

Answer Ok() { return {200, ""}; }
Answer SetupOk() {
  return {200, std::string("Session: ") + kSessionId + ";timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"};
}
Answer Challenge() {
  return {401, std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", nonce=\"" + kNonce + "\"\r\n"};
}
Answer Refuse(int code) { return {code, ""}; }
Answer CloseInstead() { return {Answer::kClose, ""}; }
Answer Silent() { return {Answer::kSilent, ""}; }

// One script per connection, in the order the connections come; the answers go to the
// requests in the order they come, and requests past the script get 200 OK.
struct PeerScript {
  std::vector<std::vector<Answer>> connections;
  bool flood = false;  // once RTP flows, write interleaved channel-1 data as fast as it goes
  bool stallAfterStart = false;  // stop reading after the third request, until Resume
};

class ScriptedRtspPeer {
 public:
  static constexpr size_t kFloodFrameBytes = 1400;
  static constexpr int kFloodSendBuffer = 64 * 1024;

  explicit ScriptedRtspPeer(PeerScript script) : script_(std::move(script)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener_.get(), 4) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &length) == 0) {
      port_ = ntohs(at.sin_port);
    }
    // RTCP-like filler: interleaved frames on channel 1 holding receiver-report-looking bytes.
    for (size_t i = 0; i < 46; ++i) {
      std::string frame = {'$', '\x01', static_cast<char>(kFloodFrameBytes >> 8), static_cast<char>(kFloodFrameBytes & 0xFF)};
      frame += std::string("\x81\xC9\x00\x07", 4);
      frame.resize(4 + kFloodFrameBytes, static_cast<char>(i));
      floodChunk_ += frame;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedRtspPeer() {
    stop_ = true;
    thread_.join();
  }

  int port() const { return port_; }
  // Reads again after a stall.
  void Resume() { resumed_ = true; }

  std::vector<ConnectionLog> Logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  // Waits until the predicate holds for the logs; false after the limit.
  bool WaitUntil(const std::function<bool(const std::vector<ConnectionLog>&)>& done, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(logs_); });
  }

 private:
  void Run() {
    size_t index = 0;
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) continue;
      {
        std::lock_guard lock(mutex_);
        logs_.emplace_back();
      }
      const std::vector<Answer> answers =
          index < script_.connections.size() ? script_.connections[index] : std::vector<Answer>{};
      Serve(fd.get(), index, answers);
      ++index;
    }
  }

  template <typename F>
  void Update(size_t index, F change) {
    {
      std::lock_guard lock(mutex_);
      change(logs_[index]);
    }
    changed_.notify_all();
  }

  bool WriteAnswer(int fd, const PeerRequest& request, const Answer& answer) {
    std::string text = "RTSP/1.0 " + std::to_string(answer.code) + (answer.code == 200 ? " OK" : " Refused") +
                       "\r\nCSeq: " + request.Header("CSeq") + "\r\n" + answer.extraHeaders + "\r\n";
    size_t done = 0;
    const auto deadline = Clock::now() + 2s;
    while (done < text.size() && Clock::now() < deadline) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
    return done == text.size();
  }

  // Cuts complete requests and interleaved units off the front of the buffer. False when the
  // script closed the connection.
  bool Parse(int fd, size_t index, std::string& buffer, const std::vector<Answer>& answers, size_t& requestCount,
             bool& rtpSeen) {
    for (;;) {
      if (buffer.empty()) return true;
      if (buffer[0] == '$') {
        if (buffer.size() < 4) return true;
        const size_t length = (static_cast<uint8_t>(buffer[2]) << 8) | static_cast<uint8_t>(buffer[3]);
        if (buffer.size() < 4 + length) return true;
        PeerUnit unit;
        unit.channel = static_cast<uint8_t>(buffer[1]);
        unit.payload.assign(buffer.begin() + 4, buffer.begin() + 4 + static_cast<std::ptrdiff_t>(length));
        unit.at = Clock::now();
        unit.requestsBefore = requestCount;
        if (unit.channel == 0) rtpSeen = true;
        buffer.erase(0, 4 + length);
        Update(index, [&](ConnectionLog& log) { log.units.push_back(std::move(unit)); });
        continue;
      }
      const size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      PeerRequest request;
      request.at = Clock::now();
      std::string head = buffer.substr(0, end + 2);
      size_t lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      request.method = first.substr(0, first.find(' '));
      request.uri = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      size_t contentLength = 0;
      for (size_t at = lineEnd + 2; at < head.size();) {
        const size_t next = head.find("\r\n", at);
        const std::string line = head.substr(at, next - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          if (!value.empty() && value[0] == ' ') value.erase(0, 1);
          request.headers.emplace_back(line.substr(0, colon), value);
          if (line.substr(0, colon) == "Content-length") contentLength = std::stoul(value);
        }
        at = next + 2;
      }
      if (buffer.size() < end + 4 + contentLength) return true;
      request.body = buffer.substr(end + 4, contentLength);
      buffer.erase(0, end + 4 + contentLength);

      const Answer answer = requestCount < answers.size() ? answers[requestCount] : Ok();
      ++requestCount;
      bool keep = true;
      if (answer.code == Answer::kClose) {
        keep = false;
      } else if (answer.code > 0) {
        keep = WriteAnswer(fd, request, answer);
      }
      request.answeredAt = Clock::now();
      Update(index, [&](ConnectionLog& log) { log.requests.push_back(std::move(request)); });
      if (!keep) return false;
    }
  }

  void Serve(int fd, size_t index, const std::vector<Answer>& answers) {
    if (script_.flood) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kFloodSendBuffer, sizeof kFloodSendBuffer);
    std::string buffer;
    size_t requestCount = 0;
    bool rtpSeen = false;
    size_t floodOffset = 0;
    uint64_t floodBytes = 0;
    double longestStall = 0;
    Clock::time_point lastProgress;
    bool flooding = false;
    char chunk[65536];
    while (!stop_) {
      const bool wantFlood = script_.flood && rtpSeen;
      if (wantFlood && !flooding) {
        flooding = true;
        lastProgress = Clock::now();
      }
      const bool stalled = script_.stallAfterStart && requestCount >= 3 && !resumed_;
      pollfd p{fd, static_cast<short>((stalled ? 0 : POLLIN) | (flooding ? POLLOUT : 0)), 0};
      ::poll(&p, 1, 20);
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          buffer.append(chunk, static_cast<size_t>(n));
          if (!Parse(fd, index, buffer, answers, requestCount, rtpSeen)) break;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          Update(index, [](ConnectionLog& log) {
            log.clientClosed = true;
            log.closedAt = Clock::now();
          });
          break;
        }
      }
      if (flooding) {
        const ssize_t n = ::send(fd, floodChunk_.data() + floodOffset, floodChunk_.size() - floodOffset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        const auto now = Clock::now();
        if (n > 0) {
          floodOffset = (floodOffset + static_cast<size_t>(n)) % floodChunk_.size();
          floodBytes += static_cast<uint64_t>(n);
          longestStall = std::max(longestStall, Seconds(now - lastProgress));
          lastProgress = now;
        } else {
          longestStall = std::max(longestStall, Seconds(now - lastProgress));
        }
      }
    }
    if (script_.flood) {
      int sendBuffer = 0;
      socklen_t length = sizeof sendBuffer;
      ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
      Update(index, [&](ConnectionLog& log) {
        log.floodBytes = floodBytes;
        log.longestFloodStallSeconds = longestStall;
        log.floodSendBuffer = sendBuffer;
      });
    }
  }

  PeerScript script_;
  UniqueFd listener_;
  int port_ = 0;
  std::string floodChunk_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> resumed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnectionLog> logs_;
  std::thread thread_;
};

// A loopback port nobody listens on: a socket is bound to it (so no one else takes it) but
// never listens, so every connect is refused.
class DeadPort {
 public:
  DeadPort() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&at), &length) == 0) {
      port_ = ntohs(at.sin_port);
    }
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The session side

class PushSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sound_ = new test::SoundServer();
    if (!sound_->Start()) return;
    // 60 s of a 1 kHz tone, stereo 44.1 kHz: longer than any test streams.
    const int rate = 44100;
    std::vector<int16_t> pcm;
    pcm.reserve(static_cast<size_t>(rate) * 60 * 2);
    for (int i = 0; i < rate * 60; ++i) {
      const auto v = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
      pcm.push_back(v);
      pcm.push_back(v);
    }
    const auto raw = sound_->WriteRawPcm("tone.raw", pcm);
    sound_->WriteAsoundrc("qvtest", raw, "Deterministic test input");
  }
  static void TearDownTestSuite() {
    delete sound_;
    sound_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sound_ != nullptr && sound_->IsRunning()) << "no sound server"; }

  static StreamParams Params(const std::string& host, int port, const std::string& user = "",
                             const std::string& password = "", const std::string& title = "") {
    DialogValues v;
    v.destinationIndex = 0;
    v.url = "rtsp://" + host;
    v.port = port;
    v.fileName = kPath;
    v.user = user;
    v.password = password;
    v.presetIndex = kRtpPreset;
    v.name = "Push Test";
    v.description = "A scripted peer";
    v.title = title;
    v.deviceKey = "alsa:qvtest";
    v.metersOn = false;
    return *BuildRtspStreamParams(v);
  }

  // Starts a session; the caller stops it.
  std::unique_ptr<EncoderSession> StartSession(const StreamParams& params) {
    auto session = CreateSession(params.type, observer_);
    if (session) session->StartSession(params);
    return session;
  }

  // StopSession's duration.
  static Clock::duration Stop(std::unique_ptr<EncoderSession>& session) {
    const auto t0 = Clock::now();
    session->StopSession();
    const auto took = Clock::now() - t0;
    session.reset();
    return took;
  }

  static test::SoundServer* sound_;
  RecordingObserver observer_{/*keepLevels=*/false};
};

test::SoundServer* PushSessionTest::sound_ = nullptr;

// Waits for the connection to carry at least n RTP packets.
bool WaitForRtp(ScriptedRtspPeer& peer, size_t connection, size_t n, Clock::duration limit) {
  return peer.WaitUntil(
      [&](const std::vector<ConnectionLog>& logs) {
        return logs.size() > connection && logs[connection].Units(0).size() >= n;
      },
      limit);
}

bool WaitForClientClose(ScriptedRtspPeer& peer, size_t connection, Clock::duration limit) {
  return peer.WaitUntil(
      [&](const std::vector<ConnectionLog>& logs) { return logs.size() > connection && logs[connection].clientClosed; },
      limit);
}

// The SDP lines of an ANNOUNCE body.
std::vector<std::string> SdpLines(const std::string& body) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < body.size();) {
    const size_t end = body.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(body.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

// Checks what one streaming connection carried, from the start request on: first a sender
// report with zero counts, then RTP with consecutive sequence numbers from firstSequence and
// timestamps one frame apart, all under one SSRC; the TEARDOWN continues the numbers.
void CheckStream(const ConnectionLog& log, size_t startIndex, uint16_t firstSequence, bool teardownExpected) {
  ASSERT_FALSE(log.units.empty());
  // Nothing interleaved before the stream was started.
  EXPECT_EQ(log.units.front().requestsBefore, startIndex + 1);
  const PeerUnit& first = log.units.front();
  ASSERT_EQ(first.channel, 1) << "the first unit after the start is the sender report";
  ASSERT_EQ(first.payload.size(), kSenderReportBytes);
  EXPECT_EQ(first.payload[0], 0x80);
  EXPECT_EQ(first.payload[1], 200);
  EXPECT_EQ(U32(first.payload, 20), 0u) << "packet count";
  EXPECT_EQ(U32(first.payload, 24), 0u) << "octet count";
  const uint32_t ssrc = U32(first.payload, 4);

  const std::vector<const PeerUnit*> rtp = log.Units(0);
  ASSERT_GE(rtp.size(), 20u);
  const uint32_t firstTimestamp = U32(rtp[0]->payload, 4);
  for (size_t i = 0; i < rtp.size(); ++i) {
    const std::vector<uint8_t>& p = rtp[i]->payload;
    ASSERT_GE(p.size(), 17u);
    ASSERT_EQ(p[0], 0x80);
    ASSERT_EQ(p[1], 0xE0);
    ASSERT_EQ(U16(p, 2), static_cast<uint16_t>(firstSequence + i)) << "packet " << i;
    ASSERT_EQ(U32(p, 4), firstTimestamp + static_cast<uint32_t>(i) * kLcSamplesPerFrame) << "packet " << i;
    ASSERT_EQ(U32(p, 8), ssrc);
    ASSERT_EQ(U16(p, 12), 16);
    ASSERT_EQ(U16(p, 14), static_cast<uint16_t>((p.size() - 16) << 3)) << "AU header of packet " << i;
  }
  const auto teardown = std::find_if(log.requests.begin(), log.requests.end(),
                                     [](const PeerRequest& r) { return r.method == "TEARDOWN"; });
  if (!teardownExpected) {
    EXPECT_EQ(teardown, log.requests.end());
    return;
  }
  ASSERT_NE(teardown, log.requests.end());
  EXPECT_EQ(teardown->CSeq(), static_cast<uint16_t>(firstSequence + rtp.size()))
      << "TEARDOWN continues from the last RTP sequence number";
  EXPECT_EQ(teardown->Header("Session"), kSessionId);
  EXPECT_EQ(teardown->Header("User-Agent"), "Talvo QUORVALET-PC");
}

// ---------------------------------------------------------------------------------------------

struct ExchangeRow {
  const char* name;
  const char* host;  // as typed; a name is resolved and the dotted address used
  std::string user;
  std::string password;
  std::vector<Answer> answers;
  std::vector<std::string> methods;
  std::vector<int> cseqs;
  uint16_t firstSequence;
};

void PrintTo(const ExchangeRow& row, std::ostream* os) { *os << row.name; }

class PushExchangeTest : public PushSessionTest, public ::testing::WithParamInterface<ExchangeRow> {};

TEST_P(PushExchangeTest, RequestsCSeqAndRtpSequenceFollowTheCounter) {
  const ExchangeRow& row = GetParam();
  ScriptedRtspPeer peer({{row.answers}});
  ASSERT_NE(peer.port(), 0);
  auto session = StartSession(Params(row.host, peer.port(), row.user, row.password));
  ASSERT_TRUE(WaitForRtp(peer, 0, 30, kFirstPacketWait + 2s)) << "no RTP";
  ASSERT_TRUE(observer_.WaitFor(IsStep(SessionStep::Connected), 1, 1s));
  const auto stopTook = Stop(session);
  EXPECT_LT(stopTook, kStopBound);
  ASSERT_TRUE(WaitForClientClose(peer, 0, 2s));

  const std::vector<ConnectionLog> logs = peer.Logs();
  ASSERT_EQ(logs.size(), 1u);
  const ConnectionLog& log = logs[0];
  std::vector<std::string> methods = row.methods;
  methods.push_back("TEARDOWN");
  EXPECT_EQ(log.Methods(), methods);
  std::vector<int> cseqs = log.CSeqs();
  cseqs.pop_back();  // the TEARDOWN's, checked against the RTP numbers below
  EXPECT_EQ(cseqs, row.cseqs);

  // The presentation URL carries the dotted address, also when a name was typed.
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/" + kPath;
  for (const PeerRequest& r : log.requests) {
    SCOPED_TRACE(r.method + " CSeq " + std::to_string(r.CSeq()));
    EXPECT_EQ(r.uri, r.method == "SETUP" ? url + "/trackID=1" : url);
    const bool authenticated = !row.user.empty() && r.CSeq() > 1;
    ASSERT_EQ(r.Has("Authorization"), authenticated);
    if (authenticated) {
      const std::string expected = "Digest username=\"" + row.user + "\", realm=\"" + kRealm + "\", nonce=\"" +
                                   kNonce + "\", uri=\"" + url + "\", response=\"" +
                                   DigestResponse(row.user, kRealm, row.password, r.method, url, kNonce) + "\"";
      EXPECT_EQ(r.Header("Authorization"), expected);
    }
  }

  // The record exchange: "a=control:*" at session level, mode=record, RECORD.
  const std::vector<std::string> sdp = SdpLines(log.requests[0].body);
  EXPECT_EQ(log.requests[0].Header("Content-Type"), "application/sdp");
  EXPECT_EQ(log.requests[0].Header("Content-length"), std::to_string(log.requests[0].body.size()));
  EXPECT_EQ(IndexOf(sdp, "a=control:*") + 1, IndexOf(sdp, "m=audio 0 RTP/AVP 96"));
  EXPECT_LT(IndexOf(sdp, "c=IN IP4 127.0.0.1"), sdp.size());
  EXPECT_LT(IndexOf(sdp, "a=rtpmap:96 MPEG4-GENERIC/44100/2"), sdp.size());
  EXPECT_EQ(sdp.back(), "a=control:trackID=1");
  const PeerRequest& setup = log.requests[log.requests.size() - 3];
  EXPECT_EQ(setup.Header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
  const PeerRequest& start = log.requests[log.requests.size() - 2];
  EXPECT_EQ(start.Header("Session"), kSessionId);
  EXPECT_EQ(start.Header("Range"), "npt=0.000-");

  CheckStream(log, log.requests.size() - 2, row.firstSequence, /*teardownExpected=*/true);
  std::printf("[ measured ] %s: CSeq", row.name);
  for (int c : log.CSeqs()) std::printf(" %d", c);
  std::printf(" (TEARDOWN last); RTP sequence %u..%u over %zu packets; stop took %.3f s\n",
              U16(log.Units(0).front()->payload, 2), U16(log.Units(0).back()->payload, 2), log.Units(0).size(),
              Seconds(stopTook));
  EXPECT_EQ(observer_.Count(SessionEvent::ConnectionLost), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PushExchangeTest,
    ::testing::Values(ExchangeRow{"WithoutAuthentication", "127.0.0.1", "", "", {Ok(), SetupOk(), Ok()},
                                  {"ANNOUNCE", "SETUP", "RECORD"}, {1, 2, 3}, 4},
                      ExchangeRow{"DigestAfter401HostByName", "localhost", "talvo", "s3cret",
                                  {Challenge(), Ok(), SetupOk(), Ok()},
                                  {"ANNOUNCE", "ANNOUNCE", "SETUP", "RECORD"}, {1, 2, 3, 4}, 5}),
    [](const ::testing::TestParamInfo<ExchangeRow>& row) { return std::string(row.param.name); });

// A refusal at SETUP of the record exchange: no start request, a 10-s pause, the retry notice,
// and the next attempt uses the play exchange. Its PLAY is refused by a closed connection (as
// ffmpeg refuses a PLAY), so the third attempt goes back to the record exchange and streams.
TEST_F(PushSessionTest, RefusalPausesTenSecondsAndTheNextAttemptSwitchesTheExchange) {
  ScriptedRtspPeer peer({{{Ok(), Refuse(461)}, {Ok(), SetupOk(), CloseInstead()}, {Ok(), SetupOk(), Ok()}}});
  auto session = StartSession(Params("127.0.0.1", peer.port()));
  const auto firstLost = observer_.WaitFor(IsLost(StreamFamily::Rtp), 1, 15s);
  ASSERT_TRUE(firstLost);
  const auto secondLost = observer_.WaitFor(IsLost(StreamFamily::Rtp), 2, 15s);
  ASSERT_TRUE(secondLost);
  ASSERT_TRUE(WaitForRtp(peer, 2, 20, kFirstPacketWait + 2s));
  Stop(session);
  ASSERT_TRUE(WaitForClientClose(peer, 2, 2s));
  const std::vector<ConnectionLog> logs = peer.Logs();
  ASSERT_EQ(logs.size(), 3u);

  // Attempt 1: record exchange, refused at SETUP; the client leaves without another request.
  EXPECT_EQ(logs[0].Methods(), (std::vector<std::string>{"ANNOUNCE", "SETUP"}));
  EXPECT_EQ(logs[0].requests[1].Header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
  EXPECT_TRUE(logs[0].clientClosed);
  const double firstPause = Seconds(*firstLost - logs[0].requests[1].answeredAt);
  EXPECT_GE(firstPause, 9.95);
  EXPECT_LT(firstPause, 10.6);

  // Attempt 2: the play exchange, "a=control:*" among the media attributes, mode=receive, PLAY.
  EXPECT_EQ(logs[1].Methods(), (std::vector<std::string>{"ANNOUNCE", "SETUP", "PLAY"}));
  EXPECT_EQ(logs[1].CSeqs(), (std::vector<int>{1, 2, 3}));
  const std::vector<std::string> sdp = SdpLines(logs[1].requests[0].body);
  EXPECT_EQ(IndexOf(sdp, "m=audio 0 RTP/AVP 96") + 2, IndexOf(sdp, "a=control:*"));
  EXPECT_EQ(IndexOf(sdp, "c=IN IP4 127.0.0.1") + 1, IndexOf(sdp, "a=control:*"));
  EXPECT_EQ(logs[1].requests[1].Header("Transport"), "RTP/AVP/TCP;unicast;mode=receive;interleaved=0-1");
  EXPECT_EQ(logs[1].requests[2].Header("Range"), "npt=0.000-");
  const double secondPause = Seconds(*secondLost - logs[1].requests[2].answeredAt);
  EXPECT_GE(secondPause, 9.95);
  EXPECT_LT(secondPause, 10.6);

  // Attempt 3: back to the record exchange, which streams.
  EXPECT_EQ(logs[2].Methods(), (std::vector<std::string>{"ANNOUNCE", "SETUP", "RECORD", "TEARDOWN"}));
  EXPECT_EQ(logs[2].requests[1].Header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
  CheckStream(logs[2], 2, 4, /*teardownExpected=*/true);
  std::printf("[ measured ] pause after the SETUP refusal %.3f s, after the PLAY refusal %.3f s\n", firstPause,
              secondPause);
}

TEST_F(PushSessionTest, ConnectNobodyAnswersIsAnnouncedAfterTwentySecondsAndRetried) {
  DeadPort dead;
  ASSERT_NE(dead.port(), 0);
  auto session = StartSession(Params("127.0.0.1", dead.port()));
  const auto connecting = observer_.WaitFor(IsStep(SessionStep::Connecting), 1, 5s);
  ASSERT_TRUE(connecting);
  const auto lost = observer_.WaitFor(IsLost(StreamFamily::Rtp), 1, 25s);
  ASSERT_TRUE(lost);
  // The next attempt starts at once.
  const auto again = observer_.WaitFor(IsStep(SessionStep::Connecting), 2, 3s);
  ASSERT_TRUE(again);
  const auto stopTook = Stop(session);
  const double waited = Seconds(*lost - *connecting);
  std::printf("[ measured ] connect given up after %.3f s; next attempt %.3f s later; stop took %.3f s\n", waited,
              Seconds(*again - *lost), Seconds(stopTook));
  EXPECT_GE(waited, 20.0);
  EXPECT_LT(waited, 21.2);
  EXPECT_LT(*again - *lost, 1s);
  EXPECT_LT(stopTook, kStopBound);
  EXPECT_EQ(observer_.Count(SessionEvent::SessionError), 0u);
}

// STOP ends the connect wait, the wait for an answer and the pause after a failure at once;
// no retry is announced and nothing more is sent.
struct StopRow {
  const char* name;
  bool deadPort;
  std::vector<Answer> answers;
  size_t requestsBeforeStop;  // the stop comes 1.5 s after the peer got this many requests
  std::vector<std::string> methods;
};

void PrintTo(const StopRow& row, std::ostream* os) { *os << row.name; }

class PushStopTest : public PushSessionTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(PushStopTest, StopCutsTheWaitShort) {
  const StopRow& row = GetParam();
  DeadPort dead;
  ScriptedRtspPeer peer({{row.answers}});
  auto session = StartSession(Params("127.0.0.1", row.deadPort ? dead.port() : peer.port()));
  ASSERT_TRUE(observer_.WaitFor(IsStep(SessionStep::Connecting), 1, 5s));
  if (!row.deadPort) {
    ASSERT_TRUE(peer.WaitUntil(
        [&](const std::vector<ConnectionLog>& logs) {
          return !logs.empty() && logs[0].requests.size() >= row.requestsBeforeStop;
        },
        5s));
  }
  std::this_thread::sleep_for(1500ms);
  const auto stopTook = Stop(session);
  std::printf("[ measured ] %s: stop took %.3f s\n", row.name, Seconds(stopTook));
  EXPECT_LT(stopTook, kStopBound);
  EXPECT_EQ(observer_.Count(SessionEvent::ConnectionLost), 0u);
  EXPECT_EQ(observer_.Count(SessionEvent::SessionError), 0u);
  if (!row.deadPort) {
    ASSERT_TRUE(WaitForClientClose(peer, 0, 2s));
    const std::vector<ConnectionLog> logs = peer.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].Methods(), row.methods);
    EXPECT_TRUE(logs[0].units.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, PushStopTest,
    ::testing::Values(StopRow{"ConnectWait", true, {}, 0, {}},
                      StopRow{"AnswerWait", false, {Silent()}, 1, {"ANNOUNCE"}},
                      // A SETUP answer without a Session header fails the attempt.
                      StopRow{"PauseAfterSetupWithoutSession", false, {Ok(), Ok()}, 2, {"ANNOUNCE", "SETUP"}}),
    [](const ::testing::TestParamInfo<StopRow>& row) { return std::string(row.param.name); });

// The server writes interleaved data without pause while the stream runs. The stream never
// reads it as anything, yet it drops it as it comes: the peer's writes never stall, far more
// goes through than the connection's buffers could hold, and RTP and the reports keep their
// pace. The second report, one interval later, carries the title as an SDES NOTE.
TEST_F(PushSessionTest, IncomingFloodIsDroppedAndTheStreamKeepsItsPace) {
  constexpr auto kRun = 6s;
  const std::string title = "Flood title";
  ScriptedRtspPeer peer({{{Ok(), SetupOk(), Ok()}}, /*flood=*/true});
  auto session = StartSession(Params("127.0.0.1", peer.port(), "", "", title));
  ASSERT_TRUE(WaitForRtp(peer, 0, 1, kFirstPacketWait));
  std::this_thread::sleep_for(kRun);
  Stop(session);
  EXPECT_TRUE(WaitForClientClose(peer, 0, 2s));
  const std::vector<ConnectionLog> logs = peer.Logs();
  ASSERT_EQ(logs.size(), 1u);
  const ConnectionLog& log = logs[0];

  const std::vector<const PeerUnit*> rtp = log.Units(0);
  const double span = Seconds(rtp.back()->at - rtp.front()->at);
  double longestGap = 0;
  for (size_t i = 1; i < rtp.size(); ++i) longestGap = std::max(longestGap, Seconds(rtp[i]->at - rtp[i - 1]->at));
  uint64_t receiveBufferMax = 0;
  {
    std::ifstream rmem("/proc/sys/net/ipv4/tcp_rmem");
    uint64_t low = 0, initial = 0;
    rmem >> low >> initial >> receiveBufferMax;
  }
  std::printf("[ measured ] flood: %.1f MiB written in %.1f s, longest write stall %.3f s (receive buffer max "
              "%.1f MiB, peer send buffer %d KiB); %zu RTP packets over %.2f s (%.1f/s), longest gap %.3f s\n",
              static_cast<double>(log.floodBytes) / (1 << 20), Seconds(kRun), log.longestFloodStallSeconds,
              static_cast<double>(receiveBufferMax) / (1 << 20), log.floodSendBuffer / 1024, rtp.size(), span,
              static_cast<double>(rtp.size() - 1) / span, longestGap);
  // More went through than both buffers hold: it was read as it came.
  EXPECT_GT(log.floodBytes, receiveBufferMax + static_cast<uint64_t>(log.floodSendBuffer));
  EXPECT_LT(log.longestFloodStallSeconds, 1.0);
  EXPECT_GT(static_cast<double>(rtp.size() - 1) / span, kFramesPerSecond * 0.8);
  EXPECT_LT(longestGap, 0.5);
  CheckStream(log, 2, 4, /*teardownExpected=*/true);

  // Reports: one right after RECORD, the next one interval (5 s) later with the sender's counts
  // as they stood and the title behind it.
  const std::vector<const PeerUnit*> rtcp = log.Units(1);
  ASSERT_GE(rtcp.size(), 2u);
  const PeerUnit& second = *rtcp[1];
  const double interval = Seconds(second.at - rtcp[0]->at);
  EXPECT_NEAR(interval, 5.0, 0.3);
  size_t packetsBefore = 0;
  uint64_t octetsBefore = 0;
  for (const PeerUnit* p : rtp) {
    if (p->at <= second.at) {
      ++packetsBefore;
      octetsBefore += p->payload.size() - 16;
    }
  }
  EXPECT_EQ(U32(second.payload, 20), packetsBefore);
  EXPECT_EQ(U32(second.payload, 24), octetsBefore);
  ASSERT_EQ(second.payload.size(), kSenderReportBytes + SdesNoteBytes(title.size()));
  EXPECT_EQ(second.payload[28], 0x81);
  EXPECT_EQ(second.payload[29], 202);
  EXPECT_EQ(second.payload[36], 7);
  EXPECT_EQ(second.payload[37], title.size());
  EXPECT_EQ(std::string(second.payload.begin() + 38, second.payload.begin() + 38 + static_cast<std::ptrdiff_t>(title.size())),
            title);
  std::printf("[ measured ] report interval %.3f s; second report counts %u packets, %u octets\n", interval,
              U32(second.payload, 20), U32(second.payload, 24));
}

// ---------------------------------------------------------------------------------------------
// The stream object on its own: a stop that cuts a stalled send short marks the stream
// aborted, and Close then sends no TEARDOWN; without the stop it does.

struct AbortRow {
  const char* name;
  bool stopDuringStalledSend;
};

void PrintTo(const AbortRow& row, std::ostream* os) { *os << row.name; }

class StreamObjectTest : public ::testing::TestWithParam<AbortRow> {};

TEST_P(StreamObjectTest, CloseSendsTeardownUnlessAStopCutASendShort) {
  const AbortRow& row = GetParam();
  ScriptedRtspPeer peer({{{Ok(), SetupOk(), Ok()}}, false, /*stallAfterStart=*/row.stopDuringStalledSend});
  Event sessionStop(Event::Mode::ManualReset);
  auto stream = std::make_unique<RtspPushSender>(sessionStop, RtspExchange::Record);
  // A small send buffer, so that a peer that stops reading stalls the sender soon.
  ASSERT_NE(stream->OpenPushConnection("127.0.0.1", peer.port(), kPath, 4096), TcpSocket::ConnectStatus::Failed);
  const auto deadline = Clock::now() + 2s;
  while (!stream->IsWritable() && Clock::now() < deadline) {
  }
  ASSERT_EQ(stream->AnnounceWithAuth("", "", "n", "d", 44100, 2, 64000, "1210"), 0) << stream->lastError();
  ASSERT_EQ(stream->SetupTrack(), 0) << stream->lastError();
  ASSERT_EQ(stream->StartStream(), 0) << stream->lastError();
  EXPECT_TRUE(stream->playing());
  EXPECT_EQ(stream->pushState().sessionId, kSessionId);
  EXPECT_EQ(stream->ReportIntervalSeconds(), 5);
  stream->SetTimestampStep(kLcSamplesPerFrame);

  // A 300-byte frame goes out as 320 bytes.
  const std::vector<uint8_t> small(300, 0x5A);
  EXPECT_EQ(stream->Send(small), 320);

  int last = 0;
  double cutAfter = 0;
  if (row.stopDuringStalledSend) {
    // The peer has stopped reading: the largest frames fill the buffers and a send stalls
    // until the stop cuts it short.
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      sessionStop.Set();
    });
    const std::vector<uint8_t> big(AacHbrPacketizer::kMaxFrameBytes, 0x33);
    const auto t0 = Clock::now();
    for (int i = 0; i < 200000 && (last = stream->Send(big)) > 0; ++i) {
    }
    cutAfter = Seconds(Clock::now() - t0);
    stopper.join();
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(stream->abortedEvent().IsSet());
  } else {
    EXPECT_FALSE(stream->abortedEvent().IsSet());
  }
  stream->Close();
  stream->Stop();
  stream.reset();
  peer.Resume();
  ASSERT_TRUE(WaitForClientClose(peer, 0, 5s));
  const ConnectionLog log = peer.Logs()[0];
  const bool teardown = log.Methods().back() == "TEARDOWN";
  EXPECT_EQ(teardown, !row.stopDuringStalledSend);
  if (teardown) {
    EXPECT_EQ(log.requests.back().CSeq(), 5) << "after CSeq 1-3 and RTP packet 4";
  }
  if (row.stopDuringStalledSend) std::printf("[ measured ] send cut short %.3f s after the first frame\n", cutAfter);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamObjectTest,
                         ::testing::Values(AbortRow{"Playing", false}, AbortRow{"StopDuringStalledSend", true}),
                         [](const ::testing::TestParamInfo<AbortRow>& row) { return std::string(row.param.name); });

// The SDP's config is the encoder's text. An odd number of digits (HE-AAC v2: 49 bits) is
// completed to whole octets in the record exchange only, which servers that read it as an
// octet string need; the play exchange sends it as it is.
TEST(StreamObjectAnnounceTest, ConfigIsWholeOctetsInTheRecordExchangeOnly) {
  struct Row {
    RtspExchange exchange;
    std::string config;
    std::string announced;
  };
  const Row rows[] = {{RtspExchange::Record, "1310AD5B32", "1310AD5B32"},
                      {RtspExchange::Record, "131056E598F", "131056E598F0"},
                      {RtspExchange::Play, "131056E598F", "131056E598F"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    ScriptedRtspPeer peer({{{Ok()}}});
    Event sessionStop(Event::Mode::ManualReset);
    RtspPushSender stream(sessionStop, row.exchange);
    ASSERT_NE(stream.OpenPushConnection("127.0.0.1", peer.port(), kPath, 0), TcpSocket::ConnectStatus::Failed);
    const auto deadline = Clock::now() + 2s;
    while (!stream.IsWritable() && Clock::now() < deadline) {
    }
    ASSERT_EQ(stream.AnnounceWithAuth("", "", "n", "d", 44100, 2, 32000, row.config), 0) << stream.lastError();
    stream.Stop();
    ASSERT_TRUE(peer.WaitUntil(
        [](const std::vector<ConnectionLog>& logs) { return !logs.empty() && !logs[0].requests.empty(); }, 2s));
    const std::vector<std::string> sdp = SdpLines(peer.Logs().at(0).requests.at(0).body);
    const std::string fmtp = "a=fmtp:96 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                             "indexdeltalength=3;config=" + row.announced;
    EXPECT_LT(IndexOf(sdp, fmtp), sdp.size());
  }
}

}  // namespace
}  // namespace qv
