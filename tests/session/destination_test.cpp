/*
 * Checks the lookups that lead from a stored index, an option word or a stream type to a
 * destination or its traits, and the text built to describe a destination. The strict lookups
 * answer an unknown input with nullopt or a null pointer, while ClampedDestination yields a
 * destination even for those. Each test walks its own rows or literals, so they share no state and
 * need no order.
 */
#include "session/destination.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qv {
namespace {

TEST(Destination, StoredValueMapsToStreamType) {
  const std::pair<int, StreamType> rows[] = {{0, kStreamRtspUnicast}, {1, kStreamRtpMulticast},
                                             {2, kStreamShoutcast},   {3, kStreamIcecast2},
                                             {4, kStreamServeOnly},   {5, kStreamInvalid},
                                             {-1, kStreamInvalid}};
  for (auto [index, type] : rows) {
    const std::optional<Destination> destination = DestinationFromIndex(index);
    // An index with no destination counts as kStreamInvalid, so the rows for 5 and -1 pass only if
    // the lookup refuses them.
    EXPECT_EQ(destination ? TraitsOf(*destination).streamType : kStreamInvalid, type) << index;
    if (destination) {
      EXPECT_EQ(DestinationIndex(*destination), index);
      // Compares addresses, not contents: both lookups must return the same traits object, so
      // returning an equal copy would fail.
      EXPECT_EQ(TraitsOfStreamType(type), &TraitsOf(*destination)) << index;
    }
  }
  EXPECT_EQ(TraitsOfStreamType(kStreamInvalid), nullptr);
  EXPECT_EQ(TraitsOfStreamType(1), nullptr);  // between RTSP's and multicast's codes
}

// The clamp's upper end is 3, not the last valid index: 4 is ServeOnly to DestinationFromIndex but
// becomes Icecast2 here.
TEST(Destination, AStoredValueOutsideTheListIsClampedIntoIt) {
  const std::pair<int, Destination> rows[] = {
      {-1, Destination::RtspPush},  {0, Destination::RtspPush},  {1, Destination::RtpMulticast},
      {2, Destination::Shoutcast},  {3, Destination::Icecast2},  {4, Destination::Icecast2},
      {7, Destination::Icecast2},   {INT32_MIN, Destination::RtspPush}};
  for (auto [stored, destination] : rows) EXPECT_EQ(ClampedDestination(stored), destination) << stored;
}

TEST(Destination, FamiliesAndWhatEachNeeds) {
  const struct {
    Destination destination;
    bool http;
    bool needsServer;
    bool tls;
  } rows[] = {
      {Destination::RtspPush, false, true, false},
      {Destination::RtpMulticast, false, false, false},  // picks its own group
      {Destination::Shoutcast, true, true, false},
      {Destination::Icecast2, true, true, true},
      {Destination::ServeOnly, false, false, false},  // only serves players
  };
  for (const auto& row : rows) {
    const DestinationTraits& traits = TraitsOf(row.destination);
    SCOPED_TRACE(traits.optionWord);
    EXPECT_EQ(IsHttpFamily(row.destination), row.http);
    // The overload taking a stream type must agree with the one taking a destination.
    EXPECT_EQ(IsHttpFamily(traits.streamType), row.http);
    EXPECT_EQ(traits.needsServer, row.needsServer);
    EXPECT_EQ(traits.tls, row.tls);
  }
  EXPECT_FALSE(IsHttpFamily(kStreamInvalid));
}

TEST(Destination, OptionWords) {
  using enum Destination;
  // Words match exactly, including case, so "icecast" is accepted but "Icecast" and "icecast2" are
  // not.
  const std::pair<const char*, std::optional<Destination>> rows[] = {
      {"rtsp", RtspPush}, {"multicast", RtpMulticast}, {"shoutcast", Shoutcast}, {"icecast", Icecast2},
      {"none", ServeOnly}, {"icecast2", std::nullopt}, {"Icecast", std::nullopt}, {"", std::nullopt}};
  for (auto [word, destination] : rows) EXPECT_EQ(DestinationFromOptionWord(word), destination) << word;
}

TEST(Destination, DestinationTextPerFamily) {
  // The RTSP text leaves out the port, here 554.
  EXPECT_EQ(DestinationText(Destination::RtspPush, "media.example.net", 554, "live.sdp", ""),
            "media.example.net/live.sdp");
  // Multicast returns the last argument unchanged; the "x" must not show up.
  EXPECT_EQ(DestinationText(Destination::RtpMulticast, "", 0, "x", "Multicast Address: 239.1.2.3:5004"),
            "Multicast Address: 239.1.2.3:5004");
  EXPECT_EQ(DestinationText(Destination::Shoutcast, "radio.example.net", 8000, "x", ""), "radio.example.net:8000");
  EXPECT_EQ(DestinationText(Destination::Icecast2, "radio.example.net", 8000, "live.aac", ""),
            "radio.example.net:8000/live.aac");
}

}  // namespace
}  // namespace qv
