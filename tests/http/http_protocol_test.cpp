#include "http/http_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

struct EscapeRow {
  const char* title;
  const char* escaped;
};

// Letters and digits stay; the rest is substituted and written as %XX of the unsigned byte.
const EscapeRow kEscapeRows[] = {
    {"Don't <Stop>", "Don%60t%20%28Stop%29"},
    {"", ""},
    {"AZaz09", "AZaz09"},
    {"say \"hi\"", "say%20%60hi%60"},
    {"a-b_c.d~e/f&g=h%", "a%2Db%5Fc%2Ed%7Ee%2Ff%26g%3Dh%25"},
    {"caf\xE9", "caf%E9"},                  // Latin-1 é
    {"caf\xC3\xA9", "caf%C3%A9"},           // UTF-8 é
    {"\x7F\x80\xFF", "%7F%80%FF"},
};

TEST(EscapeTitle, EscapesEveryByteButLettersAndDigits) {
  for (const EscapeRow& row : kEscapeRows) {
    EXPECT_EQ(EscapeTitle(row.title, kShoutcastEscapedTitleBytes), row.escaped) << row.title;
  }
}

struct BoundRow {
  std::string title;
  size_t capacity;
  std::string escaped;
};

TEST(EscapeTitle, LongTitlesAreCutBeforeAnEscapeOrCharacterWouldOverflow) {
  const std::string letters(1000, 'a');
  const std::string spaces(1000, ' ');
  const BoundRow rows[] = {
      {letters, kShoutcastEscapedTitleBytes, std::string(511, 'a')},
      {letters, kIcecastEscapedTitleBytes, std::string(399, 'a')},
      // 511 = 170 escapes (510 chars); a 171st would need 513.
      {spaces, kShoutcastEscapedTitleBytes, [] { std::string s; for (int i = 0; i < 170; ++i) s += "%20"; return s; }()},
      // "ab" then an escape that would end one past the limit: cut before it, not inside it.
      {"ab cd", 5, "ab"},
      {"ab cd", 6, "ab%20"},
      // A UTF-8 character is dropped whole when its continuation byte does not fit.
      {"ab\xC3\xA9", 6, "ab"},
      {"ab\xC3\xA9", 9, "ab%C3%A9"},
      {"a\xE2\x82\xAC" "b", 10, "a"},  // euro sign: its third byte would not fit
      // Latin-1 bytes are not mistaken for a cut character.
      {"ab\xE9z", 6, "ab%E9"},
  };
  for (const BoundRow& row : rows) {
    const std::string out = EscapeTitle(row.title, row.capacity);
    EXPECT_EQ(out, row.escaped) << row.title.substr(0, 20) << " cap " << row.capacity;
    EXPECT_LT(out.size(), row.capacity);
  }
}

TEST(SourceCredentials, Base64OfSourceColonPassword) {
  EXPECT_EQ(SourceCredentials("hackme"), "c291cmNlOmhhY2ttZQ==");
  EXPECT_EQ(SourceCredentials(""), "c291cmNlOg==");         // "source:"
  EXPECT_EQ(SourceCredentials("p"), "c291cmNlOnA=");        // one '=' of padding
  EXPECT_EQ(SourceCredentials("pw"), "c291cmNlOnB3");       // none
  const std::string longPassword(200, 'x');
  EXPECT_EQ(SourceCredentials(longPassword).find_first_of("\r\n"), std::string::npos);
}

TEST(ShoutcastLogin, PasswordLine) { EXPECT_EQ(BuildShoutcastLogin("secret"), "secret\r\n"); }

TEST(IcyHeaders, BlockCarriesNamePrebufferAndBitrate) {
  EXPECT_EQ(BuildIcyHeaders("", "Jazz", "http://radio.example/", 32, 1),
            "icy-name:Untitled\r\nicy-genre:Jazz\r\nicy-url:http://radio.example/\r\n"
            "icy-irc:#Shoutcast\r\nicy-icq:0\r\nicy-aim:N/A\r\nicy-pub:1\r\n"
            "content-type:audio/aac\r\nicy-prebuffer:64000\r\nicy-br:32\r\n\r\n");
  const std::string block = BuildIcyHeaders("My Radio", "", "", 128, 0);
  EXPECT_NE(block.find("icy-name:My Radio\r\n"), std::string::npos);
  EXPECT_NE(block.find("icy-pub:0\r\n"), std::string::npos);
  EXPECT_NE(block.find("icy-prebuffer:256000\r\nicy-br:128\r\n\r\n"), std::string::npos);
}

TEST(IcyHeaders, LineBreaksInValuesAddNoHeaders) {
  const std::string block = BuildIcyHeaders("A\r\nicy-pub:1", "G\nx-a:1", "u\rx-b:2", 32, 0);
  EXPECT_NE(block.find("icy-name:Aicy-pub:1\r\nicy-genre:Gx-a:1\r\nicy-url:ux-b:2\r\n"), std::string::npos);
  // Ten header lines and the blank line, whatever the values held.
  size_t lines = 0;
  for (size_t at = block.find("\r\n"); at != std::string::npos; at = block.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 11u);
  EXPECT_EQ(block.find('\n'), block.find("\r\n") + 1);
}

TEST(SourceRequest, FullRequestForA48kStereo32kHzStream) {
  EXPECT_EQ(BuildSourceRequest("live.aac", SourceCredentials("hackme"), "My Radio", "Live talk", "Talk",
                               "http://radio.example/", 1, 48, 32000, 2),
            "SOURCE /live.aac HTTP/1.0\r\n"
            "Content-Type:audio/aac\r\n"
            "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
            "ice-name: My Radio\r\n"
            "ice-description: Live talk\r\n"
            "ice-genre: Talk\r\n"
            "ice-url: http://radio.example/\r\n"
            "ice-public: 1\r\n"
            "ice-bitrate: 48\r\n"
            "ice-audio-info: ice-bitrate=48;ice-samplerate=32000;ice-channels=2\r\n"
            "\r\n");
}

TEST(SourceRequest, EmptyNameStaysEmptyAndValuesCannotBreakLines) {
  const std::string request =
      BuildSourceRequest("live\r\n.aac", "Y3JlZA==", "", "d\r\nX: 1", "g\n", "u\r", 0, 64, 44100, 1);
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "SOURCE /live.aac HTTP/1.0");
  EXPECT_NE(request.find("\r\nice-name: \r\nice-description: dX: 1\r\nice-genre: g\r\nice-url: u\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("ice-audio-info: ice-bitrate=64;ice-samplerate=44100;ice-channels=1\r\n\r\n"),
            std::string::npos);
}

TEST(ShoutcastTitleRequest, VersionOnTheRequestLineAndEncodedPassword) {
  EXPECT_EQ(BuildShoutcastTitleRequest("hackme", "Don't <Stop>"),
            "GET /admin.cgi?mode=updinfo&pass=hackme&song=Don%60t%20%28Stop%29 HTTP/1.0\r\n"
            "User-Agent:ZARIZozor Title Update(Mozilla)\r\n\r\n");
  EXPECT_EQ(BuildShoutcastTitleRequest("p&w d", "x"),
            "GET /admin.cgi?mode=updinfo&pass=p%26w%20d&song=x HTTP/1.0\r\n"
            "User-Agent:ZARIZozor Title Update(Mozilla)\r\n\r\n");
  const std::string longOne = BuildShoutcastTitleRequest("pw", std::string(2000, '\''));
  EXPECT_NE(longOne.find("song=" + [] { std::string s; for (int i = 0; i < 170; ++i) s += "%60"; return s; }() +
                         " HTTP/1.0\r\n"),
            std::string::npos);
}

TEST(IcecastTitleRequest, MountCredentialsAndUtf8Charset) {
  const std::string credentials = SourceCredentials("hackme");
  EXPECT_EQ(BuildIcecastTitleRequest("live.aac", "Caf\xC3\xA9 <Live>", credentials),
            "GET /admin/metadata?mode=updinfo&mount=/live.aac&song=Caf%C3%A9%20%28Live%29&charset=UTF-8 "
            "HTTP/1.0\r\n"
            "User-Agent: Mozilla/3.0 (compatible)\r\n"
            "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n\r\n");
  // An empty title still updates: the song is empty.
  const std::string empty = BuildIcecastTitleRequest("live.aac", "", credentials);
  EXPECT_EQ(empty.substr(0, empty.find("\r\n") + 2),
            "GET /admin/metadata?mode=updinfo&mount=/live.aac&song=&charset=UTF-8 HTTP/1.0\r\n");
  const std::string longOne = BuildIcecastTitleRequest("m", std::string(1000, 'z'), credentials);
  EXPECT_NE(longOne.find("&song=" + std::string(399, 'z') + "&charset=UTF-8 HTTP/1.0\r\n"), std::string::npos);
}

// The status line decides, and each server kind has its own success: an "OK" or "200"
// anywhere else (a realm, a header, a refusal's text) is no login.
struct ReplyRow {
  const char* name;
  std::string reply;
  bool shoutcastAccepts;
  bool icecastAccepts;
};

const ReplyRow kReplyRows[] = {
    {"ok2_alone", "OK2\r\n\r\n", true, false},
    {"ok2_with_caps", "OK2\r\nicy-caps:11\r\n\r\n", true, false},
    {"bare_ok", "OK\r\n\r\n", true, false},
    {"http10_200", "HTTP/1.0 200 OK\r\n\r\n", false, true},
    {"http11_200", "HTTP/1.1 200 OK\r\nServer: Icecast 2.4.4\r\n\r\n", false, true},
    {"http_200_no_reason", "HTTP/1.0 200\r\n\r\n", false, true},
    {"realm_token_401",
     "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"TOKEN\"\r\n\r\n", false, false},
    {"icecast_401", "HTTP/1.0 401 Authentication Required\r\n\r\n", false, false},
    {"forbidden_403", "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n", false, false},
    {"token_in_header", "HTTP/1.0 500 Internal Server Error\r\nX-Auth: TOKEN\r\n\r\n", false, false},
    {"ok_in_header_only", "ICY 401 Service Unavailable\r\nX-Status: OK2\r\n\r\n", false, false},
    {"invalid_password", "invalid password\r\n\r\n", false, false},
    {"lower_case_ok", "ok\r\n\r\n", false, false},
    {"ok2_with_more_text", "OK2 but not really\r\n\r\n", false, false},
    {"code_2000", "HTTP/1.0 2000 OK\r\n\r\n", false, false},
    {"code_in_reason", "HTTP/1.0 404 200 OK\r\n\r\n", false, false},
    {"no_version", "HTTP/ 200 OK\r\n\r\n", false, false},
    {"empty", "\r\n\r\n", false, false},
};

TEST(ReplyAccepted, TheStatusLineOfEachServerKindDecides) {
  for (const ReplyRow& row : kReplyRows) {
    EXPECT_EQ(ReplyAccepted(row.reply, SourceServer::ShoutcastV1), row.shoutcastAccepts) << row.name;
    EXPECT_EQ(ReplyAccepted(row.reply, SourceServer::Icecast2), row.icecastAccepts) << row.name;
  }
}

// What a refusal tells the operator. Icecast2's texts are those of version 2.4.4; a SHOUTcast v1
// server refuses a password in one line of its own.
TEST(ReadRefusal, TheStatusAndA403sBodySayWhy) {
  using Kind = AttemptFailure::Kind;
  const struct {
    const char* name;
    std::string reply;
    std::string body;
    Kind kind;
    std::string status;
  } rows[] = {
      {"icecast 401", "HTTP/1.0 401 Authentication Required\r\nServer: Icecast 2.4.4\r\n\r\n", "", Kind::PasswordRefused,
       ""},
      {"401 to a SHOUTcast source", "HTTP/1.0 401 Unauthorized\r\n\r\n", "", Kind::PasswordRefused, ""},
      {"shoutcast invalid password", "invalid password\r\n", "", Kind::PasswordRefused, ""},
      {"shoutcast Invalid Password, other case", "Invalid Password\r\n\r\n", "", Kind::PasswordRefused, ""},
      {"icecast mount in use", "HTTP/1.0 403 Forbidden\r\nConnection: Close\r\n\r\n", "Mountpoint in use",
       Kind::MountInUse, ""},
      {"403 with an HTML reason", "HTTP/1.1 403 Forbidden\r\n\r\n",
       "<html><body><b>403 - Mountpoint in use</b></body></html>", Kind::MountInUse, ""},
      // The body of another status says nothing about the mount.
      {"404 whose body names the mount", "HTTP/1.0 404 Not Found\r\n\r\n", "Mountpoint in use", Kind::Status,
       "404 Not Found"},
      {"other 403", "HTTP/1.0 403 Forbidden\r\n\r\n", "too many sources connected", Kind::Status, "403 Forbidden"},
      {"403 without a reason phrase", "HTTP/1.0 403\r\n\r\n", "", Kind::Status, "403"},
      {"server error", "HTTP/1.1 500 Internal Server Error\r\nX: y\r\n\r\n", "", Kind::Status,
       "500 Internal Server Error"},
      {"not HTTP at all", "ICY 401 Service Unavailable\r\n\r\n", "", Kind::Status, "ICY 401 Service Unavailable"},
      {"an OK meant for the other server", "OK2\r\nicy-caps:11\r\n\r\n", "", Kind::Status, "OK2"},
      // The status comes as it came; the sentence that shows it cleans it.
      {"status with an escape", "HTTP/1.0 418 \x1b[2J\r\n\r\n", "", Kind::Status, "418 \x1b[2J"},
      {"a line that never ended", "HTTP/1.0 401 Authentication Req", "", Kind::Unknown, ""},
      {"nothing", "", "", Kind::Unknown, ""},
      {"only a blank line", "\r\n\r\n", "", Kind::Unknown, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const AttemptFailure failure = ReadRefusal(row.reply, row.body);
    EXPECT_EQ(failure.kind, row.kind);
    EXPECT_EQ(failure.status, row.status);
  }
}

TEST(HttpStatusCode, OnlyAnHttpStatusLineHasOne) {
  const struct {
    const char* line;
    int code;
  } rows[] = {{"HTTP/1.0 200 OK", 200},       {"HTTP/1.1 403 Forbidden\r\nX: 1", 403}, {"HTTP/1.0 404", 404},
              {"HTTP/1.0 4041 Odd", 0},      {"HTTP/1.0 40x Odd", 0},                {"HTTP/1.0", 0},
              {"ICY 200 OK", 0},             {"OK2", 0},                             {"", 0}};
  for (const auto& row : rows) EXPECT_EQ(HttpStatusCode(row.line), row.code) << row.line;
}

}  // namespace
}  // namespace qv
