#include "settings/stream_setup.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Every part lands where the stream reads it: a field taken from the wrong part, or left out,
// shows here as the default it was never changed from.
TEST(StreamSetup, EveryPartReachesTheRequest) {
  Settings s;
  s.stream = {.deviceIndex = 3, .presetIndex = 7, .name = "N", .description = "D", .genre = "G", .title = "T",
              .metersOn = false, .encodeOnStart = true};
  s.destination = {.method = Destination::Icecast2, .url = "https://ice.example.net", .port = 8443, .user = "u",
                   .password = "chosen", .rtspType = 0, .fileName = "/live", .sdpFile = "/tmp/x.sdp"};
  s.metadata.streamUrl = "http://station.example.net";
  s.metadata.directoryListing = false;
  s.serve = {.enabled = true, .port = 9554, .address = "0.0.0.0", .user = "p", .password = "q", .maxPlayers = 5};
  s.recording = {.enabled = true, .pattern = "~/r/{name}.aac", .splitMinutes = 15};
  s.tls = {.caFile = "/etc/ca.pem", .insecure = false};

  const StreamRequest r = MakeStreamSetup(s, "pulse:mic").request;
  EXPECT_EQ(r.destination, Destination::Icecast2);
  EXPECT_EQ(r.url, "https://ice.example.net");
  EXPECT_EQ(r.port, 8443);
  EXPECT_EQ(r.user, "u");
  EXPECT_EQ(r.password, "chosen");
  EXPECT_EQ(r.fileName, "/live");
  EXPECT_EQ(r.sdpFile, "/tmp/x.sdp");
  EXPECT_EQ(r.deviceKey, "pulse:mic");
  EXPECT_EQ(r.presetIndex, 7);
  EXPECT_EQ(r.name, "N");
  EXPECT_EQ(r.description, "D");
  EXPECT_EQ(r.genre, "G");
  EXPECT_EQ(r.title, "T");
  EXPECT_FALSE(r.metersOn);
  EXPECT_EQ(r.streamUrl, "http://station.example.net");
  EXPECT_FALSE(r.directoryListing);
  ASSERT_TRUE(r.serve);
  EXPECT_EQ(r.serve->port, 9554);
  EXPECT_EQ(r.serve->bindAddress, "0.0.0.0");
  EXPECT_EQ(r.serve->maxPlayers, 5);
  EXPECT_EQ(r.serve->user, "p");
  EXPECT_EQ(r.serve->password, "q");
  ASSERT_TRUE(r.record);
  EXPECT_EQ(r.record->pattern, "~/r/{name}.aac");
  EXPECT_EQ(r.record->splitMinutes, 15);
  EXPECT_EQ(r.tls.caFile, "/etc/ca.pem");
  EXPECT_FALSE(r.tls.insecure);
}

// Switched off, the server and the recording are absent, whatever their other values; values a
// hand-edited file holds out of range are taken as the store takes them.
TEST(StreamSetup, SwitchesAndOutOfRangeValues) {
  Settings s;
  s.serve.port = 0;
  s.serve.maxPlayers = 0;
  s.recording.splitMinutes = -5;
  EXPECT_FALSE(MakeStreamSetup(s, "").request.serve);
  EXPECT_FALSE(MakeStreamSetup(s, "").request.record);

  s.serve.enabled = true;
  s.recording.enabled = true;
  const StreamRequest r = MakeStreamSetup(s, "").request;
  ASSERT_TRUE(r.serve);
  EXPECT_EQ(r.serve->port, kDefaultServeRtspPort);
  EXPECT_EQ(r.serve->maxPlayers, kDefaultServeMaxPlayers);
  ASSERT_TRUE(r.record);
  EXPECT_EQ(r.record->splitMinutes, kDefaultSplitMinutes);
}

}  // namespace
}  // namespace qv
