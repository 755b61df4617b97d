// What the control port decides from a request's bytes: the pushed title (forms, plain text,
// the cut and the cleaning), the token, the origin and host checks, and the route and method.
#include "control/control_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "metadata/title_file.h"

namespace qv {
namespace {

constexpr const char* kForm = "application/x-www-form-urlencoded";

// A result of nullopt covers several cases alike: a type that isn't taken, a missing field, a
// field without "=", and a title with nothing left after cleaning. No row expects an empty string,
// so a caller can treat any value it gets as a title to show.
TEST(ControlTitle, FromFormsAndPlainText) {
  // One byte short of the limit, so a two-byte character placed after it has room for just its
  // first byte. Keeping that byte would leave broken UTF-8 at the end of the title.
  const std::string longTitle(kTitleFileMaxBytes - 1, 'a');
  // Forms are decoded first and cleaned afterwards: "%0D%0A%09" turns into CR, LF and tab, and
  // then into nothing. In "title=100%25+%G1+50%" the "%25" gives "%", each "+" gives a space, and
  // "%G1" and the last "%" stay because no two hex digits follow. The row with control characters
  // passes its length, 11, since the text holds a NUL that would otherwise end it early.
  const struct {
    const char* what;
    std::string contentType;
    std::string body;
    std::optional<std::string> title;
  } rows[] = {
      {"form", kForm, "title=Artist+-+Song", "Artist - Song"},
      {"percent escapes, UTF-8", kForm, "title=Bj%C3%B6rk%20%2B%20%26", "Bj\xC3\xB6rk + &"},
      {"lower-case hex", kForm, "title=%c3%a9", "\xC3\xA9"},
      {"other fields around it", kForm, "user=x&title=Song&x=1", "Song"},
      {"the first title counts", kForm, "title=One&title=Two", "One"},
      {"an escaped field name", kForm, "t%69tle=Song", "Song"},
      {"a bad escape stays as it is", kForm, "title=100%25+%G1+50%", "100% %G1 50%"},
      {"a form type with charset", "application/x-www-form-urlencoded; charset=UTF-8", "title=A", "A"},
      {"no title field", kForm, "name=Song", std::nullopt},
      {"a title field without a value", kForm, "title", std::nullopt},
      {"an empty title", kForm, "title=&x=1", std::nullopt},
      {"nothing but line breaks", kForm, "title=%0D%0A%09", std::nullopt},
      {"an empty body", kForm, "", std::nullopt},
      {"plain text", "text/plain", "Artist - Song", "Artist - Song"},
      {"plain text, its type in capitals", "Text/Plain; Charset=\"utf-8\"", "Song", "Song"},
      {"plain text with line breaks", "text/plain; charset=utf-8", "Artist\r\n- Song\n", "Artist - Song"},
      {"controls are dropped", "text/plain", std::string("So\x1B[2Jng\x07\0!", 11), "So[2Jng!"},
      {"plain text is not decoded", "text/plain", "a+b%20c", "a+b%20c"},
      {"plain text, empty", "text/plain", "", std::nullopt},
      {"another charset", "text/plain; charset=iso-8859-1", "Song", std::nullopt},
      {"JSON", "application/json", "{\"title\":\"Song\"}", std::nullopt},
      {"no type", "", "title=Song", std::nullopt},
      {"a multipart form", "multipart/form-data; boundary=x", "title=Song", std::nullopt},
      // 198 bytes and a two-byte character: the cut leaves the character out whole.
      {"the cut keeps characters whole", "text/plain", longTitle + "\xC3\xA9" "tail", longTitle},
      {"the cut applies to the decoded title", kForm, "title=" + std::string(300, 'b'),
       std::string(kTitleFileMaxBytes, 'b')},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's label
  // says which one failed.
  for (const auto& row : rows) {
    EXPECT_EQ(TitleFromRequest(row.contentType, row.body), row.title) << row.what;
  }
}

// The media type is compared whole, without regard to case or to spaces around it, so
// "text/plainx" does not pass as "text/plain". A charset is accepted if its bytes are already
// UTF-8, which includes us-ascii; windows-1252 would need a conversion. Other parameters, such as
// format=flowed, do not matter.
TEST(ControlTitle, BodyTypes) {
  const struct {
    const char* contentType;
    TitleBodyType type;
  } rows[] = {
      {"application/x-www-form-urlencoded", TitleBodyType::Form},
      {" Application/X-WWW-Form-Urlencoded ;charset=us-ascii", TitleBodyType::Form},
      {"text/plain", TitleBodyType::PlainText},
      {"text/plain;charset=UTF8;format=flowed", TitleBodyType::PlainText},
      {"text/plain; charset=windows-1252", TitleBodyType::Unsupported},
      {"text/plainx", TitleBodyType::Unsupported},
      {"text/html", TitleBodyType::Unsupported},
      {"", TitleBodyType::Unsupported},
  };
  for (const auto& row : rows) EXPECT_EQ(TitleBodyTypeOf(row.contentType), row.type) << row.contentType;
}

// The scheme is matched in any case, the token exactly: "T0keN" fails against "T0ken". The prefix,
// longer and doubled rows make sure the length counts too, so that a comparison which stops at the
// shorter text, or starts the token over again, would be caught.
TEST(ControlToken, BearerCompare) {
  const std::string token = "s3cret-T0ken";
  const struct {
    const char* what;
    // Keeps a request without the header apart from one whose header is there but carries no
    // credentials.
    std::optional<std::string> authorization;
    bool matches;
  } rows[] = {
      {"right", "Bearer s3cret-T0ken", true},
      {"scheme in any case, spaces around", "  bearer   s3cret-T0ken  ", true},
      {"none", std::nullopt, false},
      {"wrong", "Bearer s3cret-T0keN", false},
      {"a prefix of it", "Bearer s3cret-T0ke", false},
      {"longer", "Bearer s3cret-T0ken!", false},
      {"twice", "Bearer s3cret-T0kens3cret-T0ken", false},
      {"empty credentials", "Bearer ", false},
      {"the scheme alone", "Bearer", false},
      {"no space after the scheme", "Bearers3cret-T0ken", false},
      {"another scheme", "Basic s3cret-T0ken", false},
      {"the token alone", "s3cret-T0ken", false},
  };
  for (const auto& row : rows) {
    // The view points into the row's own string, which outlives the call. Both arms of the
    // conditional need the same optional type, hence the one spelled out here.
    const std::optional<std::string_view> header =
        row.authorization ? std::optional<std::string_view>(*row.authorization) : std::nullopt;
    EXPECT_EQ(BearerTokenMatches(header, token), row.matches) << row.what;
  }
  // No token set: nothing matches it, an empty credential included.
  EXPECT_FALSE(BearerTokenMatches(std::string_view("Bearer "), ""));
}

TEST(ControlOrigin, SameOriginAndLocalHosts) {
  EXPECT_TRUE(SameOrigin("http://127.0.0.1:8090", std::string_view("127.0.0.1:8090")));
  EXPECT_TRUE(SameOrigin("HTTP://LocalHost:8090", std::string_view("localhost:8090")));
  EXPECT_TRUE(SameOrigin("http://[::1]:8090", std::string_view("[::1]:8090")));
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:8091", std::string_view("127.0.0.1:8090")));
  EXPECT_FALSE(SameOrigin("https://127.0.0.1:8090", std::string_view("127.0.0.1:8090")));
  EXPECT_FALSE(SameOrigin("http://evil.example", std::string_view("127.0.0.1:8090")));
  EXPECT_FALSE(SameOrigin("null", std::string_view("127.0.0.1:8090")));
  EXPECT_FALSE(SameOrigin("http://", std::string_view("")));
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:8090", std::nullopt));

  const struct {
    const char* host;
    bool local;
  } hosts[] = {
      {"127.0.0.1:8090", true}, {"127.0.0.1", true},     {"192.168.1.20:80", true}, {"localhost:8090", true},
      {"LOCALHOST", true},      {"[::1]:8090", true},    {"[::1]", true},           {"[fe80::1]:80", true},
      {"evil.example:8090", false}, {"localhost.evil.example", false}, {"127.0.0.1.nip.io:80", false},
      {"127.0.0.1:80x", false}, {"[::1]x", false},       {"[::1", false},           {"", false},
  };
  for (const auto& row : hosts) EXPECT_EQ(IsLocalHostHeader(row.host), row.local) << row.host;
}

// The origin, host and token checks come before the route and the method, so a caller turned away
// with 403 or 401 does not learn whether the path exists. With a token set, the right token makes
// up for a foreign host name, but not for a foreign origin.
TEST(ControlJudge, RoutesMethodsAndChecksInOrder) {
  const std::string token = "tok";
  const std::string bearer = "Bearer tok";
  const std::string host = "127.0.0.1:8090";
  const std::string own = "http://127.0.0.1:8090";
  const std::string foreign = "http://evil.example";
  const std::string foreignHost = "evil.example:8090";
  using O = std::optional<std::string_view>;
  const struct {
    const char* what;
    const char* method;
    const char* path;
    O authorization;
    O origin;
    O host;
    // The token the server is set up with, not the one sent. Empty means none is asked for, and
    // then the Host check applies.
    std::string_view token;
    // Zero means the request may go on to its route; other values are the HTTP status to refuse it
    // with.
    int status;
    // Filled in on refusals as well, where the path is known. A 405 needs it, because the methods
    // to offer depend on the route.
    ControlRoute route;
  } rows[] = {
      {"the page", "GET", "/", {}, {}, host, "", 0, ControlRoute::Page},
      {"its script", "GET", "/page.js", {}, {}, host, "", 0, ControlRoute::Script},
      {"its style", "HEAD", "/page.css", {}, {}, host, "", 0, ControlRoute::Style},
      {"its icon", "GET", "/icon.svg", {}, {}, host, "", 0, ControlRoute::Icon},
      {"metrics", "GET", "/metrics", {}, {}, host, "", 0, ControlRoute::Metrics},
      {"status", "GET", "/status.json", {}, {}, host, "", 0, ControlRoute::Status},
      {"events", "GET", "/events", {}, {}, host, "", 0, ControlRoute::Events},
      {"a title", "POST", "/title", {}, own, host, "", 0, ControlRoute::Title},
      {"no Host (HTTP/1.0)", "GET", "/metrics", {}, {}, {}, "", 0, ControlRoute::Metrics},
      {"unknown path", "GET", "/index.html", {}, {}, host, "", 404, ControlRoute::None},
      {"a path below a route", "GET", "/metrics/x", {}, {}, host, "", 404, ControlRoute::None},
      {"POST on a page", "POST", "/metrics", {}, {}, host, "", 405, ControlRoute::Metrics},
      {"GET on /title", "GET", "/title", {}, {}, host, "", 405, ControlRoute::Title},
      {"PUT on /title", "PUT", "/title", {}, {}, host, "", 405, ControlRoute::Title},
      {"DELETE on the page", "DELETE", "/", {}, {}, host, "", 405, ControlRoute::Page},
      {"methods are case-sensitive", "get", "/", {}, {}, host, "", 405, ControlRoute::Page},
      {"a foreign origin", "POST", "/title", {}, foreign, host, "", 403, ControlRoute::Title},
      {"a foreign origin reading", "GET", "/status.json", {}, foreign, host, "", 403, ControlRoute::Status},
      {"a foreign origin on no route", "GET", "/nothing", {}, foreign, host, "", 403, ControlRoute::None},
      {"a rebound name", "GET", "/status.json", {}, {}, foreignHost, "", 403, ControlRoute::Status},
      {"a rebound name's own origin", "POST", "/title", {}, O("http://evil.example:8090"), foreignHost, "", 403,
       ControlRoute::Title},
      {"token: missing", "GET", "/metrics", {}, {}, host, token, 401, ControlRoute::Metrics},
      {"token: missing, before 404", "GET", "/nothing", {}, {}, host, token, 401, ControlRoute::None},
      {"token: missing, before 405", "DELETE", "/", {}, {}, host, token, 401, ControlRoute::Page},
      {"token: wrong", "POST", "/title", O("Bearer tik"), own, host, token, 401, ControlRoute::Title},
      {"token: right", "GET", "/metrics", bearer, {}, host, token, 0, ControlRoute::Metrics},
      {"token: right, any host name", "GET", "/metrics", bearer, {}, foreignHost, token, 0, ControlRoute::Metrics},
      {"token: right, foreign origin", "POST", "/title", bearer, foreign, host, token, 403, ControlRoute::Title},
  };
  for (const auto& row : rows) {
    // The braces fill the request by position. Authorization, origin and host share one type, so
    // swapping two of them would still compile and would test the wrong header.
    const ControlVerdict verdict = JudgeRequest({row.method, row.path, row.authorization, row.origin, row.host}, row.token);
    EXPECT_EQ(verdict.status, row.status) << row.what;
    EXPECT_EQ(verdict.route, row.route) << row.what;
  }
  EXPECT_EQ(AllowedMethods(ControlRoute::Title), "POST");
  EXPECT_EQ(AllowedMethods(ControlRoute::Events), "GET, HEAD");
}

}  // namespace
}  // namespace qv
