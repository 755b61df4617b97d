/*
 * Turns stream settings into request text and server replies into verdicts, holding no state and
 * touching no socket. The request builders clean or escape their values, then pass them through
 * Format, which lays out the finished bytes. The reply readers first cut the reply down to its
 * status line, so words in later headers cannot decide the result. ReadRefusal is meant for a
 * reply that ReplyAccepted turned down: it does not test for success itself, and a 200 would come
 * out as an ordinary Status.
 */
#include "http/http_protocol.h"

#include <nettle/base64.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace qv {

namespace {

bool IsUtf8Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text up to the first CR or LF, without blanks at its end.
std::string_view StatusLine(std::string_view reply) {
  // Without a line end, find_first_of gives npos and min turns that into the full length, so the
  // text counts as one line. ReadRefusal relies on this when it hands an already cut line to
  // HttpStatusCode.
  std::string_view status = reply.substr(0, std::min(reply.find_first_of("\r\n"), reply.size()));
  while (!status.empty() && (status.back() == ' ' || status.back() == '\t')) status.remove_suffix(1);
  return status;
}

// Folds ASCII letters only, so the locale has no say and bytes from 0x80 up must match exactly.
bool ContainsNoCase(std::string_view text, std::string_view part) {
  const auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); };
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [&lower](char a, char b) {
           return lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b));
         }) != text.end();
}

// The text is cut to the length of start before the search, which leaves position 0 as the only
// possible match.
bool StartsWithNoCase(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && ContainsNoCase(text.substr(0, start.size()), start);
}

// printf formatting into a string: each request's format then reads as one line, as it goes
// on the wire.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  // The first pass only measures. The second needs one byte more for the terminator snprintf
  // writes, and the last resize drops it again. Arguments go through C varargs, so strings must
  // come as c_str(); temporaries made in the call live until it returns.
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) return {};
  std::string out(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

std::string EscapeTitle(std::string_view title, size_t capacity) {
  // Capacity 400 leaves 399 characters, room for 133 escaped bytes; capacity 0 or 1 gives an empty
  // result.
  const size_t limit = capacity > 0 ? capacity - 1 : 0;
  std::string out;
  out.reserve(limit);
  size_t taken = 0;
  for (; taken < title.size(); ++taken) {
    const auto c = static_cast<unsigned char>(title[taken]);
    // Measured before the substitution below, which is sound because the substitutes are not
    // alphanumeric either and also take three characters.
    const size_t need = IsAsciiAlnum(c) ? 1 : 3;
    if (out.size() + need > limit) break;
    if (need == 1) {
      out += static_cast<char>(c);
      continue;
    }
    unsigned char substituted = c;
    switch (c) {
      case '"':
      case '\'':
        substituted = '`';
        break;
      case '<':
        substituted = '(';
        break;
      case '>':
        substituted = ')';
        break;
      default:
        break;
    }
    AppendPercentEscape(out, substituted);
  }
  // Cut inside a UTF-8 character: drop its lead and continuation bytes already written, so
  // the server does not get half a character.
  if (taken < title.size() && IsUtf8Continuation(static_cast<unsigned char>(title[taken]))) {
    // With "aé" (61 C3 A9) and a limit of 5, "a%C3" is written and A9 does not fit, so taken is 2.
    // The byte before it is the lead C3, and the resize removes 3 x (2 - 1) characters, leaving
    // "a".
    size_t back = taken;
    while (back > 0 && IsUtf8Continuation(static_cast<unsigned char>(title[back - 1]))) --back;
    // If no lead byte precedes the continuation bytes, the title is not valid UTF-8 at this point
    // and what was written stays.
    if (back > 0 && static_cast<unsigned char>(title[back - 1]) >= 0xC0) {
      // Every byte from the lead on was >= 0x80 and so took three characters.
      out.resize(out.size() - 3 * (taken - (back - 1)));
    }
  }
  return out;
}

std::string SourceCredentials(std::string_view password) {
  std::string plain = "source:";
  plain.append(password);
  // Base64 makes 4 characters of every 3 bytes, rounded up: a 3-byte password gives 10 plain bytes
  // and 16 characters. base64_encode_raw adds the padding but no terminator, so the string is
  // exactly full.
  std::string encoded(BASE64_ENCODE_RAW_LENGTH(plain.size()), '\0');
  base64_encode_raw(encoded.data(), plain.size(), reinterpret_cast<const uint8_t*>(plain.data()));
  return encoded;
}

std::string BuildShoutcastLogin(std::string_view password) {
  std::string line(password);
  line += "\r\n";
  return line;
}

std::string BuildIcyHeaders(std::string_view name, std::string_view genre, std::string_view url,
                            int kbps, bool isPublic) {
  const std::string shownName = name.empty() ? std::string("Untitled") : SanitizeHeaderValue(name);
  // The prebuffer is 16 s of the stream in bytes: kbps x 1000 / 8 x 16.
  return Format(
      "icy-name:%s\r\nicy-genre:%s\r\nicy-url:%s\r\nicy-irc:#Shoutcast\r\nicy-icq:0\r\n"
      "icy-aim:N/A\r\nicy-pub:%u\r\ncontent-type:audio/%s\r\nicy-prebuffer:%d\r\nicy-br:%d\r\n\r\n",
      shownName.c_str(), SanitizeHeaderValue(genre).c_str(), SanitizeHeaderValue(url).c_str(),
      isPublic ? 1u : 0u, "aac", kbps * 2000, kbps);
}

// The blank line at the end closes the headers, and the audio follows on the same connection with
// no length announced. kbps is passed twice because both ice-bitrate and ice-audio-info carry it;
// the arguments must stay in the order of the format.
std::string BuildSourceRequest(std::string_view mount, std::string_view credentials,
                               std::string_view name, std::string_view description,
                               std::string_view genre, std::string_view url, bool isPublic,
                               int kbps, int sampleRate, int channels) {
  return Format(
      "SOURCE /%s HTTP/1.0\r\nContent-Type:audio/aac\r\nAuthorization: Basic %s\r\n"
      "ice-name: %s\r\nice-description: %s\r\nice-genre: %s\r\nice-url: %s\r\n"
      "ice-public: %d\r\nice-bitrate: %d\r\n"
      "ice-audio-info: ice-bitrate=%d;ice-samplerate=%d;ice-channels=%d\r\n\r\n",
      MountPath(mount).c_str(), SanitizeHeaderValue(credentials).c_str(),
      SanitizeHeaderValue(name).c_str(), SanitizeHeaderValue(description).c_str(),
      SanitizeHeaderValue(genre).c_str(), SanitizeHeaderValue(url).c_str(), isPublic ? 1 : 0,
      kbps, kbps, sampleRate, channels);
}

std::string BuildShoutcastTitleRequest(std::string_view password, std::string_view title) {
  return Format(
      "GET /admin.cgi?mode=updinfo&pass=%s&song=%s HTTP/1.0\r\n"
      "User-Agent:ZARIZozor Title Update(Mozilla)\r\n\r\n",
      PercentEncode(password).c_str(), EscapeTitle(title, kShoutcastEscapedTitleBytes).c_str());
}

std::string BuildIcecastTitleRequest(std::string_view mount, std::string_view title,
                                     std::string_view credentials) {
  return Format(
      "GET /admin/metadata?mode=updinfo&mount=/%s&song=%s&charset=UTF-8 HTTP/1.0\r\n"
      "User-Agent: Mozilla/3.0 (compatible)\r\nAuthorization: Basic %s\r\n\r\n",
      MountPath(mount).c_str(),
      EscapeTitle(title, kIcecastEscapedTitleBytes).c_str(), SanitizeHeaderValue(credentials).c_str());
}

bool ReplyAccepted(std::string_view reply, SourceServer server) {
  const std::string_view status = StatusLine(reply);
  // Compared whole, not by prefix: "OK2" with trailing blanks passes because StatusLine trimmed
  // them, while "OK2 ready" does not.
  if (server == SourceServer::ShoutcastV1) return status == "OK2" || status == "OK";
  // "HTTP/<version> 200" followed by the reason phrase, or nothing.
  constexpr std::string_view kHttp = "HTTP/";
  if (!status.starts_with(kHttp)) return false;
  const size_t space = status.find(' ');
  // A blank directly after "HTTP/" means the version is absent, and such a line is not accepted.
  if (space == std::string_view::npos || space == kHttp.size()) return false;
  const std::string_view code = status.substr(space + 1);
  // The character after the code must be a blank or nothing, so "2001" does not pass as 200.
  return code.starts_with("200") && (code.size() == 3 || code[3] == ' ');
}

int HttpStatusCode(std::string_view reply) {
  const std::string_view status = StatusLine(reply);
  constexpr std::string_view kHttp = "HTTP/";
  if (!status.starts_with(kHttp)) return 0;
  const size_t space = status.find(' ');
  // Three characters must follow the blank: in "HTTP/1.0 403" it is at 8 and the size is 12, just
  // enough.
  if (space == std::string_view::npos || status.size() < space + 4) return 0;
  const std::string_view digits = status.substr(space + 1, 3);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  if (status.size() > space + 4 && status[space + 4] != ' ') return 0;
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

AttemptFailure ReadRefusal(std::string_view reply, std::string_view body) {
  AttemptFailure failure;
  // Only a line that ended counts: a close in the middle of one leaves no status to read.
  if (reply.find_first_of("\r\n") == std::string_view::npos) return failure;
  const std::string_view status = StatusLine(reply);
  if (status.empty()) return failure;
  // The code is 0 for a SHOUTcast text line, which then can match only by its wording.
  const int code = HttpStatusCode(status);
  if (code == 401 || StartsWithNoCase(status, "invalid password")) {
    failure.kind = AttemptFailure::Kind::PasswordRefused;
    return failure;
  }
  // A 403 for another reason falls through to Status, so the operator sees the server's own words.
  if (code == 403 && ContainsNoCase(body, "mountpoint in use")) {
    failure.kind = AttemptFailure::Kind::MountInUse;
    return failure;
  }
  // A non-zero code proves the line has a blank, so the find below cannot return npos.
  failure.kind = AttemptFailure::Kind::Status;
  // "HTTP/1.0 404 Not Found" reads "404 Not Found": the version says nothing to the operator.
  failure.status = std::string(code != 0 ? status.substr(status.find(' ') + 1) : status);
  return failure;
}

}  // namespace qv
