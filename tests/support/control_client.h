// What a browser, Prometheus or playout software asks the control port on 127.0.0.1, over the
// plain client of http_client.h: one request per connection, the answer read until the server
// closes.
#pragma once

#include <string>

#include "http_client.h"

namespace qv::test {

inline HttpReply AskControlPort(int port, const std::string& request, int timeoutMs = 30000) {
  return Exchange(port, request, timeoutMs);
}

inline HttpReply GetFromControlPort(int port, const std::string& path) {
  return AskControlPort(port, BuildRequest("GET", path, port));
}

// What playout software sends: curl --data-urlencode "title=..." http://127.0.0.1:PORT/title
inline HttpReply PushTitleToControlPort(int port, const std::string& encodedTitle) {
  return AskControlPort(port, BuildRequest("POST", "/title", port, "Content-Type: application/x-www-form-urlencoded\r\n",
                                           "title=" + encodedTitle));
}

}  // namespace qv::test
