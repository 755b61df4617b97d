// The multicast group a stream is sent to: drawn at random for every start, so that two
// encoders on one network rarely meet, and never one of the groups that routers and hosts
// already use for themselves.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/random_source.h"

namespace qv {

using MulticastGroup = std::array<uint8_t, 4>;  // the four bytes of the dotted address

// Draws one byte for each part, in order: the first is 224 + (byte & 15), so 224 to 239;
// the second and third as drawn; the last is drawn again while the address would be
// 224.0.0.0, 224.0.0.1 (all hosts), 224.0.0.2 (all routers), 224.0.0.9 (RIP routers),
// 224.0.1.1 (NTP) or 224.0.1.24 (WINS). Throws what RandomSource throws.
MulticastGroup PickMulticastGroup(RandomSource& random);

// True for the addresses PickMulticastGroup never gives: 224.0.0.0/1/2/9, 224.0.1.1/24.
bool IsReservedMulticastGroup(const MulticastGroup& group);

// "b1.b2.b3.b4".
std::string MulticastGroupText(const MulticastGroup& group);

// The address in network byte order, for socket calls.
in_addr MulticastGroupAddress(const MulticastGroup& group);

}  // namespace qv
