// A plain HTTP/1.1 client for the control port's tests, over the loopback peers' raw sockets:
// the request goes out byte for byte as the test wrote it, and the reply is taken apart only
// as far as a test looks at it (status, headers, body with chunked framing removed).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_peer.h"
#include "platform/unique_fd.h"

namespace qv::test {

struct HttpReply {
  int status = 0;  // 0: no status line came
  // Names in lower case, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // without chunked framing
  bool complete = false;  // head and (for a chunked body) its last chunk arrived

  std::optional<std::string> Header(const std::string& lowerName) const {
    for (const auto& [name, value] : headers) {
      if (name == lowerName) return value;
    }
    return std::nullopt;
  }
};

inline std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A chunked body's data, and whether its last (empty) chunk was there.
inline std::pair<std::string, bool> Dechunk(std::string_view framed) {
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t lineEnd = framed.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return {out, false};
    size_t size = 0;
    try {
      size = std::stoul(std::string(framed.substr(at, lineEnd - at)), nullptr, 16);
    } catch (...) {
      return {out, false};
    }
    at = lineEnd + 2;
    if (size == 0) return {out, true};
    if (framed.size() < at + size + 2) {
      out.append(framed.substr(at, std::min(size, framed.size() - at)));
      return {out, false};
    }
    out.append(framed.substr(at, size));
    at += size + 2;
  }
}

inline HttpReply ParseReply(const std::string& raw) {
  HttpReply reply;
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return reply;
  const std::string head = raw.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) return reply;
  reply.status = std::stoi(statusLine.substr(9, 3));
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    reply.headers.emplace_back(Lower(line.substr(0, colon)), value);
  }
  const std::string body = raw.substr(headEnd + 4);
  if (Lower(reply.Header("transfer-encoding").value_or("")) == "chunked") {
    std::tie(reply.body, reply.complete) = Dechunk(body);
  } else {
    reply.body = body;
    reply.complete = true;
  }
  return reply;
}

// "METHOD PATH HTTP/1.1" with Host 127.0.0.1:port, the given header lines (each ending in
// CR LF) and body; a Content-Length for a body unless the headers frame it themselves.
inline std::string BuildRequest(const std::string& method, const std::string& path, int port,
                                const std::string& headers = "", const std::string& body = "") {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
  if (!body.empty() && Lower(headers).find("transfer-encoding:") == std::string::npos) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return request + "\r\n" + body;
}

// Sends request on a new connection and reads the reply until the server closes (every
// answer of the control port ends its connection) or timeoutMs pass.
inline HttpReply Exchange(int port, const std::string& request, int timeoutMs = 10000) {
  UniqueFd fd;
  if (!ConnectLoopback(fd, port, timeoutMs) || !WriteAll(fd.get(), request)) return {};
  return ParseReply(ReadUntilEof(fd.get(), timeoutMs).bytes);
}

// Whether the server has closed (or reset) fd, judged without waiting.
inline bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

}  // namespace qv::test
