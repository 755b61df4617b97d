/*
 * Filters and escapes text byte by byte, so a multi-byte UTF-8 character becomes one escape per
 * byte. MountPath chains two of the helpers, and their order matters: control bytes are removed
 * first, or a line feed would survive as %0A.
 */
#include "sink/wire_text.h"

namespace qv {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void AppendPercentEscape(std::string& out, unsigned char c) {
  out += '%';
  // The high four bits pick the first digit, the low four the second: 0x2F gives "2F".
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0F];
}

std::string PercentEncode(std::string_view value, bool keepSlash) {
  std::string out;
  // Enough when nothing is escaped; each escape adds two bytes more.
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += ch;
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControlByte(c) && c != '\t') continue;
    out += ch;
  }
  return out;
}

bool HasControlBytes(std::string_view value) {
  for (char ch : value) {
    if (IsControlByte(static_cast<unsigned char>(ch))) return true;
  }
  return false;
}

std::string MountPath(std::string_view mount) { return PercentEncode(SanitizeHeaderValue(mount), true); }

}  // namespace qv
