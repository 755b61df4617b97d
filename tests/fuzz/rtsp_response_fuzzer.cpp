// The RTSP server's answers on the push connection, as the push client reads them: the
// response reader (interleaved frames stepped over, the header block up to its blank line, in
// the client's 10000-byte buffer) over the input as the connection's bytes, one response
// after the other until the bytes run out; then every line through the status-code, Session,
// Transport, RTP-Info and WWW-Authenticate parsers, and a Digest challenge on into the
// Authorization line the next request would carry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "rtp/rtsp_digest.h"
#include "rtp/rtsp_message.h"

namespace {

using qv::RtspResponseBuffer;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

void ParseLines(std::string_view text) {
  const std::vector<std::string_view> lines = qv::SplitLines(text);
  QV_FUZZ_CHECK(!lines.empty());
  uint32_t code = 0;
  std::string lastError;
  if (!qv::ParseStatusCode(lines.front(), code, lastError)) QV_FUZZ_CHECK(lastError == qv::kErrorNoResponseCode);

  qv::RtpInfo rtpInfo;
  std::string realm;
  std::string nonce;
  for (std::string_view line : lines) {
    QV_FUZZ_CHECK(std::none_of(line.begin(), line.end(), IsLineEnd));
    if (const std::optional<std::string> id = qv::ParseSessionId(line)) {
      QV_FUZZ_CHECK(!id->empty() && id->find(';') == std::string::npos);
    }
    qv::TransportInfo transport;
    if (!qv::ParseTransport(line, transport)) {
      QV_FUZZ_CHECK(transport.source.empty() && transport.serverPort == 0 && transport.rtpChannel == 255 &&
                    transport.rtcpChannel == 255);
    }
    qv::ParseRtpInfo(line, rtpInfo);
    if (qv::ParseDigestChallenge(line, realm, nonce)) {
      QV_FUZZ_CHECK(!realm.empty() && !nonce.empty());
      // The server's realm and nonce go back in the next request: they must not be able to
      // end its header line early.
      const qv::DigestCredentials credentials{"user", "password", realm, nonce};
      const std::string authorization =
          qv::BuildAuthorization("ANNOUNCE", credentials, "rtsp://127.0.0.1:554/live.sdp");
      QV_FUZZ_CHECK(authorization.size() > 2 && authorization.ends_with("\r\n"));
      const std::string_view body(authorization.data(), authorization.size() - 2);
      QV_FUZZ_CHECK(std::none_of(body.begin(), body.end(), IsLineEnd));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t position = 0;
  // The push connection's receive: exactly the bytes asked for, or -1 once they run out.
  const qv::ReceiveExactFn receive = [&](std::span<uint8_t> buffer) {
    if (buffer.size() > size - position) {
      position = size;
      return -1;
    }
    std::copy_n(data + position, buffer.size(), buffer.begin());
    position += buffer.size();
    return static_cast<int>(buffer.size());
  };

  // One buffer for every response, as the push client keeps one.
  static RtspResponseBuffer response;
  for (;;) {
    const size_t before = position;
    std::string lastError;
    const size_t length = response.Read(receive, lastError);
    if (length == 0) {
      QV_FUZZ_CHECK(response.text().empty());
      break;
    }
    const std::string_view text = response.text();
    QV_FUZZ_CHECK(text.size() == length && length <= RtspResponseBuffer::kMaxTextBytes);
    QV_FUZZ_CHECK(text.ends_with("\r\n\r\n") && !IsLineEnd(text.front()));
    QV_FUZZ_CHECK(position > before);
    ParseLines(text);
  }
  return 0;
}
