#include "recording/recording_path.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qv {

namespace {

constexpr std::string_view kNameField = "{name}";
constexpr std::string_view kOutputField = "{output}";
// What "{output}" reads as for the one output of a stream that has no others.
constexpr std::string_view kMainOutputField = "main";
// strftime's output for one piece of the pattern never gets near this; a piece that does is
// left out rather than grown without end.
constexpr size_t kMaxFormattedBytes = 64 * 1024;

// One literal stretch of the pattern through strftime. A space is appended to the format and
// taken off again, so a result that is legitimately empty is told from a buffer too small.
std::string FormatTime(std::string_view piece, const std::tm& localTime) {
  if (piece.empty()) return {};
  const std::string format = std::string(piece) + ' ';
  for (size_t size = 256; size <= kMaxFormattedBytes; size *= 2) {
    std::string out(size, '\0');
    const size_t n = std::strftime(out.data(), out.size(), format.c_str(), &localTime);
    if (n > 0) {
      out.resize(n - 1);
      return out;
    }
  }
  return {};
}

}  // namespace

std::string RecordingNameComponent(std::string_view streamName) {
  if (streamName.empty()) return "stream";
  std::string name(streamName);
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  if (name.front() == '.') name.front() = '_';
  return name;
}

std::string ExpandRecordingPattern(std::string_view pattern, std::string_view streamName,
                                   const std::tm& localTime, std::string_view home, std::string_view outputName) {
  std::string out;
  if (pattern.starts_with("~/")) {
    out = home;
    pattern.remove_prefix(1);  // the '/' stays
  }
  // The names go in after the time codes, piece by piece, so a '%' in them stays a '%'.
  const std::string name = RecordingNameComponent(streamName);
  const std::string output = RecordingNameComponent(outputName.empty() ? kMainOutputField : outputName);
  for (;;) {
    const size_t atName = pattern.find(kNameField);
    const size_t atOutput = pattern.find(kOutputField);
    const size_t at = std::min(atName, atOutput);
    out += FormatTime(pattern.substr(0, at), localTime);
    if (at == std::string_view::npos) break;
    const bool isName = at == atName;
    out += isName ? name : output;
    pattern.remove_prefix(at + (isName ? kNameField : kOutputField).size());
  }
  return out;
}

std::string NumberedRecordingPath(std::string_view path, int n) {
  if (n <= 0) return std::string(path);
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  const std::string suffix = "-" + std::to_string(n);
  if (dot == std::string_view::npos || dot <= nameStart) return std::string(path) + suffix;
  return std::string(path.substr(0, dot)) + suffix + std::string(path.substr(dot));
}

std::string RecordingHomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace qv
