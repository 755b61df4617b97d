/*
 * Answers lookups on the constant kDestinationTraits table, by session code, stored number or
 * option word, and builds the status text; nothing here keeps state.
 */
#include "session/destination.h"

#include <algorithm>

namespace qv {

// The codes have gaps (Icecast2 is row 3 but code 5), so the table is searched, not indexed.
const DestinationTraits* TraitsOfStreamType(int32_t streamType) {
  for (const DestinationTraits& traits : kDestinationTraits) {
    if (traits.streamType == streamType) return &traits;
  }
  return nullptr;
}

bool IsHttpFamily(int32_t streamType) {
  const DestinationTraits* traits = TraitsOfStreamType(streamType);
  return traits != nullptr && traits->family == StreamFamily::Http;
}

std::optional<Destination> DestinationFromIndex(int32_t index) {
  // Tested while still signed: -1 cast to size_t would index far past the table.
  if (index < 0 || index >= static_cast<int32_t>(std::size(kDestinationTraits))) return std::nullopt;
  return kDestinationTraits[static_cast<size_t>(index)].destination;
}

Destination ClampedDestination(int32_t stored) {
  // ServeOnly's own value, 4, lies above the list too and comes back as Icecast2.
  const int32_t index = std::clamp(stored, DestinationIndex(kFirstListedDestination),
                                   DestinationIndex(kLastListedDestination));
  return kDestinationTraits[static_cast<size_t>(index)].destination;
}

std::optional<Destination> DestinationFromOptionWord(std::string_view word) {
  for (const DestinationTraits& traits : kDestinationTraits) {
    // The case must match; "none" finds ServeOnly, though it is not listed.
    if (traits.optionWord == word) return traits.destination;
  }
  return std::nullopt;
}

std::string DestinationText(Destination destination, const std::string& url, int port, const std::string& fileName,
                            const std::string& multicastAddress) {
  switch (destination) {
    case Destination::RtspPush: return url + "/" + fileName;
    case Destination::RtpMulticast: return multicastAddress;
    case Destination::Shoutcast: return url + ":" + std::to_string(port);
    case Destination::Icecast2: return url + ":" + std::to_string(port) + "/" + fileName;
    case Destination::ServeOnly: return {};
  }
  // Reached only with a value outside the enumerators, which a cast can produce.
  return {};
}

}  // namespace qv
