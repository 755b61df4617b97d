// A client of the control port on 127.0.0.1, as a browser, Prometheus or playout software talks
// to it: one request per connection, the whole answer read until the server closes.
#pragma once

#include <cstdlib>
#include <string>

#include "loopback_peer.h"
#include "platform/unique_fd.h"

namespace qv::test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

inline HttpReply AskControlPort(int port, const std::string& request, int timeoutMs = 30000) {
  UniqueFd fd;
  if (!ConnectLoopback(fd, port, timeoutMs) || !WriteAll(fd.get(), request)) return {};
  const std::string reply = ReadUntilEof(fd.get(), timeoutMs).bytes;
  HttpReply answer;
  if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12) answer.status = std::atoi(reply.substr(9, 3).c_str());
  const size_t body = reply.find("\r\n\r\n");
  if (body != std::string::npos) answer.body = reply.substr(body + 4);
  return answer;
}

inline HttpReply GetFromControlPort(int port, const std::string& path) {
  return AskControlPort(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

// What playout software sends: curl --data-urlencode "title=..." http://127.0.0.1:PORT/title
inline HttpReply PushTitleToControlPort(int port, const std::string& encodedTitle) {
  const std::string body = "title=" + encodedTitle;
  return AskControlPort(port, "POST /title HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace qv::test
