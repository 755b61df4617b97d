/*
 * Draws a random class D address byte by byte, checks it against a short reserved list, and turns
 * such an address into text or a socket address.
 */
#include "rtp/multicast_group.h"

#include <cstring>

namespace qv {

namespace {

constexpr uint8_t kFirstMulticastByte = 0xE0;  // 224: the start of class D
constexpr uint8_t kClassDSpanMask = 0x0F;       // 224 + 0..15 reaches 239

uint8_t NextByte(RandomSource& random) {
  uint8_t b = 0;
  random.Fill({&b, 1});
  return b;
}

bool IsReservedLastByte(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4) {
  if (b1 != 224 || b2 != 0) return false;
  if (b3 == 0) return b4 == 0 || b4 == 1 || b4 == 2 || b4 == 9;
  if (b3 == 1) return b4 == 1 || b4 == 24;
  return false;
}

}  // namespace

MulticastGroup PickMulticastGroup(RandomSource& random) {
  MulticastGroup group{};
  // The mask keeps the low four bits: a drawn 0xAB gives 224 + 11 = 235.
  group[0] = static_cast<uint8_t>(kFirstMulticastByte + (NextByte(random) & kClassDSpanMask));
  group[1] = NextByte(random);
  group[2] = NextByte(random);
  // Redrawing the last byte is enough: whatever the first three are, at most four of its 256
  // values are refused.
  do {
    group[3] = NextByte(random);
  } while (IsReservedLastByte(group[0], group[1], group[2], group[3]));
  return group;
}

// Uses the same check as the draw loop, so the two cannot disagree.
bool IsReservedMulticastGroup(const MulticastGroup& group) {
  return IsReservedLastByte(group[0], group[1], group[2], group[3]);
}

std::string MulticastGroupText(const MulticastGroup& group) {
  return std::to_string(group[0]) + "." + std::to_string(group[1]) + "." + std::to_string(group[2]) + "." +
         std::to_string(group[3]);
}

in_addr MulticastGroupAddress(const MulticastGroup& group) {
  in_addr address{};
  std::memcpy(&address.s_addr, group.data(), group.size());  // already in network order
  return address;
}

}  // namespace qv
