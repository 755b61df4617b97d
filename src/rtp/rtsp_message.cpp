/*
 * Pulls one response header block off the connection into a fixed buffer, then picks status code,
 * session id, transport, stream start values and digest challenge out of its lines. The small scan
 * helpers share one style: each takes a view by reference as a cursor and moves it past what it
 * matched, so a parser is a chain of such calls. Lines and scanned values are views into the
 * caller's text, which for a response is the read buffer that the next Read overwrites. Parsers
 * therefore copy out the strings they return.
 */
#include "rtp/rtsp_message.h"

#include <algorithm>
#include <limits>

namespace qv {

namespace {

// The white space of scanf.
bool IsScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, independent of the locale. A blank in prefix must be present as such,
// whereas MatchLiteral lets it match nothing.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

void SkipSpace(std::string_view& in) {
  size_t i = 0;
  while (i < in.size() && IsScanSpace(in[i])) ++i;
  in.remove_prefix(i);
}

// Matches the literal part of a pattern: a blank matches any run of white space, none
// included; every other character matches itself.
bool MatchLiteral(std::string_view& in, std::string_view literal) {
  for (char c : literal) {
    if (IsScanSpace(c)) {
      SkipSpace(in);
    } else if (!in.empty() && in.front() == c) {
      in.remove_prefix(1);
    } else {
      return false;
    }
  }
  return true;
}

// %u and %hu: white space, an optional sign, at least one digit. As strtoul reads it: a minus
// negates modulo 2^64 and too many digits saturate; the caller keeps the low bits.
std::optional<uint64_t> ScanUnsigned(std::string_view& in) {
  // Works on a copy, so a failed scan leaves the caller's cursor in front of the white space and
  // sign.
  std::string_view s = in;
  SkipSpace(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  bool saturated = false;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    const uint64_t digit = static_cast<uint64_t>(s.front() - '0');
    // Tests before multiplying, as the product itself could wrap. With value 1844674407370955161,
    // digit 5 still fits and gives 2^64-1, while digit 6 saturates. The remaining digits are still
    // consumed, so the cursor ends behind the whole number.
    if (value > (kMax - digit) / 10) saturated = true;
    if (!saturated) value = value * 10 + digit;
    s.remove_prefix(1);
  }
  in = s;
  if (saturated) return kMax;
  // "-1" becomes 2^64-1, which a caller narrowing to 16 bits sees as 65535. Saturation is checked
  // first, so the sign has no effect on a number that is too long.
  return negative ? uint64_t{0} - value : value;
}

// %[^stop]: at least one character other than stop.
std::optional<std::string_view> ScanUntil(std::string_view& in, char stop) {
  // find gives npos when stop is absent; min turns that into the rest of the text. The stop
  // character itself stays in the cursor for the next match.
  const size_t end = std::min(in.find(stop), in.size());
  if (end == 0) return std::nullopt;
  std::string_view value = in.substr(0, end);
  in.remove_prefix(end);
  return value;
}

// %*s: white space, then at least one other character.
bool SkipWord(std::string_view& in) {
  SkipSpace(in);
  size_t i = 0;
  while (i < in.size() && !IsScanSpace(in[i])) ++i;
  in.remove_prefix(i);
  return i > 0;
}

// Walks the ";"-separated parameters behind a header name; an empty parameter is stepped over.
template <typename Visit>
void ForEachParameter(std::string_view rest, Visit visit) {
  while (!rest.empty()) {
    // The scan fails only when rest begins with ";", which the next loop removes, so every pass
    // shortens rest and the walk ends. ";;a;b" visits "a" and "b".
    if (const std::optional<std::string_view> parameter = ScanUntil(rest, ';')) visit(*parameter);
    while (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  }
}

// "name" followed by one number, as sscanf(parameter, "name%u") == 1 takes it.
std::optional<uint64_t> NamedNumber(std::string_view parameter, std::string_view name) {
  if (!MatchLiteral(parameter, name)) return std::nullopt;
  return ScanUnsigned(parameter);
}

}  // namespace

size_t RtspResponseBuffer::Read(const ReceiveExactFn& receiveExact, std::string& lastError) {
  // Cleared before the first receive, so every early return leaves text() empty instead of showing
  // the previous response.
  buffer_[0] = '\0';
  textStart_ = 0;
  textLength_ = 0;

  uint8_t byte = 0;
  // A stop and a failure both read as false here; RtspPushSender tells them apart afterwards by
  // the connection's last status.
  auto readByte = [&receiveExact](uint8_t& into) { return receiveExact({&into, 1}) == 1; };

  if (!readByte(byte)) {
    lastError = kErrorReadDollar;
    return 0;
  }
  while (byte == '$') {
    uint8_t channel = 0;
    if (!readByte(channel)) {
      lastError = kErrorReadChannel;
      return 0;
    }
    std::array<uint8_t, 2> size{};
    if (receiveExact(size) != 2) {
      lastError = kErrorReadInterleavedSize;
      return 0;
    }
    // The length is big-endian: bytes 0x01 0x2C mean 300. The payload must be consumed in full, or
    // its next byte would be taken for the start of the response.
    const size_t payloadBytes = (size_t{size[0]} << 8) | size[1];
    // An empty frame has nothing to drop.
    if (payloadBytes > 0) {
      std::vector<uint8_t> scratch(payloadBytes);
      if (receiveExact(scratch) != static_cast<int>(payloadBytes)) {
        lastError = kErrorReadInterleaved;
        return 0;
      }
    }
    if (!readByte(byte)) {
      lastError = kErrorReadDollar;
      return 0;
    }
  }

  buffer_[0] = static_cast<char>(byte);
  size_t count = 1;
  size_t scan = 0;
  bool textSeen = false;
  for (;;) {
    // Checked before receiving, so count never exceeds 9999 and the NUL written at buffer_[count]
    // still fits in the 10000 bytes.
    if (count >= kMaxTextBytes) return 0;
    uint8_t next = 0;
    if (!readByte(next)) {
      lastError = kErrorResponseTruncated;
      return 0;
    }
    buffer_[count++] = static_cast<char>(next);
    // Every position is looked at once, as soon as the four bytes from it are in.
    for (; scan + 4 <= count; ++scan) {
      // For CR LF CR LF "RTSP/1.0 200 OK" CR LF CR LF, the first four bytes do not end the block
      // because no text has been seen; the flag is set at "R". The result is 19 of the 23 bytes
      // read.
      if (!textSeen) {
        textSeen = !IsLineEnd(buffer_[scan]);
      } else if (std::string_view(buffer_.data() + scan, 4) == "\r\n\r\n") {
        buffer_[count] = '\0';
        size_t leading = 0;
        while (leading < count && IsLineEnd(buffer_[leading])) ++leading;
        textStart_ = leading;
        textLength_ = count - leading;
        return textLength_;
      }
    }
  }
}

std::optional<size_t> NextLine(std::string_view text) {
  const size_t end = text.find_first_of("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  size_t next = end + 1;
  if (next < text.size() && text[next] == '\n') ++next;
  return next;
}

// Only an empty text gives no lines. Text from a successful Read starts with a character other
// than CR or LF, so the sender may take front() of its lines.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::optional<size_t> next = NextLine(text);
    if (!next) {
      if (!text.empty()) lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, text.find_first_of("\r\n")));
    text.remove_prefix(*next);
  }
}

bool ParseStatusCode(std::string_view text, uint32_t& code, std::string& lastError) {
  std::string_view in = text;
  std::optional<uint64_t> value;
  // The number is scanned only if a word came first; code is written only on success.
  if (SkipWord(in)) value = ScanUnsigned(in);
  if (!value) {
    lastError = kErrorNoResponseCode;
    return false;
  }
  code = static_cast<uint32_t>(*value);
  return true;
}

bool ParseTransport(std::string_view line, TransportInfo& out) {
  out = TransportInfo{};
  constexpr std::string_view kName = "Transport: ";
  if (!StartsWithIgnoreCase(line, kName)) return false;

  TransportInfo found;
  bool any = false;
  // A return inside the visitor only moves on to the next parameter. Results gather in found, and
  // a source alone does not set any, so it is not enough to fill out.
  ForEachParameter(line.substr(kName.size()), [&](std::string_view parameter) {
    if (const auto port = NamedNumber(parameter, "server_port=")) {
      found.serverPort = static_cast<uint16_t>(*port);
      any = true;
      return;
    }
    constexpr std::string_view kSource = "source=";
    if (StartsWithIgnoreCase(parameter, kSource)) {
      found.source = std::string(parameter.substr(kSource.size()));
      return;
    }
    std::string_view in = parameter;
    if (!MatchLiteral(in, "interleaved=")) return;
    const std::optional<uint64_t> low = ScanUnsigned(in);
    // The dash has to be consumed as a literal: in "0-1" the second scan would otherwise read "-1"
    // and yield channel 255.
    if (!low || !MatchLiteral(in, "-")) return;
    const std::optional<uint64_t> high = ScanUnsigned(in);
    if (!high) return;
    found.rtpChannel = static_cast<uint8_t>(*low);
    found.rtcpChannel = static_cast<uint8_t>(*high);
    any = true;
  });
  if (any) out = std::move(found);
  return any;
}

bool ParseRtpInfo(std::string_view line, RtpInfo& info) {
  constexpr std::string_view kName = "RTP-Info: ";
  if (!StartsWithIgnoreCase(line, kName)) return false;
  // NamedNumber takes its view by value, so each pattern starts again at the front of the
  // parameter. Unlike ParseTransport, info is not cleared first.
  ForEachParameter(line.substr(kName.size()), [&](std::string_view parameter) {
    if (auto track = NamedNumber(parameter, "url=trackID=")) {
      info.track = static_cast<uint32_t>(*track);
    } else if (auto trackLower = NamedNumber(parameter, "url=trackid=")) {
      info.track = static_cast<uint32_t>(*trackLower);
    } else if (auto sequence = NamedNumber(parameter, "seq=")) {
      info.sequence = static_cast<uint16_t>(*sequence);
    } else if (auto rtpTime = NamedNumber(parameter, "rtptime=")) {
      info.rtpTime = static_cast<uint32_t>(*rtpTime);
    }
  });
  return true;
}

std::optional<std::string> ParseSessionId(std::string_view line) {
  // The name is matched with regard to case here. line is this function's own view, so it can
  // serve as the cursor.
  if (!MatchLiteral(line, "Session: ")) return std::nullopt;
  const std::optional<std::string_view> id = ScanUntil(line, ';');
  if (!id) return std::nullopt;
  return std::string(*id);
}

bool ParseDigestChallenge(std::string_view line, std::string& realm, std::string& nonce) {
  if (!MatchLiteral(line, "WWW-Authenticate: Digest realm=\"")) return false;
  const std::optional<std::string_view> realmValue = ScanUntil(line, '"');
  if (!realmValue || !MatchLiteral(line, "\", nonce=\"")) return false;
  const std::optional<std::string_view> nonceValue = ScanUntil(line, '"');
  if (!nonceValue) return false;
  // Assigned only after both values have matched, because AnnounceWithAuth takes an empty realm or
  // nonce as the sign that no usable challenge came.
  realm = std::string(*realmValue);
  nonce = std::string(*nonceValue);
  return true;
}

}  // namespace qv
