// The per-user settings file and its key file, both hand-editable and so outside input: the
// input becomes the two files, SettingsStore::Load reads them (every value, both passwords
// under the key file's phrase), Save writes what it read to a second file (with a key file of
// the same phrase), and loading that one must give back exactly the same settings.
//
// Input: byte 0 bit 0 whether a key file exists, bit 1 whether the number of sound devices is
// known (byte 1 gives it); bytes 2-3 the key file's length (big-endian, cut to what there is);
// then the key file's bytes; the rest is the settings file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

namespace {

constexpr size_t kHeaderBytes = 4;

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  QV_FUZZ_CHECK(out.good());
}

// A folder of this process's own, removed at exit. In memory where there is such a file
// system: the store syncs every file it saves, which on a disk costs milliseconds a run.
struct Folder {
  Folder() {
    std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                          "/qv-fuzz-settings-XXXXXX";
    QV_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~Folder() { ::rmdir(path.c_str()); }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const bool hasKeyFile = (data[0] & 1) != 0;
  const std::optional<int> deviceCount = (data[0] & 2) != 0 ? std::optional<int>(data[1]) : std::nullopt;
  const std::string_view rest = qv::fuzz::Text(data + kHeaderBytes, size - kHeaderBytes);
  const size_t keyBytes = std::min<size_t>((size_t{data[2]} << 8) | data[3], rest.size());

  static const Folder folder;
  static int64_t inputs = 0;
  // The same two files for every input, so Qt's cache of parsed settings files stays two
  // entries small (a cache that grows with every input would look like a leak to the fuzzer).
  const std::string written = folder.path + "/s.conf";
  const std::string again = folder.path + "/s-again.conf";
  const qv::SettingsStore store(written);
  const qv::SettingsStore copy(again);
  WriteFile(written, rest.substr(keyBytes));
  // The cache takes a file of the same size and time stamp as unchanged: every input's file
  // gets a time of its own.
  const timespec stamp{++inputs, 0};
  const timespec times[2] = {stamp, stamp};
  QV_FUZZ_CHECK(::utimensat(AT_FDCWD, written.c_str(), times, 0) == 0);
  // Both stores find their key file under their own base name.
  if (hasKeyFile) {
    WriteFile(store.KeyFilePath(), rest.substr(0, keyBytes));
    WriteFile(copy.KeyFilePath(), rest.substr(0, keyBytes));
  }

  const qv::Settings loaded = store.Load(deviceCount);
  QV_FUZZ_CHECK(copy.Save(loaded));
  const qv::Settings reloaded = copy.Load(deviceCount);
  QV_FUZZ_CHECK(reloaded == loaded);

  std::remove(written.c_str());
  std::remove(again.c_str());
  if (hasKeyFile) {
    std::remove(store.KeyFilePath().c_str());
    std::remove(copy.KeyFilePath().c_str());
  }
  return 0;
}
