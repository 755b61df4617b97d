// The size of a file that a player or recorder is still writing, and a bounded wait for it to
// reach a size: how the tests see that audio is arriving without reading the file each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

namespace qv::test {

// The file's size now; 0 while it does not exist yet.
inline std::uintmax_t FileBytes(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// True once the file holds at least `bytes`; false when `timeout` passed first.
inline bool WaitForFileBytes(const std::filesystem::path& file, std::uintmax_t bytes,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FileBytes(file) < bytes) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace qv::test
