/*
 * Decides what to do with a control request and extracts the title a POST carries, holding no
 * state between calls. JudgeRequest maps the path to a route, then tests token, origin, host, path
 * and method in turn, and the first failure sets the status. Once a title request has passed and
 * its body has arrived, TitleFromRequest picks a decoding by content type, finds the text and cuts
 * and cleans it. Most helpers take views into the caller's bytes, so those bytes must outlive the
 * call.
 */
#include "control/control_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>

#include "metadata/title_file.h"
#include "metadata/title_parsers.h"

namespace qv {

namespace {

// Works on plain ASCII whatever the locale; bytes outside A-Z, including those of UTF-8 sequences,
// pass through unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigits(std::string_view text) {
  // Empty counts as not digits, so a Host such as "localhost:" with no port after the colon is
  // refused.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The same bytes, in time that depends only on presented.size().
bool ConstantTimeEquals(std::string_view presented, std::string_view secret) {
  // Differing lengths leave a nonzero bit here that the loop can only add to. "ab" against "abab"
  // matches at every step, yet 2 ^ 4 = 6 remains and the result is false. Returning early on a
  // mismatch would make the time depend on the contents.
  size_t difference = presented.size() ^ secret.size();
  for (size_t i = 0; i < presented.size(); ++i) {
    // secret is never empty here; wrapping around it keeps the loop's shape the same for every
    // length of the presented value.
    difference |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(secret[i % secret.size()]);
  }
  return difference == 0;
}

}  // namespace

ControlRoute RouteOf(std::string_view path) {
  if (path == "/") return ControlRoute::Page;
  if (path == "/page.js") return ControlRoute::Script;
  if (path == "/page.css") return ControlRoute::Style;
  if (path == "/icon.svg") return ControlRoute::Icon;
  if (path == "/metrics") return ControlRoute::Metrics;
  if (path == "/status.json") return ControlRoute::Status;
  if (path == "/events") return ControlRoute::Events;
  if (path == "/title") return ControlRoute::Title;
  return ControlRoute::None;
}

std::string_view AllowedMethods(ControlRoute route) {
  switch (route) {
    case ControlRoute::None: return "";
    case ControlRoute::Title: return "POST";
    default: return "GET, HEAD";
  }
}

ControlVerdict JudgeRequest(const ControlRequestHead& head, std::string_view token) {
  // Worked out before the checks so that every verdict carries it; a 405 needs it for the Allow
  // header.
  const ControlRoute route = RouteOf(head.path);
  if (!token.empty() && !BearerTokenMatches(head.authorization, token)) return {401, route};
  if (head.origin && !SameOrigin(*head.origin, head.host)) return {403, route};
  // A request without a Host header passes this test, though one that also has an Origin was
  // already refused by SameOrigin.
  if (token.empty() && head.host && !IsLocalHostHeader(*head.host)) return {403, route};
  if (route == ControlRoute::None) return {404, route};
  const bool post = head.method == "POST";
  const bool read = head.method == "GET" || head.method == "HEAD";
  if (route == ControlRoute::Title ? !post : !read) return {405, route};
  return {0, route};
}

bool BearerTokenMatches(std::optional<std::string_view> authorization, std::string_view token) {
  if (token.empty() || !authorization) return false;
  std::string_view value = Trim(*authorization);
  constexpr std::string_view kScheme = "Bearer";
  // The length test comes first because it guarantees that the character after the scheme exists.
  // That character must be a space or tab, so "BearerX" fails, as does a bare "Bearer".
  if (value.size() <= kScheme.size() || !EqualsNoCase(value.substr(0, kScheme.size()), kScheme) ||
      !IsSpace(value[kScheme.size()])) {
    return false;
  }
  // Only the presented value is trimmed, so a token configured with blanks at either end can never
  // match.
  return ConstantTimeEquals(Trim(value.substr(kScheme.size())), token);
}

bool SameOrigin(std::string_view origin, std::optional<std::string_view> host) {
  constexpr std::string_view kScheme = "http://";
  if (!host || host->empty()) return false;
  return origin.size() == kScheme.size() + host->size() && EqualsNoCase(origin.substr(0, kScheme.size()), kScheme) &&
         EqualsNoCase(origin.substr(kScheme.size()), *host);
}

bool IsLocalHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && IsDigits(rest.substr(1)))) return false;
    // For "[::1]:80" the bracket closes at index 4, so three characters, "::1", are taken. The
    // copy supplies the terminating NUL that inet_pton needs.
    const std::string literal(name.substr(1, close - 1));
    in6_addr address{};
    return ::inet_pton(AF_INET6, literal.c_str(), &address) == 1;
  }
  // An IPv6 address without brackets fails here: "::1" splits at its last colon into name ":" and
  // port "1", and ":" is no IPv4 address.
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!IsDigits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (EqualsNoCase(name, "localhost")) return true;
  const std::string literal(name);
  in_addr address{};
  return ::inet_pton(AF_INET, literal.c_str(), &address) == 1;
}

TitleBodyType TitleBodyTypeOf(std::string_view contentType) {
  std::string_view rest = contentType;
  const size_t semicolon = rest.find(';');
  const std::string_view type = Trim(rest.substr(0, semicolon));
  TitleBodyType kind = TitleBodyType::Unsupported;
  if (EqualsNoCase(type, "application/x-www-form-urlencoded")) {
    kind = TitleBodyType::Form;
  } else if (EqualsNoCase(type, "text/plain")) {
    kind = TitleBodyType::PlainText;
  } else {
    return TitleBodyType::Unsupported;
  }
  rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
  // Every parameter is looked at, so an unsupported charset rejects the type even after an
  // acceptable one. Other parameters are ignored.
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    const std::string_view parameter = Trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !EqualsNoCase(Trim(parameter.substr(0, equals)), "charset")) continue;
    std::string_view charset = Trim(parameter.substr(equals + 1));
    // Needing two characters stops a lone quote from counting as both ends, which would make
    // size() - 2 wrap around.
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
      charset = charset.substr(1, charset.size() - 2);
    }
    if (!EqualsNoCase(charset, "utf-8") && !EqualsNoCase(charset, "utf8") && !EqualsNoCase(charset, "us-ascii")) {
      return TitleBodyType::Unsupported;
    }
  }
  return kind;
}

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A valid escape takes three bytes: "%41" gives 4 * 16 + 1 = 65, "A". After a malformed '%'
    // only that byte is copied, so "%%41" becomes "%A".
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> TitleFromRequest(std::string_view contentType, std::string_view body) {
  std::string raw;
  switch (TitleBodyTypeOf(contentType)) {
    case TitleBodyType::Unsupported:
      return std::nullopt;
    case TitleBodyType::PlainText:
      raw = std::string(body);
      break;
    case TitleBodyType::Form: {
      bool found = false;
      std::string_view rest = body;
      while (!found) {
        // Fields are split before decoding, so an escaped "%26" stays inside its value as '&'
        // instead of starting a new field. The name is decoded too, so "%74itle" is also found.
        const size_t amp = rest.find('&');
        const std::string_view field = rest.substr(0, amp);
        const size_t equals = field.find('=');
        if (FormDecode(field.substr(0, equals)) == "title") {
          raw = equals == std::string_view::npos ? std::string() : FormDecode(field.substr(equals + 1));
          found = true;
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
      }
      if (!found) return std::nullopt;
      break;
    }
  }
  // The limit applies to decoded bytes, so percent escapes do not use it up.
  std::string title = CleanTitle(std::string_view(raw).substr(0, Utf8PrefixLength(raw, kTitleFileMaxBytes)));
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace qv
