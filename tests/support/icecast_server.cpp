/*
 * Runs a real Icecast process on loopback ports and observes it through its own HTTP pages. Start
 * picks ports, writes the configuration into a temporary directory, launches the program and polls
 * the status page until it answers. Requests go through a small socket client that holds each call
 * to one deadline, and a minimal JSON parser lets SourceField pick out one mount's value. UseTls
 * belongs before the first Start, because the TLS port is chosen there. Ports stay as picked
 * across Stop, so a later Start returns to the same address.
 */
#include "icecast_server.h"

#include <nettle/base64.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback_peer.h"
#include "platform/deadline.h"

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A plain blocking-free loopback client, independent of the code under test.
class LoopbackClient {
 public:
  // The body runs before fd_ is destroyed, so the descriptor is still valid when both directions
  // are shut down.
  ~LoopbackClient() {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  }
  bool Connect(int port, Clock::time_point deadline) { return ConnectLoopback(fd_, port, MsLeft(deadline)); }
  // Sends first and polls only when the socket takes no more. The time left is worked out anew for
  // each wait, so the whole transfer shares one deadline.
  bool SendAll(const std::string& data, Clock::time_point deadline) {
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the test program.
      const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, MsLeft(deadline)) != 1) return false;
    }
    return true;
  }
  // Appends what arrives until the peer closes, maxBytes are in, or the deadline. True on a close.
  bool ReadUntilClose(std::string& out, size_t maxBytes, Clock::time_point deadline) {
    char buffer[4096];
    // The limit is checked between reads, so out may end up to 4095 bytes above maxBytes; Listen
    // trims the excess.
    while (out.size() < maxBytes) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return true;
      if (errno != EAGAIN && errno != EINTR) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, MsLeft(deadline)) != 1) return false;
    }
    // Reaching the limit is not a close. HttpGet therefore rejects a reply that fills its 1 MiB,
    // while Listen ignores the result and takes what came.
    return false;
  }

 private:
  UniqueFd fd_;
};

// Just enough JSON for Icecast's status page.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  std::string text;  // string value, or the number's / bool's text
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // Gives the first member of that name, or null when there is none or this value is not an
  // object. The pointer leads into this tree and is valid only while the tree lives unchanged.
  const Json* Member(const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// Recursive descent over one shared position: Value looks at the first character and hands over to
// Object, Array or String, each of which leaves i_ just past what it read. False at any depth
// fails the whole parse. The text is held by reference and must outlive the parser.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}
  std::optional<Json> Parse() {
    Json value;
    if (!Value(value)) return std::nullopt;
    return value;
  }

 private:
  void Skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool Value(Json& out) {
    Skip();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return Object(out);
    if (c == '[') return Array(out);
    if (c == '"') {
      out.kind = Json::Kind::String;
      return String(out.text);
    }
    // A bare word runs up to a comma, closing bracket or whitespace, which stays unread for the
    // caller: from "12," the text is "12" and i_ rests on the comma. Words other than null, true
    // and false are taken as numbers without a check; an empty word fails.
    const size_t start = i_;
    while (i_ < s_.size() && std::string_view(",}] \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
    out.text = s_.substr(start, i_ - start);
    if (out.text == "null") {
      out.kind = Json::Kind::Null;
    } else if (out.text == "true" || out.text == "false") {
      out.kind = Json::Kind::Bool;
    } else {
      out.kind = Json::Kind::Number;
    }
    return !out.text.empty();
  }
  bool Object(Json& out) {
    out.kind = Json::Kind::Object;
    ++i_;
    Skip();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      Skip();
      std::string key;
      if (i_ >= s_.size() || s_[i_] != '"' || !String(key)) return false;
      Skip();
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      Json value;
      if (!Value(value)) return false;
      out.members.emplace_back(std::move(key), std::move(value));
      Skip();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      // After a member only a comma or the closing brace may follow; the brace is consumed here,
      // so the caller goes on behind the object.
      return s_[i_++] == '}';
    }
  }
  bool Array(Json& out) {
    out.kind = Json::Kind::Array;
    ++i_;
    Skip();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Json value;
      if (!Value(value)) return false;
      out.items.push_back(std::move(value));
      Skip();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      return s_[i_++] == ']';
    }
  }
  // Encodes one code point with six payload bits in each continuation byte. U+00E9 takes the
  // second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool String(std::string& out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          const unsigned cp = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
          i_ += 4;
          AppendUtf8(out, cp);
          break;
        }
        // Covers the escapes that stand for themselves, the quote, backslash and slash: \/ yields
        // a plain slash.
        default: out += e; break;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

// The log collects every start of the server, so a failure message shows the earlier ones.
IcecastServer::IcecastServer()
    : dir_("qv_icecast"), process_(ChildOptions{.appendToLogs = true, .terminateGraceMs = kStopTimeoutMs}) {
  // Icecast drops root for nobody/nogroup and then writes its logs here.
  if (dir_.ok()) ::chmod(dir_.path().c_str(), 0777);
}

// Stops the server while its members still exist, among them the directory that holds its
// configuration and logs.
IcecastServer::~IcecastServer() { Stop(); }

// An empty string means the program can be run; otherwise the text is the reason it cannot.
std::string IcecastServer::Unavailable() {
  if (::access(kProgram, X_OK) == 0) return {};
  return std::string(kProgram) + " is not installed (scripts/install-deps.sh installs it)";
}

// Certificate and key share one file, the only one WriteConfig names. The stream is tested after
// close, so an error that shows up only when the buffer is flushed also counts.
bool IcecastServer::UseTls(const std::string& certificateAndKey) {
  std::ofstream out(dir_ / "tls.pem", std::ios::binary | std::ios::trunc);
  out << certificateAndKey;
  out.close();
  tls_ = static_cast<bool>(out);
  return tls_;
}

// Stores the ports only once all that are needed have been found, so a failed attempt never leaves
// a new plain port beside an old TLS port.
bool IcecastServer::PickPorts() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // With a shoutcast-mount in its listen-socket, Icecast also listens on the next port up, so
    // one free port would not be enough.
    const int p = FreeLoopbackPort(2);
    if (p <= 0) continue;
    const int t = tls_ ? FreeLoopbackPort() : 0;
    if (tls_ && t <= 0) continue;
    port_ = p;
    tlsPort_ = t;
    return true;
  }
  return false;
}

bool IcecastServer::WriteConfig() const {
  std::ofstream out(dir_ / "icecast.xml");
  out << "<icecast>\n"
      << "  <limits><sources>8</sources><clients>20</clients></limits>\n"
      << "  <authentication>\n"
      << "    <source-password>" << sourcePassword_ << "</source-password>\n"
      << "    <admin-user>admin</admin-user>\n"
      << "    <admin-password>" << adminPassword_ << "</admin-password>\n"
      << "  </authentication>\n"
      << "  <hostname>127.0.0.1</hostname>\n"
      << "  <location>test</location><admin>test@localhost</admin>\n"
      << "  <listen-socket><port>" << port_ << "</port><bind-address>127.0.0.1</bind-address>"
      << "<shoutcast-mount>" << shoutcastMount() << "</shoutcast-mount></listen-socket>\n";
  if (tls_) {
    out << "  <listen-socket><port>" << tlsPort_ << "</port><bind-address>127.0.0.1</bind-address>"
        << "<ssl>1</ssl></listen-socket>\n";
  }
  out << "  <paths>\n"
      << "    <basedir>/usr/share/icecast2</basedir>\n"
      << "    <logdir>" << dir_.path().string() << "</logdir>\n"
      << "    <webroot>/usr/share/icecast2/web</webroot>\n"
      << "    <adminroot>/usr/share/icecast2/admin</adminroot>\n";
  if (tls_) out << "    <ssl-certificate>" << (dir_ / "tls.pem").string() << "</ssl-certificate>\n";
  out << "  </paths>\n"
      << "  <logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog>"
      << "<loglevel>3</loglevel></logging>\n"
      << "  <security><chroot>0</chroot>";
  // Only root can change user, so the switch is written just for that case; the open mode set in
  // the constructor then lets nobody write the logs.
  if (::geteuid() == 0) {
    out << "<changeowner><user>nobody</user><group>nogroup</group></changeowner>";
  }
  out << "</security>\n</icecast>\n";
  return static_cast<bool>(out);
}

bool IcecastServer::Launch() {
  if (!process_.Start({kProgram, "-c", (dir_ / "icecast.xml").string()}, dir_ / "stdout.txt")) return false;

  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    // An early end is most likely a port taken meanwhile.
    if (process_.WaitExit(0)) return false;
    // A living process is not yet a ready one: only a status page that answers with icestats
    // counts as started.
    const auto status_json = FetchStatusJson(500);
    if (status_json && status_json->find("icestats") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  // Ends a server that never became ready, so that the next attempt does not run beside it.
  Stop();
  return false;
}

bool IcecastServer::Start() {
  if (!dir_.ok() || running()) return running();
  // Read before the loop, because PickPorts sets port_ and a second attempt would then look like a
  // restart. A restart gets one try on its old port; a first start gets up to three, each with new
  // ports and a rewritten configuration.
  const bool fixedPort = port_ != 0;
  for (int attempt = 0; attempt < (fixedPort ? 1 : 3); ++attempt) {
    if (!fixedPort && !PickPorts()) return false;
    if (!WriteConfig()) return false;
    if (Launch()) return true;
  }
  return false;
}

void IcecastServer::Stop() { process_.Terminate(); }

// Each line in extraHeaders must bring its own CRLF, since the one added after them is the blank
// line that ends the request. In HTTP/1.0 the server's close marks the end of the body, so a reply
// still open at the deadline is discarded, as is any status but 200.
std::optional<std::string> IcecastServer::HttpGet(const std::string& path, int timeoutMs,
                                                  const std::string& extraHeaders) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  LoopbackClient client;
  if (!client.Connect(port_, deadline)) return std::nullopt;
  if (!client.SendAll("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n", deadline)) {
    return std::nullopt;
  }
  std::string reply;
  if (!client.ReadUntilClose(reply, 1 << 20, deadline)) return std::nullopt;
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos || reply.compare(0, 12, "HTTP/1.0 200") != 0) return std::nullopt;
  return reply.substr(end + 4);
}

bool IcecastServer::KillSource(const std::string& mount) const {
  const std::string login = "admin:" + adminPassword_;
  // Sized for the padded text without a terminator, which base64_encode_raw does not write: a
  // login of 10 bytes needs 16 characters.
  std::string encoded(BASE64_ENCODE_RAW_LENGTH(login.size()), '\0');
  base64_encode_raw(reinterpret_cast<char*>(encoded.data()), login.size(),
                    reinterpret_cast<const uint8_t*>(login.data()));
  return HttpGet("/admin/killsource?mount=" + mount, 3000, "Authorization: Basic " + encoded + "\r\n").has_value();
}

std::optional<std::string> IcecastServer::SourceField(const std::string& statusJson, const std::string& mount,
                                                      const std::string& field) {
  const std::optional<Json> root = JsonParser(statusJson).Parse();
  if (!root) return std::nullopt;
  const Json* stats = root->Member("icestats");
  const Json* sources = stats ? stats->Member("source") : nullptr;
  if (sources == nullptr) return std::nullopt;
  std::vector<const Json*> list;
  // One source appears as a plain object and several as an array; both become one list, so the
  // search below is the same.
  if (sources->kind == Json::Kind::Array) {
    for (const Json& s : sources->items) list.push_back(&s);
  } else {
    list.push_back(sources);
  }
  for (const Json* source : list) {
    const Json* url = source->Member("listenurl");
    if (url == nullptr) continue;
    const size_t scheme = url->text.find("://");
    const size_t slash = url->text.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos || url->text.substr(slash) != mount) continue;
    const Json* value = source->Member(field);
    if (value == nullptr || value->kind == Json::Kind::Null) return std::nullopt;
    return value->text;
  }
  return std::nullopt;
}

// Returns the last value seen, matching or not, so the caller must compare it and can show it in a
// failure message. At least one fetch is made, even with a timeout of 0.
std::optional<std::string> IcecastServer::WaitForSourceField(const std::string& mount, const std::string& field,
                                                             const std::string& expected, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::optional<std::string> last;
  for (;;) {
    // A failed fetch keeps the earlier value, but a page that no longer lists the mount or field
    // clears it.
    if (const auto json = FetchStatusJson(1000)) last = SourceField(*json, mount, field);
    if ((last && *last == expected) || Clock::now() >= deadline) return last;
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<unsigned char> IcecastServer::Listen(const std::string& mount, size_t maxBytes, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  LoopbackClient client;
  std::string reply;
  if (client.Connect(port_, deadline) &&
      client.SendAll("GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", deadline)) {
    // The headers plus up to maxBytes of stream.
    client.ReadUntilClose(reply, maxBytes + 4096, deadline);
  }
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  std::vector<unsigned char> body(reply.begin() + static_cast<std::ptrdiff_t>(end + 4), reply.end());
  // The 4096 bytes of room for headers are rarely used up, so the body can be longer than was
  // asked for.
  if (body.size() > maxBytes) body.resize(maxBytes);
  return body;
}

std::string IcecastServer::ErrorLog() const {
  std::ifstream in(dir_ / "error.log");
  std::stringstream text;
  text << in.rdbuf();
  std::ifstream out(dir_ / "stdout.txt");
  text << out.rdbuf();
  return text.str();
}

}  // namespace qv::test
