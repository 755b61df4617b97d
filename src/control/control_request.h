// What the control port decides about a request before it serves one: the route, whether the
// caller may have it (the token, the origin, the host it asked for) and the title a POST
// carries. Pure functions of the request's bytes, so every rule is checked without a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A request body is read up to this many bytes; a longer one is refused (413) unread. A title
// is at most 199 bytes, so this leaves room for a form's other fields and percent escapes.
inline constexpr size_t kControlBodyMaxBytes = 4096;

enum class ControlRoute {
  None,     // no such path: 404
  Page,     // GET /
  Script,   // GET /page.js
  Style,    // GET /page.css
  Icon,     // GET /icon.svg: the program's icon, for the browser's tab
  Metrics,  // GET /metrics
  Status,   // GET /status.json
  Events,   // GET /events
  Title,    // POST /title
};

// The path's route; the query string is not part of the path.
ControlRoute RouteOf(std::string_view path);

// The pieces of a request's head the decision reads; nullopt for a header the request lacks.
struct ControlRequestHead {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;
};

struct ControlVerdict {
  // 0: go on and serve the route; else the status to answer with and nothing more: 401 without
  // the token, 403 from a foreign origin or host, 404 for an unknown path, 405 for a method the
  // route does not take.
  int status = 0;
  ControlRoute route = ControlRoute::None;
};

// In that order, so a caller without the token learns nothing of the routes:
// - with a token (non-empty), "Authorization: Bearer TOKEN" must be there (401);
// - an Origin header must be this server's own, "http://" + the Host header (403): a page
//   elsewhere must not push titles or read figures through the operator's browser;
// - without a token, a Host header must name an IP address or "localhost" (403), so a page
//   whose own name an attacker points at 127.0.0.1 (DNS rebinding) is not same-origin either;
// - the path (404), then the method: GET or HEAD for the pages and figures, POST for /title (405).
ControlVerdict JudgeRequest(const ControlRequestHead& head, std::string_view token);

// The methods a route takes, for the Allow header of a 405.
std::string_view AllowedMethods(ControlRoute route);

// "Bearer TOKEN" (the scheme's letter case ignored, spaces around it allowed) with exactly
// `token`, compared in time that depends on the presented value's length alone, never on how
// much of it matches or on the token's length. False for an empty token.
bool BearerTokenMatches(std::optional<std::string_view> authorization, std::string_view token);

// Origin is "http://" + host, letter case ignored. False without a host.
bool SameOrigin(std::string_view origin, std::optional<std::string_view> host);

// A Host header naming an IPv4 literal, a bracketed IPv6 literal or "localhost", with an
// optional port.
bool IsLocalHostHeader(std::string_view host);

// The body types a pushed title may come in: a form (application/x-www-form-urlencoded, the
// field "title") or plain text (text/plain, the whole body). A charset parameter other than
// UTF-8 (or US-ASCII, its subset) makes either unsupported.
enum class TitleBodyType { Form, PlainText, Unsupported };
TitleBodyType TitleBodyTypeOf(std::string_view contentType);

// The title a POST /title carries: the form's first "title" field (percent escapes and '+'
// decoded; a '%' without two hex digits stays as it is) or the plain-text body; cut to
// kTitleFileMaxBytes on a UTF-8 boundary and cleaned (CleanTitle), as the title file's line
// is. nullopt for an unsupported type, a form without the field, or nothing left after cleaning.
std::optional<std::string> TitleFromRequest(std::string_view contentType, std::string_view body);

// Form (application/x-www-form-urlencoded) decoding of one name or value.
std::string FormDecode(std::string_view text);

}  // namespace qv
