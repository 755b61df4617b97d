// Cryptographically strong random bytes from the kernel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

class RandomSource {
 public:
  // The kernel call, replaceable so tests can make it fail.
  using GetRandomFn = ssize_t (*)(void* buffer, size_t length, unsigned int flags);

  RandomSource();
  explicit RandomSource(GetRandomFn fn) : getrandom_(fn) {}

  // Fills the whole span. Throws std::system_error carrying errno when the kernel gives no
  // randomness; a short read is continued, an interrupted one retried.
  void Fill(std::span<uint8_t> out);
  uint32_t NextU32();
  uint16_t NextU16();

 private:
  GetRandomFn getrandom_;
};

}  // namespace qv
