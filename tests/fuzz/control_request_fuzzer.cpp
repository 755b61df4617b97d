// What the control port reads from a request: a pushed title (its Content-Type and body, at
// most the 4 KiB body the server reads), the token check and the origin, host and route
// decisions. Input: one byte of flags, a line (up to the first '\n') used as the Content-Type,
// the Authorization, Origin and Host values and the path, then the body. A title that comes
// out is never empty, never past 199 bytes, holds no control character and is as clean as
// cleaning makes it; the token matches exactly its own "Bearer" line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_request.h"
#include "fuzz_support.h"
#include "metadata/title_file.h"
#include "metadata/title_parsers.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void CheckTitle(std::string_view contentType, std::string_view body) {
  const std::optional<std::string> title = qv::TitleFromRequest(contentType, body);
  const qv::TitleBodyType type = qv::TitleBodyTypeOf(contentType);
  if (type == qv::TitleBodyType::Unsupported) QV_FUZZ_CHECK(!title);
  if (!title) return;
  QV_FUZZ_CHECK(!title->empty());
  QV_FUZZ_CHECK(title->size() <= qv::kTitleFileMaxBytes);
  QV_FUZZ_CHECK(qv::fuzz::HasNoControl(*title));
  QV_FUZZ_CHECK(qv::CleanTitle(*title) == *title);
  if (type == qv::TitleBodyType::PlainText && qv::fuzz::IsValidUtf8(body)) QV_FUZZ_CHECK(qv::fuzz::IsValidUtf8(*title));
}

void CheckToken(std::string_view header, std::string_view token) {
  if (qv::BearerTokenMatches(header, token)) {
    QV_FUZZ_CHECK(!token.empty());
    QV_FUZZ_CHECK(header.find(token) != std::string_view::npos);
  }
  if (token.empty() || IsBlank(token.front()) || IsBlank(token.back())) return;
  const std::string own = "Bearer " + std::string(token);
  QV_FUZZ_CHECK(qv::BearerTokenMatches(own, token));
  QV_FUZZ_CHECK(!qv::BearerTokenMatches(own + "x", token));
  QV_FUZZ_CHECK(!qv::BearerTokenMatches(own.substr(0, own.size() - 1), token));
  std::string flipped = own;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
  QV_FUZZ_CHECK(!qv::BearerTokenMatches(flipped, token));
}

void CheckVerdict(uint8_t flags, std::string_view line, std::string_view token) {
  const auto maybe = [&](int bit) {
    return (flags & (1 << bit)) != 0 ? std::optional<std::string_view>(line) : std::nullopt;
  };
  const std::string_view methods[] = {"GET", "HEAD", "POST", "PUT"};
  const std::string_view method = methods[(flags >> 4) & 3];
  const std::string_view path = (flags & 0x40) != 0 ? line : std::string_view("/title");
  const std::string_view tokenUsed = (flags & 0x80) != 0 ? token : std::string_view();
  const qv::ControlVerdict verdict = qv::JudgeRequest({method, path, maybe(0), maybe(1), maybe(2)}, tokenUsed);
  QV_FUZZ_CHECK(verdict.route == qv::RouteOf(path));
  QV_FUZZ_CHECK(verdict.status == 0 || verdict.status == 401 || verdict.status == 403 || verdict.status == 404 ||
                verdict.status == 405);
  if (verdict.status == 0) QV_FUZZ_CHECK(verdict.route != qv::ControlRoute::None);
  if (!tokenUsed.empty() && !maybe(0)) QV_FUZZ_CHECK(verdict.status == 401);
  if (maybe(1) && !qv::SameOrigin(line, maybe(2)) && verdict.status != 401) QV_FUZZ_CHECK(verdict.status == 403);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view rest = qv::fuzz::Text(data + 1, size - 1);
  const size_t newline = rest.find('\n');
  const std::string_view line = rest.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1, qv::kControlBodyMaxBytes);

  CheckTitle(line, body);
  QV_FUZZ_CHECK(qv::FormDecode(body).size() <= body.size());
  const std::string_view token = body.substr(0, std::min<size_t>(body.size(), 64));
  CheckToken(line, token);
  CheckVerdict(flags, line, token);
  (void)qv::IsLocalHostHeader(line);
  return 0;
}
