// Now-playing text from the automation systems: an OtsDJ status reply as the query hands it on
// (at most its 1024-byte buffer) and a serial automation line (the reader's lines hold at most
// 1023 bytes, no NUL and no line feed; the parser looks at 1023 bytes of any line itself).
// Both may only cut the text at character boundaries: from well-formed UTF-8 they must give
// well-formed UTF-8. The cleaning every title gets before it shows leaves no control character
// (whatever the bytes around it), is never longer and is done in one go.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "metadata/otsdj_query.h"
#include "metadata/title_parsers.h"

namespace {

void CheckTitle(const std::optional<std::string>& title, bool validInput) {
  if (!title) return;
  QV_FUZZ_CHECK(!title->empty());
  if (validInput) QV_FUZZ_CHECK(qv::fuzz::IsValidUtf8(*title));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qv::fuzz::Text(data, size);
  const bool valid = qv::fuzz::IsValidUtf8(text);

  const std::string_view reply = text.substr(0, qv::kOtsDjReplyMaxBytes);
  CheckTitle(qv::ParseOtsDjReply(reply), qv::fuzz::IsValidUtf8(reply));

  // The line as the serial reader hands it over, and the whole text as it stands.
  const std::string_view line = text.substr(0, std::min(text.find_first_of(std::string_view("\0\n", 2)), text.size()));
  CheckTitle(qv::ParseSerialLine(line), valid);
  CheckTitle(qv::ParseSerialLine(text), valid);

  // The cut itself: never more than asked, and never inside a character.
  const size_t cut = qv::Utf8PrefixLength(text, qv::kSerialLineMaxBytes);
  QV_FUZZ_CHECK(cut <= std::min(text.size(), qv::kSerialLineMaxBytes));
  if (valid) QV_FUZZ_CHECK(qv::fuzz::IsValidUtf8(text.substr(0, cut)));

  // The cleaning, on as much text as any source hands over at once.
  const std::string clean = qv::CleanTitle(reply);
  QV_FUZZ_CHECK(clean.size() <= reply.size());
  QV_FUZZ_CHECK(qv::fuzz::HasNoControl(clean));
  QV_FUZZ_CHECK(qv::CleanTitle(clean) == clean);
  if (qv::fuzz::IsValidUtf8(reply)) QV_FUZZ_CHECK(qv::fuzz::IsValidUtf8(clean));
  return 0;
}
