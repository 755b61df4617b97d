#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/unique_fd.h"

namespace qv {

namespace {

// Names tried for the temporary file before giving up: only names somebody else made in the
// same folder can be taken, and each attempt draws a new one.
constexpr int kTemporaryNameAttempts = 100;

// The folder part of a path ("." for a bare name) and the name part.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string TemporaryName(const std::string& name, int attempt) {
  static std::atomic<unsigned> counter{0};  // names differ between calls of one process as well
  return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + "." +
         std::to_string(attempt);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

int ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const auto [folderPath, name] = SplitPath(path);
  if (name.empty() || name == "." || name == "..") return EISDIR;
  const UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno;

  std::string temporary;
  UniqueFd file;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !file; ++attempt) {
    temporary = TemporaryName(name, attempt);
    file.reset(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file && errno != EEXIST) return errno;
  }
  if (!file) return EEXIST;

  int error = 0;
  if (!WriteAll(file.get(), bytes)) error = errno;
  // A full disk may show only when the data is written out.
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (error == 0 && ::close(file.release()) != 0) error = errno;
  if (error == 0 && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) error = errno;
  if (error != 0) ::unlinkat(folder.get(), temporary.c_str(), 0);
  return error;
}

int MakeFolders(const std::string& path) {
  if (path.empty()) return ENOENT;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  const auto [parent, name] = SplitPath(path);
  if (parent != path && !name.empty()) {
    if (const int error = MakeFolders(parent); error != 0) return error;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace qv
