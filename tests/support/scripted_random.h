// Random bytes the tests know in advance: a RandomSource that hands out a script of bytes one
// after the other (0xA5 once the script is used up), and counts how many it gave. The source
// takes a plain function, so the script is process-wide: one scripted source at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/random_source.h"

namespace qv::test {

class RandomScript {
 public:
  static constexpr uint8_t kPastTheEnd = 0xA5;

  // A source drawing from `bytes`; the count of bytes taken starts again at 0.
  static RandomSource Source(std::vector<uint8_t> bytes) {
    bytes_ = std::move(bytes);
    taken_ = 0;
    return RandomSource(&Draw);
  }
  // A source drawing 1, 2, 3, ...: every field built from it is easy to tell apart.
  static RandomSource Counting() {
    std::vector<uint8_t> bytes(255);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return Source(std::move(bytes));
  }
  static size_t Taken() { return taken_; }

 private:
  static ssize_t Draw(void* buffer, size_t length, unsigned int) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < length; ++i) out[i] = taken_ < bytes_.size() ? bytes_[taken_++] : kPastTheEnd;
    return static_cast<ssize_t>(length);
  }

  inline static std::vector<uint8_t> bytes_;
  inline static size_t taken_ = 0;
};

}  // namespace qv::test
