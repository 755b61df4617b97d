/*
 * Loops over getrandom until the requested span is full, and builds integers from the bytes, most
 * significant first.
 */
#include "platform/random_source.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace qv {

RandomSource::RandomSource() : getrandom_(&::getrandom) {}

void RandomSource::Fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom_(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // Zero would leave done unchanged, and the loop would never end.
    if (n == 0) throw std::system_error(EIO, std::generic_category(), "getrandom returned nothing");
    done += static_cast<size_t>(n);
  }
}

uint32_t RandomSource::NextU32() {
  uint8_t b[4];
  Fill(b);
  // Bytes 1, 2, 3, 4 give 0x01020304 whatever the host's byte order.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint16_t RandomSource::NextU16() {
  uint8_t b[2];
  Fill(b);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace qv
