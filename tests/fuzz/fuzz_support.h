// Small pieces the fuzz targets share: a check that stops the run on a broken promise of the
// code under test, the fuzzer's bytes as text, and a chunk plan for the scripted peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::fuzz {

// A promise of the parser's header that the input broke: libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define QV_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::qv::fuzz::Fail(#condition, __FILE__, __LINE__))

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// No C0 control, DEL, C1 control written as UTF-8, or line or paragraph separator. A C2 byte
// before 80..9F always forms a C1 character, so the bytes tell it exactly.
inline bool HasNoControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    const auto next = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return false;
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return false;
  }
  return true;
}

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
inline bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t smallest = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07u, smallest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// How a scripted peer cuts its bytes into writes, drawn from a seed the input carries: a fixed
// input always gives the same plan, and the fuzzer explores other plans by changing the seed.
class ChunkPlan {
 public:
  explicit ChunkPlan(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}

  // 1 to maxBytes bytes; small chunks (a byte or a few) come often, as a slow server sends them.
  size_t NextSize(size_t maxBytes) {
    const uint32_t r = Next();
    const size_t limit = (r & 3) == 0 ? 4 : maxBytes;
    return 1 + (r >> 8) % (limit < maxBytes ? limit : maxBytes);
  }
  // Whether the peer waits a moment before its next write, so the reader finds the connection
  // empty mid-message and has to wait for the rest.
  bool PauseAfter() { return (Next() & 7) == 0; }

 private:
  uint32_t Next() {  // xorshift32
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ == 0 ? (state_ = 1) : state_;
  }
  uint32_t state_;
};

}  // namespace qv::fuzz
