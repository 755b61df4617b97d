#include "http/listener_count.h"

#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "http/http_protocol.h"
#include "platform/deadline.h"
#include "platform/tcp_socket.h"

namespace qv {

namespace {

using Json = nlohmann::json;

// A count of up to nine digits: more would not fit an int, and no server has that many.
constexpr size_t kMaxCountDigits = 9;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> ParseCount(std::string_view text) {
  if (text.empty() || text.size() > kMaxCountDigits || !std::all_of(text.begin(), text.end(), IsDigit)) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `needle` (lower-case) starts in text, ignoring the case of text; npos when absent.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from = 0) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (std::equal(needle.begin(), needle.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char n, char t) { return n == Lower(t); })) {
      return at;
    }
  }
  return std::string_view::npos;
}

// "http://host:8000/live.aac" -> "/live.aac". The server puts its own host name there, which need
// not be the one we reach it by.
std::string_view UrlPath(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  const size_t slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
}

std::optional<int> CountOf(const Json& listeners) {
  if (listeners.is_number_unsigned() || listeners.is_number_integer()) {
    const int64_t value = listeners.get<int64_t>();
    if (value < 0 || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
  }
  // Some status stylesheets quote every value.
  if (listeners.is_string()) return ParseCount(listeners.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<int> CountOfSource(const Json& source, std::string_view mountPath) {
  if (!source.is_object()) return std::nullopt;
  const auto url = source.find("listenurl");
  if (url == source.end() || !url->is_string()) return std::nullopt;
  if (UrlPath(url->get_ref<const std::string&>()) != mountPath) return std::nullopt;
  const auto listeners = source.find("listeners");
  if (listeners == source.end()) return std::nullopt;
  return CountOf(*listeners);
}

}  // namespace

std::string BuildListenerRequest(ListenerServer server, std::string_view host, int port) {
  std::string request = server == ListenerServer::Icecast2 ? "GET /status-json.xsl HTTP/1.0\r\n" : "GET /7.html HTTP/1.0\r\n";
  request += "Host: " + SanitizeHeaderValue(host) + ":" + std::to_string(port) + "\r\n";
  request += "User-Agent: ";
  request += kListenerUserAgent;
  request += "\r\n\r\n";
  return request;
}

std::optional<std::string_view> HttpReplyBody(std::string_view reply) {
  const size_t lineEnd = reply.find("\r\n");
  if (lineEnd == std::string_view::npos) return std::nullopt;
  const std::string_view status = reply.substr(0, lineEnd);
  const bool http = status.substr(0, 5) == "HTTP/" || status.substr(0, 4) == "ICY ";
  const size_t space = status.find(' ');
  if (!http || space == std::string_view::npos) return std::nullopt;
  const std::string_view rest = status.substr(space + 1);
  if (rest.substr(0, 3) != "200" || (rest.size() > 3 && rest[3] != ' ')) return std::nullopt;
  const size_t headersEnd = reply.find("\r\n\r\n");
  if (headersEnd == std::string_view::npos) return std::nullopt;
  return reply.substr(headersEnd + 4);
}

std::optional<int> ParseIcecastListeners(std::string_view json, std::string_view mount) {
  const Json root = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;
  const auto stats = root.find("icestats");
  if (stats == root.end() || !stats->is_object()) return std::nullopt;
  const auto sources = stats->find("source");
  if (sources == stats->end()) return std::nullopt;
  // The mount as the listen address carries it, leading '/' and all.
  const std::string mountPath = !mount.empty() && mount.front() == '/' ? std::string(mount) : "/" + std::string(mount);
  if (sources->is_array()) {
    for (const Json& source : *sources) {
      if (const std::optional<int> count = CountOfSource(source, mountPath)) return count;
    }
    return std::nullopt;
  }
  return CountOfSource(*sources, mountPath);
}

std::optional<int> ParseShoutcastListeners(std::string_view page) {
  const size_t tag = FindNoCase(page, "<body");
  if (tag == std::string_view::npos) return std::nullopt;
  const size_t open = page.find('>', tag);
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view body = page.substr(open + 1);
  // The count is the first of several fields; a body without a comma is some other page.
  const size_t comma = body.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return ParseCount(Trim(body.substr(0, comma)));
}

namespace {

// One status page fetched and read, within what is left until the deadline.
std::optional<int> FetchListenerCount(const ListenerQuery& query, std::span<Event* const> stops,
                                      SteadyClock::time_point deadline) {
  TcpSocket socket;
  if (!socket.Open(/*noLinger=*/false, /*sendBufferBytes=*/0)) return std::nullopt;
  const std::optional<in_addr> address = ResolveIpv4(query.host, MsLeft(deadline), stops);
  if (!address) return std::nullopt;

  switch (socket.Connect(*address, query.port)) {
    case TcpSocket::ConnectStatus::Failed:
      return std::nullopt;
    case TcpSocket::ConnectStatus::InProgress: {
      const WaitResult w = WaitForAny(stops, MsLeft(deadline), socket.fd(), SocketInterest::Writable);
      // A stop, the time-out, or a socket that turned writable because the connect was refused.
      if (w.kind != WaitResult::Kind::Socket || !socket.IsWritable(0)) return std::nullopt;
      break;
    }
    case TcpSocket::ConnectStatus::Connected:
      break;
  }

  const std::string request = BuildListenerRequest(query.server, query.host, query.port);
  const std::span<const uint8_t> requestBytes(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  // HTTP/1.0: the server closes after the reply, and only a close tells that all of it came. One
  // byte past the limit shows a reply that is too long.
  std::vector<uint8_t> reply(kListenerReplyMaxBytes + 1);
  TcpSocket::IoResult got;
  if (query.tls) {
    TlsConnection tls;
    if (tls.Handshake(socket, query.host, *query.tls, MsLeft(deadline), stops) != TlsConnection::HandshakeStatus::Done) {
      return std::nullopt;
    }
    if (tls.SendAll(requestBytes, MsLeft(deadline), stops).status != TcpSocket::IoStatus::Done) return std::nullopt;
    got = tls.ReceiveExact(reply, MsLeft(deadline), stops);
    tls.Close();
  } else {
    if (socket.SendAll(requestBytes, MsLeft(deadline), stops).status != TcpSocket::IoStatus::Done) return std::nullopt;
    got = socket.ReceiveExact(reply, MsLeft(deadline), stops);
  }
  if (got.status != TcpSocket::IoStatus::Closed) return std::nullopt;
  socket.Close();

  const std::optional<std::string_view> body =
      HttpReplyBody(std::string_view(reinterpret_cast<const char*>(reply.data()), got.bytes));
  if (!body) return std::nullopt;
  return query.server == ListenerServer::Icecast2 ? ParseIcecastListeners(*body, query.mount)
                                                  : ParseShoutcastListeners(*body);
}

}  // namespace

std::optional<int> QueryListenerCount(const ListenerQuery& query, Event& stop, int timeoutMs) {
  if (stop.IsSet()) return std::nullopt;
  Event* stops[] = {&stop};
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  std::optional<int> count = FetchListenerCount(query, stops, deadline);
  if (!count && query.server == ListenerServer::ShoutcastV1 && !stop.IsSet()) {
    // A SHOUTcast source often feeds an Icecast2 server's SHOUTcast port: that server has no
    // /7.html, but lists the stream under its SHOUTcast mount.
    count = FetchListenerCount({ListenerServer::Icecast2, query.host, query.port, std::string(kIcecastShoutcastMount), {}},
                               stops, deadline);
  }
  return count;
}

}  // namespace qv
