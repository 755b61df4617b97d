#include "settings/control_token.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ios>

namespace qv {
namespace {

// A token is a line, not data: a longer first line is no token and is not read whole.
constexpr std::streamsize kMaxTokenBytes = 4096;

// Printable ASCII without blanks: what a bearer token may be, and what a header carries as is.
bool IsTokenText(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::optional<std::string> FromFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "Cannot read the control token file " + path;
    return std::nullopt;
  }
  std::string head(static_cast<size_t>(kMaxTokenBytes) + 2, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  std::string line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > static_cast<size_t>(kMaxTokenBytes) || !IsTokenText(line)) {
    error = "The control token file " + path +
            " must hold the token on its first line: one word of printable characters, at most 4096";
    return std::nullopt;
  }
  return line;
}

}  // namespace

std::optional<std::string> ChooseControlToken(const std::optional<std::string>& fileOption,
                                              const std::string& storedFile, std::string& error) {
  if (fileOption) return FromFile(*fileOption, error);
  if (const char* value = std::getenv(kControlTokenEnvironment); value != nullptr && *value != '\0') {
    if (!IsTokenText(value)) {
      error = std::string(kControlTokenEnvironment) + " must hold one word of printable characters";
      return std::nullopt;
    }
    return std::string(value);
  }
  if (!storedFile.empty()) return FromFile(storedFile, error);
  return std::string();
}

}  // namespace qv
