// A server's status page as the listener poller reads it: the reply (at most the 256 KB the
// fetch takes) through HttpReplyBody, its body through both page parsers, Icecast2's JSON
// status for the mounts the program asks about and a SHOUTcast v1 /7.html page.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_support.h"
#include "http/listener_count.h"

namespace {

void CheckCount(const std::optional<int>& count) {
  if (count) QV_FUZZ_CHECK(*count >= 0);
}

void ParseBody(std::string_view body) {
  // With and without the leading '/', and the mount of a stream that came in on the SHOUTcast
  // port.
  for (std::string_view mount : {std::string_view("/live.aac"), std::string_view("live.aac"),
                                 std::string_view(qv::kIcecastShoutcastMount), std::string_view()}) {
    CheckCount(qv::ParseIcecastListeners(body, mount));
  }
  const std::optional<int> shoutcast = qv::ParseShoutcastListeners(body);
  CheckCount(shoutcast);
  // The count is the first of at most nine digits.
  if (shoutcast) QV_FUZZ_CHECK(*shoutcast <= 999999999);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > qv::kListenerReplyMaxBytes) return 0;
  const std::string_view reply = qv::fuzz::Text(data, size);
  if (const std::optional<std::string_view> body = qv::HttpReplyBody(reply)) {
    QV_FUZZ_CHECK(body->data() >= reply.data() && body->data() + body->size() == reply.data() + reply.size());
    ParseBody(*body);
  } else {
    // The fetch hands only a 200 reply's body on, but a page parser must cope with any text.
    ParseBody(reply);
  }
  return 0;
}
