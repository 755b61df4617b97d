// Typed, stored and server-sent values with line breaks, NUL bytes or a request line's own
// "RTSP/1.0" in them, through every request of the push client and both SDP layouts: each text
// keeps exactly the lines and headers it has with ordinary values, and one request line.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtp/rtsp_requests.h"
#include "rtp/sdp_builder.h"
#include "sink/wire_text.h"

namespace qv {
namespace {

// Everything a push takes from the operator or the server that reaches a request or an SDP.
struct Values {
  std::string path = "live.sdp";
  std::string user = "talvo";
  std::string password = "s3cret";
  std::string realm = "GStreamer RTSP Server";
  std::string nonce = "1f2e3d4c5b6a";
  std::string sessionId = "12345678";
  std::string name = "Morning Show";
  std::string description = "Live from the studio";
};

enum class Field { Path, User, Password, Realm, Nonce, SessionId, Name, Description };

struct FieldName {
  Field field;
  const char* name;
};
constexpr FieldName kFields[] = {
    {Field::Path, "file name"},    {Field::User, "user"},        {Field::Password, "password"},
    {Field::Realm, "realm"},       {Field::Nonce, "nonce"},      {Field::SessionId, "session id"},
    {Field::Name, "stream name"},  {Field::Description, "description"},
};

struct Hostile {
  const char* name;
  std::string text;
};
const Hostile kHostile[] = {
    {"CR", "x\rInjected: 1"},
    {"LF", "x\nInjected: 1"},
    {"CR LF and a blank line", "x\r\nInjected: 1\r\n\r\nGET / HTTP/1.0"},
    {"NUL", std::string("x\0Injected: 1", 13)},
    {"a space-separated RTSP/1.0", "x RTSP/1.0"},
    {"RTSP/1.0 and a new request", "x RTSP/1.0\r\nCSeq: 99\r\n\r\nTEARDOWN rtsp://h/x RTSP/1.0"},
    {"quotes and a backslash", "x\", response=\"0\\"},
};

std::string& Slot(Values& v, Field field) {
  switch (field) {
    case Field::Path: return v.path;
    case Field::User: return v.user;
    case Field::Password: return v.password;
    case Field::Realm: return v.realm;
    case Field::Nonce: return v.nonce;
    case Field::SessionId: return v.sessionId;
    case Field::Name: return v.name;
    case Field::Description: return v.description;
  }
  return v.path;
}

// One built text by name, so a failure says which.
struct Built {
  std::string what;
  std::string text;
};

// Every request of both exchanges, with and without Digest credentials (OPTIONS is never sent
// by the push client), and the SDP of each layout.
std::vector<Built> BuildRequests(const Values& v) {
  const std::string url = PresentationUrl("192.0.2.10", 8554, v.path);
  const DigestCredentials digest{v.user, v.password, v.realm, v.nonce};
  const DigestCredentials none{};
  std::vector<Built> out;
  for (const bool withDigest : {false, true}) {
    const DigestCredentials& c = withDigest ? digest : none;
    const std::string tag = withDigest ? " with Digest" : "";
    for (RtspExchange exchange : {RtspExchange::Record, RtspExchange::Play}) {
      const std::string sdp = BuildAnnounceSdp({v.name, v.description, 44100, 2, "1210"}, "192.0.2.10", 1, 2, exchange);
      out.push_back({"ANNOUNCE" + tag, BuildAnnounceRequest(url, 1, c, sdp)});
      out.push_back({"SETUP" + tag, BuildSetupRequest(url, 2, BuildTransportLine(exchange, 0), c)});
      out.push_back({std::string(StartMethod(exchange)) + tag, BuildStartRequest(exchange, url, 3, v.sessionId, c)});
    }
    out.push_back({"TEARDOWN" + tag, BuildTeardownRequest(url, 4, v.sessionId, c)});
  }
  return out;
}

std::vector<Built> BuildSdps(const Values& v) {
  const SdpStream stream{v.name, v.description, 44100, 2, "1210"};
  std::vector<Built> out;
  for (RtspExchange exchange : {RtspExchange::Record, RtspExchange::Play}) {
    const std::string layout = exchange == RtspExchange::Record ? " (record layout)" : " (play layout)";
    out.push_back({"push SDP" + layout, BuildAnnounceSdp(stream, "192.0.2.10", 1, 2, exchange)});
    out.push_back({"multicast SDP" + layout, BuildMulticastSdp(stream, "239.1.2.3", 5004, 16, {7, 8}, exchange)});
  }
  return out;
}

// The lines of a text whose every line ends in CR LF, or nullopt when a CR or LF stands alone
// or a control byte other than TAB is in it, or the text does not end in CR LF.
std::optional<std::vector<std::string>> StrictLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return std::nullopt;
      lines.push_back(line);
      line.clear();
      ++i;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return std::nullopt;
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) return std::nullopt;
  return lines;
}

// A request's shape: its request line cut into space-separated words, its header names in
// order, the body behind the blank line.
struct RequestShape {
  std::vector<std::string> requestLine;
  std::vector<std::string> headerNames;
  std::string body;
};

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space - start));
    if (space == std::string::npos) return words;
    start = space + 1;
  }
}

std::optional<RequestShape> ShapeOf(const std::string& request) {
  const size_t blank = request.find("\r\n\r\n");
  if (blank == std::string::npos) return std::nullopt;
  const std::optional<std::vector<std::string>> lines = StrictLines(request.substr(0, blank + 2));
  if (!lines || lines->empty()) return std::nullopt;
  RequestShape shape;
  shape.requestLine = Words(lines->front());
  for (size_t i = 1; i < lines->size(); ++i) {
    const size_t colon = (*lines)[i].find(": ");
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    shape.headerNames.push_back((*lines)[i].substr(0, colon));
  }
  shape.body = request.substr(blank + 4);
  return shape;
}

// The value of header `name`, or empty.
std::string Header(const std::string& request, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = request.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

// The parameters of a Digest Authorization value as a reader unquotes them: names in order
// and values, or nullopt when a quoted string does not close or something else follows.
std::optional<std::vector<std::pair<std::string, std::string>>> DigestParameters(std::string_view value) {
  constexpr std::string_view kScheme = "Digest ";
  if (!value.starts_with(kScheme)) return std::nullopt;
  value.remove_prefix(kScheme.size());
  std::vector<std::pair<std::string, std::string>> parameters;
  while (!value.empty()) {
    const size_t equals = value.find("=\"");
    if (equals == std::string_view::npos) return std::nullopt;
    std::string name(value.substr(0, equals));
    value.remove_prefix(equals + 2);
    std::string unquoted;
    bool closed = false;
    while (!value.empty()) {
      const char c = value.front();
      value.remove_prefix(1);
      if (c == '\\' && !value.empty()) {
        unquoted += value.front();
        value.remove_prefix(1);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        unquoted += c;
      }
    }
    if (!closed) return std::nullopt;
    parameters.emplace_back(std::move(name), std::move(unquoted));
    if (value.empty()) break;
    if (!value.starts_with(", ")) return std::nullopt;
    value.remove_prefix(2);
  }
  return parameters;
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::vector<std::string> names;
  for (const auto& parameter : parameters) names.push_back(parameter.first);
  return names;
}

// An SDP line's key: "a=name" for an attribute, else its type letter and '='.
std::string SdpKey(const std::string& line) {
  if (!line.starts_with("a=")) return line.substr(0, 2);
  return line.substr(0, line.find(':'));
}

// One request against the same request built from ordinary values.
void CheckRequest(const Built& built, const Built& plain, const Values& values) {
  SCOPED_TRACE(built.what);
  const std::optional<RequestShape> expected = ShapeOf(plain.text);
  ASSERT_TRUE(expected);
  const std::optional<RequestShape> shape = ShapeOf(built.text);
  ASSERT_TRUE(shape) << "a line break or control byte got into the head:\n" << built.text;
  // One request line: the method, one target without a blank, the version.
  ASSERT_EQ(shape->requestLine.size(), 3u) << built.text;
  EXPECT_EQ(shape->requestLine[0], expected->requestLine[0]);
  EXPECT_TRUE(shape->requestLine[1].starts_with("rtsp://192.0.2.10:8554/")) << shape->requestLine[1];
  EXPECT_EQ(shape->requestLine[2], "RTSP/1.0");
  EXPECT_EQ(shape->headerNames, expected->headerNames);

  // The Authorization line keeps its five parameters, and the user name reads back as typed,
  // less its control bytes.
  const std::string authorization = Header(built.text, "Authorization");
  if (!authorization.empty()) {
    const auto parameters = DigestParameters(authorization);
    ASSERT_TRUE(parameters) << authorization;
    EXPECT_EQ(Names(*parameters), (std::vector<std::string>{"username", "realm", "nonce", "uri", "response"}))
        << authorization;
    EXPECT_EQ((*parameters)[0].second, SanitizeHeaderValue(values.user));
    EXPECT_EQ((*parameters)[3].second, PresentationUrl("192.0.2.10", 8554, values.path));
  }

  // ANNOUNCE's body is exactly the length it declares, and an SDP of as many lines.
  if (shape->requestLine[0] == "ANNOUNCE") {
    EXPECT_EQ(Header(built.text, "Content-length"), std::to_string(shape->body.size()));
    const auto bodyLines = StrictLines(shape->body);
    ASSERT_TRUE(bodyLines) << shape->body;
    EXPECT_EQ(bodyLines->size(), StrictLines(expected->body)->size());
  } else {
    EXPECT_EQ(shape->body, "");
  }
}

// One SDP against the same SDP built from ordinary values: the same lines, key by key.
void CheckSdp(const Built& built, const Built& plain) {
  SCOPED_TRACE(built.what);
  const auto expected = StrictLines(plain.text);
  const auto lines = StrictLines(built.text);
  ASSERT_TRUE(expected);
  ASSERT_TRUE(lines) << "a line break or control byte got into the SDP:\n" << built.text;
  ASSERT_EQ(lines->size(), expected->size()) << built.text;
  for (size_t l = 0; l < lines->size(); ++l) EXPECT_EQ(SdpKey((*lines)[l]), SdpKey((*expected)[l]));
}

TEST(RtspInjection, NoFieldAddsALineAHeaderOrARequest) {
  const Values plain;
  const std::vector<Built> plainRequests = BuildRequests(plain);
  const std::vector<Built> plainSdps = BuildSdps(plain);
  for (const FieldName& field : kFields) {
    for (const Hostile& hostile : kHostile) {
      SCOPED_TRACE(std::string(field.name) + " with " + hostile.name);
      Values values;
      Slot(values, field.field) = hostile.text;
      const std::vector<Built> requests = BuildRequests(values);
      ASSERT_EQ(requests.size(), plainRequests.size());
      for (size_t i = 0; i < requests.size(); ++i) CheckRequest(requests[i], plainRequests[i], values);
      const std::vector<Built> sdps = BuildSdps(values);
      ASSERT_EQ(sdps.size(), plainSdps.size());
      for (size_t i = 0; i < sdps.size(); ++i) CheckSdp(sdps[i], plainSdps[i]);
    }
  }
}

// Ordinary values go out as they are: nothing of the above touches them.
TEST(RtspInjection, OrdinaryValuesAreUnchanged) {
  const Values plain;
  EXPECT_EQ(PresentationUrl("192.0.2.10", 8554, plain.path), "rtsp://192.0.2.10:8554/live.sdp");
  const std::string sdp = BuildAnnounceSdp({plain.name, plain.description, 44100, 2, "1210"}, "192.0.2.10", 1, 2,
                                           RtspExchange::Record);
  EXPECT_NE(sdp.find("\r\ns=Morning Show\r\ni=Live from the studio\r\na=x-qt-text-nam:Morning Show\r\n"
                     "a=x-qt-text-inf:Live from the studio\r\n"),
            std::string::npos);
  const std::string setup = BuildSetupRequest(PresentationUrl("192.0.2.10", 8554, plain.path), 2,
                                              BuildTransportLine(RtspExchange::Record, 0),
                                              {plain.user, plain.password, plain.realm, plain.nonce});
  EXPECT_NE(setup.find("Authorization: Digest username=\"talvo\", realm=\"GStreamer RTSP Server\", "
                       "nonce=\"1f2e3d4c5b6a\", uri=\"rtsp://192.0.2.10:8554/live.sdp\", response=\""),
            std::string::npos);
}

}  // namespace
}  // namespace qv
