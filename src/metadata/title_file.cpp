#include "metadata/title_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "metadata/title_parsers.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

// Enough to see the longest line we take plus its CR LF, so a line of exactly the limit still
// has its line end recognised.
constexpr size_t kTitleFileReadBytes = kTitleFileMaxBytes + 2;

}  // namespace

std::optional<std::string> PollTitleFile(const std::string& path) {
  const std::string taken = path + ".tmp";
  // Fails harmlessly when there is no new file; a stale .tmp is then read below.
  (void)std::rename(path.c_str(), taken.c_str());

  std::string head(kTitleFileReadBytes, '\0');
  size_t length = 0;
  {
    // Only a regular file the automation system wrote is a title. O_NOFOLLOW: a symbolic link
    // put at the path must not make the encoder read (and publish) the file it points at.
    // O_NONBLOCK and O_NOCTTY: a FIFO or a terminal must neither hold the poll until someone
    // writes nor become ours by the open; fstat then turns them (and devices and folders)
    // away before a byte is read.
    UniqueFd fd(::open(taken.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    while (length < head.size()) {
      const ssize_t n = ::read(fd.get(), head.data() + length, head.size() - length);
      if (n > 0) {
        length += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // end of file, or an error: what came so far is the title
      }
    }
  }  // closed before it is deleted
  ::unlink(taken.c_str());

  std::string_view line(head.data(), length);
  const size_t newline = line.find('\n');
  if (newline != std::string_view::npos) {
    line = line.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return std::string(line.substr(0, Utf8PrefixLength(line, kTitleFileMaxBytes)));
}

}  // namespace qv
