// Reading and cutting up the RTSP server's answers on the push connection: the reader of one
// response header block (which steps over interleaved frames the server sends first), the line
// splitter, and the parsers of the status code and of the Session, Transport, RTP-Info and
// WWW-Authenticate headers. The parsers read their patterns as sscanf would: a blank in a
// pattern matches any run of white space (none included), numbers may carry a sign and leading
// white space, and a value of the form "%[^;]" is at least one character long.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Receives exactly buffer.size() bytes, waiting boundedly: buffer.size() when all came, 0 when
// a stop ended the wait, -1 on failure, time-out or a short receive. RtspConnectionIo gives one
// over the push socket; tests give scripted ones.
using ReceiveExactFn = std::function<int(std::span<uint8_t> buffer)>;

// The last-error texts of the reader and of ParseStatusCode.
inline constexpr std::string_view kErrorReadDollar = "ERROR: Fail to read $\n";
inline constexpr std::string_view kErrorReadChannel = "ERROR: Fail to read interleaved packet streamChannelId\n";
inline constexpr std::string_view kErrorReadInterleavedSize = "ERROR: Fail to read interleaved packet size\n";
inline constexpr std::string_view kErrorReadInterleaved = "ERROR: Fail to read interleaved packet\n";
inline constexpr std::string_view kErrorResponseTruncated = "RTSP response was truncated\n";
inline constexpr std::string_view kErrorNoResponseCode = "no response code";

// Holds the header block of the last response read.
class RtspResponseBuffer {
 public:
  static constexpr size_t kBufferBytes = 10000;
  // One byte stays for the terminating NUL: header blocks longer than this are refused.
  static constexpr size_t kMaxTextBytes = kBufferBytes - 1;

  // Reads one response header block, byte by byte, through receiveExact. A first byte "$"
  // starts an interleaved frame (channel, 16-bit length, payload) that is read and dropped,
  // as often as they come. The block ends at the first CR LF CR LF that follows a byte other
  // than CR and LF, so line ends left over before a response do not end it; nothing behind
  // the blank line is read (a body stays on the connection).
  //
  // Returns the length of the response text without the CR and LF bytes in front of it, or 0
  // on failure with lastError set to one of the texts above. A block that does not end
  // within kMaxTextBytes also gives 0, with lastError left as it was.
  size_t Read(const ReceiveExactFn& receiveExact, std::string& lastError);

  // The response text of the last successful Read, from its first byte other than CR and LF
  // up to and including the blank line; empty after a failed one.
  std::string_view text() const { return {buffer_.data() + textStart_, textLength_}; }

 private:
  std::array<char, kBufferBytes> buffer_{};
  size_t textStart_ = 0;
  size_t textLength_ = 0;
};

// The line at the start of text runs up to its first CR or LF. Returns where the next line
// starts: just past that byte, and past one more when that one is an LF. So CR LF, a lone CR
// and a lone LF each end one line, and two LF bytes in a row count as one line end. nullopt
// when text holds no CR or LF: the whole text is then the last line.
std::optional<size_t> NextLine(std::string_view text);

// The lines of text as NextLine cuts them, line ends removed: the status line first, then
// the header lines, then the empty line of the blank line. A last piece without a line end
// counts when it is not empty.
std::vector<std::string_view> SplitLines(std::string_view text);

// The number behind the first word (pattern "%*s%u"), as in "RTSP/1.0 401 Unauthorized".
// False, with lastError = kErrorNoResponseCode, when there is none.
bool ParseStatusCode(std::string_view text, uint32_t& code, std::string& lastError);

struct TransportInfo {
  std::string source;           // the text behind "source=", or empty
  uint16_t serverPort = 0;      // first number of "server_port=a-b", or 0
  uint8_t rtpChannel = 255;     // "interleaved=a-b", low 8 bits of each; 255 when absent
  uint8_t rtcpChannel = 255;
};

// A "Transport: " line (name without regard to case). Parameters are cut at ";": the first
// "server_port=%hu" parameter gives the server port, one beginning with "source=" (without
// regard to case) the source (a later one replaces it), "interleaved=%u-%u" the channel
// pair. True when a server port or a channel pair was found; otherwise out is left cleared,
// source included.
bool ParseTransport(std::string_view line, TransportInfo& out);

struct RtpInfo {
  uint32_t track = 0;
  uint16_t sequence = 0;
  uint32_t rtpTime = 0;
};

// An "RTP-Info: " line (name without regard to case). For each parameter the first pattern
// that matches wins: "url=trackID=%u" or "url=trackid=%u" (the track), "seq=%hu",
// "rtptime=%u". Values not found keep what info held; a url with a full rtsp:// URL gives no
// track. True for every RTP-Info line, also when nothing matched.
bool ParseRtpInfo(std::string_view line, RtpInfo& info);

// The session id of a "Session: %[^;]" line: everything up to a ";" or the line end, as in
// "Session: 12345678;timeout=60". nullopt for other lines or an empty id.
std::optional<std::string> ParseSessionId(std::string_view line);

// A challenge of exactly the form
// WWW-Authenticate: Digest realm="<realm>", nonce="<nonce>"
// (this order, these names; anything behind the nonce's closing quote is ignored). Both
// values must be non-empty; on a match realm and nonce take them, otherwise they stay as
// they were.
bool ParseDigestChallenge(std::string_view line, std::string& realm, std::string& nonce);

}  // namespace qv
