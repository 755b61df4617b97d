/*
 * Plays the server side of RTSP from a script, on a single background thread, and records what
 * each client does. Run takes connections one after another, and Serve feeds received bytes to
 * Parse, which cuts them into requests and interleaved units, answers the requests and logs both.
 * A flood script also pushes filler frames at the client once its first unit on channel 0 has
 * arrived. The logs are the state shared with the test thread: changes to them are made under the
 * mutex, and Update wakes the waiting calls to look again.
 */
#include "rtsp_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peer's own waits: how long an answer may take to go out, and one poll round.
constexpr auto kAnswerWriteBound = 2s;
// Also bounds how long an idle accept or serve round takes to notice a stop.
constexpr int kPollMs = 20;
// The flood chunk: this many interleaved frames, sent round and round.
constexpr size_t kFloodFramesPerChunk = 46;

}  // namespace

// Names are compared byte for byte, case included, and the first match wins. A missing header and
// one with an empty value both give an empty string; Has tells them apart.
std::string PeerRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

bool PeerRequest::Has(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

std::vector<std::string> ConnectionLog::Methods() const {
  std::vector<std::string> m;
  for (const auto& r : requests) m.push_back(r.method);
  return m;
}

std::vector<int> ConnectionLog::CSeqs() const {
  std::vector<int> c;
  for (const auto& r : requests) c.push_back(r.CSeq());
  return c;
}

// The pointers lead into this log's own units, so the log must outlive them and must not gain
// units while they are in use.
std::vector<const PeerUnit*> ConnectionLog::Units(uint8_t channel) const {
  std::vector<const PeerUnit*> u;
  for (const auto& unit : units) {
    if (unit.channel == channel) u.push_back(&unit);
  }
  return u;
}

ScriptedRtspPeer::ScriptedRtspPeer(PeerScript script) : script_(std::move(script)) {
  // RTCP-like filler: interleaved frames on channel 1 holding receiver-report-looking bytes.
  for (size_t i = 0; i < kFloodFramesPerChunk; ++i) {
    std::string frame = {'$', '\x01', static_cast<char>(kFloodFrameBytes >> 8),
                         static_cast<char>(kFloodFrameBytes & 0xFF)};
    // The explicit length is needed because the third byte is zero, which would otherwise end the
    // string after two bytes.
    frame += std::string("\x81\xC9\x00\x07", 4);
    frame.resize(4 + kFloodFrameBytes, static_cast<char>(i));
    floodChunk_ += frame;
  }
  // Started last, because the thread reads the flood chunk without a lock once it serves a
  // connection.
  thread_ = std::thread([this] { Run(); });
}

// The join waits for the current round to end, which can include an answer still being written, up
// to kAnswerWriteBound.
ScriptedRtspPeer::~ScriptedRtspPeer() {
  stop_ = true;
  thread_.join();
}

std::vector<ConnectionLog> ScriptedRtspPeer::Logs() {
  std::lock_guard lock(mutex_);
  return logs_;
}

// The predicate runs with the mutex held, so it must use the logs it is given and not call Logs,
// which takes the same mutex.
bool ScriptedRtspPeer::WaitUntil(const std::function<bool(const std::vector<ConnectionLog>&)>& done,
                                 Clock::duration limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(logs_); });
}

bool ScriptedRtspPeer::WaitForRtp(size_t connection, size_t n, Clock::duration limit) {
  return WaitUntil(
      [&](const std::vector<ConnectionLog>& logs) {
        // The size test comes first, so a connection that has not been accepted yet counts as not
        // ready instead of being indexed.
        return logs.size() > connection && logs[connection].Units(0).size() >= n;
      },
      limit);
}

bool ScriptedRtspPeer::WaitForClientClose(size_t connection, Clock::duration limit) {
  return WaitUntil(
      [&](const std::vector<ConnectionLog>& logs) { return logs.size() > connection && logs[connection].clientClosed; },
      limit);
}

void ScriptedRtspPeer::Run() {
  size_t index = 0;
  while (!stop_) {
    // Non-blocking, so neither a read nor a write of the peer can hang past a stop.
    UniqueFd fd = listener_.Accept(kPollMs, /*nonBlocking=*/true);
    if (!fd) continue;
    {
      // One log is added per accepted connection, before it is served, which keeps index equal to
      // the log's position in logs_.
      std::lock_guard lock(mutex_);
      logs_.emplace_back();
    }
    // A connection beyond the script gets an empty list, so Parse answers each of its requests
    // with Ok().
    const std::vector<Answer> answers =
        index < script_.connections.size() ? script_.connections[index] : std::vector<Answer>{};
    Serve(fd.get(), index, answers);
    ++index;
  }
}

template <typename F>
void ScriptedRtspPeer::Update(size_t index, F change) {
  {
    std::lock_guard lock(mutex_);
    change(logs_[index]);
  }
  changed_.notify_all();
}

namespace {

bool WriteAnswer(int fd, const PeerRequest& request, const Answer& answer) {
  // Any code but 200 gets the reason "Refused". The extra headers must bring their own line ends,
  // as only the closing blank line is added after them.
  std::string text = "RTSP/1.0 " + std::to_string(answer.code) + (answer.code == 200 ? " OK" : " Refused") +
                     "\r\nCSeq: " + request.Header("CSeq") + "\r\n" + answer.extraHeaders + "\r\n";
  size_t done = 0;
  const auto deadline = Clock::now() + kAnswerWriteBound;
  while (done < text.size() && Clock::now() < deadline) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
    // default end the whole test process.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kPollMs);
    }
  }
  return done == text.size();
}

}  // namespace

// Cuts complete requests and interleaved units off the front of the buffer. False when the
// script closed the connection.
bool ScriptedRtspPeer::Parse(int fd, size_t index, std::string& buffer, const std::vector<Answer>& answers,
                             size_t& requestCount, bool& rtpSeen) {
  for (;;) {
    if (buffer.empty()) return true;
    if (buffer[0] == '$') {
      if (buffer.size() < 4) return true;
      // The length is big-endian and leaves out the 4-byte prefix: bytes 0x05 0xA0 give 1440, so
      // the unit is cut once 1444 bytes are buffered.
      const size_t length = (static_cast<uint8_t>(buffer[2]) << 8) | static_cast<uint8_t>(buffer[3]);
      if (buffer.size() < 4 + length) return true;
      PeerUnit unit;
      unit.channel = static_cast<uint8_t>(buffer[1]);
      unit.payload.assign(buffer.begin() + 4, buffer.begin() + 4 + static_cast<std::ptrdiff_t>(length));
      unit.at = Clock::now();
      // Places the unit among the requests: one that arrives after the third request and before
      // the fourth holds 3.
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
    // Keeps the last header's line end but not the blank line, so the search for a line end in the
    // loop below always finds one.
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
    // Nothing has been erased yet, so an incomplete body leaves the request in the buffer, and it
    // is parsed afresh when more bytes arrive.
    if (buffer.size() < end + 4 + contentLength) return true;
    request.body = buffer.substr(end + 4, contentLength);
    buffer.erase(0, end + 4 + contentLength);

    // Answers go by the request's position in the connection, not by its method. A code that is
    // neither kClose nor positive sends nothing, yet the request is still logged.
    const Answer answer = requestCount < answers.size() ? answers[requestCount] : Ok();
    ++requestCount;
    bool keep = true;
    if (answer.code == Answer::kClose) {
      keep = false;
    } else if (answer.code > 0) {
      // An answer that cannot be written (the client has closed or reset the connection, or
      // stopped reading) ends nothing here: the next read tells how the client left, and that
      // is what the log must record.
      WriteAnswer(fd, request, answer);
    }
    request.answeredAt = Clock::now();
    Update(index, [&](ConnectionLog& log) { log.requests.push_back(std::move(request)); });
    if (!keep) return false;
  }
}

void ScriptedRtspPeer::Serve(int fd, size_t index, const std::vector<Answer>& answers) {
  if (script_.flood) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kFloodSendBuffer, sizeof kFloodSendBuffer);
  std::string buffer;
  size_t requestCount = 0;
  bool rtpSeen = false;
  size_t floodOffset = 0;
  uint64_t floodBytes = 0;
  double longestStall = 0;
  Clock::time_point lastProgress;
  bool flooding = false;
  std::optional<Clock::time_point> closedAt;
  char chunk[65536];
  while (!stop_) {
    const bool wantFlood = script_.flood && rtpSeen;
    if (wantFlood && !flooding) {
      flooding = true;
      lastProgress = Clock::now();
    }
    // From the third request on, the peer stops asking for input until resumed_ is set, so unread
    // data piles up in the socket. poll reports POLLHUP and POLLERR even when not asked for, so
    // those still lead to a read.
    const bool stalled = script_.stallAfterStart && requestCount >= 3 && !resumed_;
    pollfd p{fd, static_cast<short>((stalled ? 0 : POLLIN) | (flooding ? POLLOUT : 0)), 0};
    ::poll(&p, 1, kPollMs);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        if (!Parse(fd, index, buffer, answers, requestCount, rtpSeen)) break;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Set only when the client ended the connection; a close by the script or a stop leaves it
        // empty, and the log is then not marked as closed by the client.
        closedAt = Clock::now();
        break;
      }
    }
    if (flooding) {
      const ssize_t n = ::send(fd, floodChunk_.data() + floodOffset, floodChunk_.size() - floodOffset,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      const auto now = Clock::now();
      if (n > 0) {
        // A partial send continues at the exact byte where it stopped, and the end of the chunk
        // wraps to 0.
        floodOffset = (floodOffset + static_cast<size_t>(n)) % floodChunk_.size();
        // Published at each MiB, so a test can wait until enough has gone through.
        if ((floodBytes >> 20) != ((floodBytes + static_cast<uint64_t>(n)) >> 20)) {
          Update(index, [&](ConnectionLog& log) { log.floodBytes = floodBytes + static_cast<uint64_t>(n); });
        }
        floodBytes += static_cast<uint64_t>(n);
        longestStall = std::max(longestStall, Seconds(now - lastProgress));
        lastProgress = now;
      } else {
        // Counts a stall that is still going on, so one that lasts until the connection ends is
        // measured too.
        longestStall = std::max(longestStall, Seconds(now - lastProgress));
      }
    }
  }
  int sendBuffer = 0;
  socklen_t length = sizeof sendBuffer;
  // Read back from the socket because the kernel may not use the size as requested; Linux doubles
  // it.
  if (script_.flood) ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
  // The flood figures and the close in one update: a test that waits for the close reads
  // the figures of the whole connection.
  Update(index, [&](ConnectionLog& log) {
    if (script_.flood) {
      log.floodBytes = floodBytes;
      log.longestFloodStallSeconds = longestStall;
      log.floodSendBuffer = sendBuffer;
    }
    if (closedAt) {
      log.clientClosed = true;
      log.closedAt = *closedAt;
    }
  });
}

// Text after the last line end is dropped: "v=0\r\ns=x" gives only "v=0".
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

// A missing line gives lines.size(), so check for that before using the result as an index or
// comparing positions.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

}  // namespace qv::test
