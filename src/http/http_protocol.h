// The text the HTTP-family source clients put on the wire, built by pure functions so each byte
// can be checked without a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sink/attempt_failure.h"
// PercentEncode, SanitizeHeaderValue and MountPath, which every request here uses.
#include "sink/wire_text.h"

namespace qv {

// Room for an escaped title, terminator included: the SHOUTcast and the Icecast2 update
// requests were sized around these, and a title longer than they hold is cut.
constexpr size_t kShoutcastEscapedTitleBytes = 512;
constexpr size_t kIcecastEscapedTitleBytes = 400;

// Escapes a title for the song parameter of a title update. Letters and digits stay; every
// other byte is first substituted (" and ' become `, < becomes (, > becomes )) and then written
// as %XX, upper-case, by its unsigned value. The result holds at most capacity - 1 characters
// (capacity counts a terminator, as the request buffers did): the title is cut before a byte
// whose escape would not fit, never inside an escape, and not inside a UTF-8 character either.
std::string EscapeTitle(std::string_view title, size_t capacity);

// Base64 (RFC 4648 alphabet, '=' padding, no line breaks) of "source:" + password, the Basic
// credentials of an Icecast2 source.
std::string SourceCredentials(std::string_view password);

// The password line a SHOUTcast v1 source opens with.
std::string BuildShoutcastLogin(std::string_view password);

// The icy- block sent after the SHOUTcast login. An empty name is sent as "Untitled"; the
// prebuffer is 16 s of the stream (kbps x 2000 bytes).
std::string BuildIcyHeaders(std::string_view name, std::string_view genre, std::string_view url,
                            int kbps, bool isPublic);

// The Icecast2 SOURCE request for /mount with Basic credentials.
std::string BuildSourceRequest(std::string_view mount, std::string_view credentials,
                               std::string_view name, std::string_view description,
                               std::string_view genre, std::string_view url, bool isPublic,
                               int kbps, int sampleRate, int channels);

// The SHOUTcast title update for the server's admin page (sent to the base port). The password
// is percent-encoded, the title escaped and bounded by kShoutcastEscapedTitleBytes.
std::string BuildShoutcastTitleRequest(std::string_view password, std::string_view title);

// The Icecast2 metadata update for /mount. Titles are UTF-8 here, so the request says so;
// Icecast reads the song as Latin-1 otherwise. The title is escaped and bounded by
// kIcecastEscapedTitleBytes.
std::string BuildIcecastTitleRequest(std::string_view mount, std::string_view title,
                                     std::string_view credentials);

// The two servers a source logs in to; each answers its login in its own way.
enum class SourceServer { ShoutcastV1, Icecast2 };

// A server reply up to its blank line accepts the source when its status line (the text up to
// the first CR or LF) says so: for Icecast2 an HTTP status line with code 200
// ("HTTP/1.0 200 OK"); for a SHOUTcast v1 server "OK2" (or a bare "OK", which some answer).
// An "OK" anywhere else (in a header, a realm, a refusal's text) accepts nothing.
bool ReplyAccepted(std::string_view reply, SourceServer server);

// What a reply that does not accept the source tells the operator. reply is the text from its
// first byte on, up to its blank line or as far as it came; body what followed the blank line
// (Icecast2 gives a 403's reason there). The kinds:
//   PasswordRefused  an HTTP 401 (either server), or "invalid password" (a SHOUTcast v1 server's
//                    refusal; any case)
//   MountInUse       an HTTP 403 whose body says "Mountpoint in use" (Icecast2)
//   Status           any other status line: for HTTP its code and reason ("404 Not Found"),
//                    else the line as it came
//   Unknown          no complete status line came
// The status text is outside input, kept as it came; whoever shows it cleans it.
AttemptFailure ReadRefusal(std::string_view reply, std::string_view body);

// The HTTP status code of a reply's status line ("HTTP/1.0 403 Forbidden" -> 403); 0 when the
// line is no HTTP status line.
int HttpStatusCode(std::string_view reply);

}  // namespace qv
