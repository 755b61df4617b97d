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

// HTTP push is a title source with nothing to run: the setup names it (so the front end takes
// pushed titles) only where another source would run, for a destination that takes titles.
TEST(StreamSetup, PushedTitlesAreTakenWhereATitleSourceWouldRun) {
  auto output = [](Destination method, bool sendTitles) {
    OutputSettings o;
    o.name = "second";
    o.destination.method = method;
    o.sendTitles = sendTitles;
    return o;
  };
  const struct {
    const char* name;
    int32_t source;
    bool enabled;
    Destination destination;
    std::vector<OutputSettings> outputs;
    bool takesPushed;
  } rows[] = {
      {"icecast", MetadataSettings::kHttpPush, true, Destination::Icecast2, {}, true},
      {"shoutcast", MetadataSettings::kHttpPush, true, Destination::Shoutcast, {}, true},
      {"switched off", MetadataSettings::kHttpPush, false, Destination::Icecast2, {}, false},
      {"another source", MetadataSettings::kFile, true, Destination::Icecast2, {}, false},
      {"rtsp takes no titles", MetadataSettings::kHttpPush, true, Destination::RtspPush, {}, false},
      {"a further output takes them", MetadataSettings::kHttpPush, true, Destination::RtspPush,
       {output(Destination::Icecast2, true)}, true},
      {"a further output that is to get none", MetadataSettings::kHttpPush, true, Destination::RtspPush,
       {output(Destination::Icecast2, false)}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Settings s;
    s.metadata.source = row.source;
    s.metadata.enabled = row.enabled;
    s.metadata.fileLocation = "/srv/title.txt";
    s.destination.method = row.destination;
    s.outputs = row.outputs;
    EXPECT_EQ(TakesPushedTitles(s), row.takesPushed);
    const std::optional<MetadataConfig> source = MakeStreamSetup(s, "").titleSource;
    EXPECT_EQ(source && source->source == MetadataSource::HttpPush, row.takesPushed);
  }
}

}  // namespace
}  // namespace qv
