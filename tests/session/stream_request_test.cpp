#include "session/stream_request.h"

#include <gtest/gtest.h>

#include "product/product.h"

namespace qv {
namespace {

// The expected sizes are written out by hand so they check the arithmetic: frameBytes is channels
// times 2 bytes for 16-bit samples, and bytesPerSecond is sampleRate times frameBytes, as in 44100
// * 4 = 176400. channelMode is separate from channels: presets 23 and 11 both capture two
// channels, with modes 4 and 2.
struct FormatCase {
  int preset;
  int channels, channelMode, codec, sampleRate;
  uint32_t frameBytes;
  uint32_t bytesPerSecond;
};

class PresetFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PresetFormat, DerivesEncoderConfigAndCaptureFormat) {
  const FormatCase& c = GetParam();
  StreamRequest v;
  v.presetIndex = c.preset;
  v.destination = Destination::Icecast2;
  auto params = BuildHttpStreamParams(v);
  ASSERT_TRUE(params);
  // The bitrate is read from the preset table itself, so a changed bitrate there passes here;
  // sample rate, channel mode and codec are fixed by the rows.
  EXPECT_EQ(params->encoderConfig,
            (EncoderConfig{c.sampleRate, c.channelMode, c.codec, kEncoderPresets[c.preset].bitrate, 0, 0}));
  EXPECT_EQ(params->pcmFormat,
            (PcmFormat{static_cast<uint32_t>(c.sampleRate), static_cast<uint16_t>(c.channels), 16}));
  EXPECT_EQ(params->pcmFormat.frameBytes(), c.frameBytes);
  EXPECT_EQ(params->pcmFormat.bytesPerSecond(), c.bytesPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Rows, PresetFormat,
                         ::testing::Values(FormatCase{23, 2, 4, 1, 44100, 4, 176400},
                                           FormatCase{12, 1, 1, 1, 24000, 2, 48000},
                                           FormatCase{0, 1, 1, 2, 24000, 2, 48000},
                                           FormatCase{11, 2, 2, 2, 44100, 4, 176400},
                                           FormatCase{8, 2, 2, 2, 32000, 4, 128000}));

struct HostCase {
  const char* url;
  const char* httpHost;
  const char* rtspHost;
};

TEST(StreamRequest, OnlyTheFamilysSchemeIsRemovedAndNothingElseIsParsed) {
  const HostCase rows[] = {
      {"http://radio.example.net", "radio.example.net", "http://radio.example.net"},
      {"rtsp://media.example.net", "rtsp://media.example.net", "media.example.net"},
      {"radio.example.net:8000", "radio.example.net:8000", "radio.example.net:8000"},
      {"http://a.example.net:8000/x", "a.example.net:8000/x", "http://a.example.net:8000/x"},
      {"HTTP://upper.example.net", "HTTP://upper.example.net", "HTTP://upper.example.net"},
      {"http://http://twice", "twice", "http://http://twice"},
  };
  // The results are dereferenced unchecked, which relies on a default StreamRequest holding a
  // preset index inside the table.
  for (const auto& row : rows) {
    StreamRequest v;
    v.url = row.url;
    v.port = 8000;
    v.destination = Destination::Shoutcast;
    EXPECT_EQ(BuildHttpStreamParams(v)->host, row.httpHost) << row.url;
    // The port comes from its own field, whatever digits the host text still carries.
    EXPECT_EQ(BuildHttpStreamParams(v)->port, 8000);
    v.destination = Destination::RtspPush;
    EXPECT_EQ(BuildRtspStreamParams(v)->host, row.rtspHost) << row.url;
  }
}

TEST(StreamRequest, HttpsAsksForTlsWithTheCheckOptionsAndKeepsThePortTyped) {
  const struct {
    const char* url;
    const char* host;
    bool tls;
  } rows[] = {
      {"https://radio.example.net", "radio.example.net", true},
      {"https://127.0.0.1", "127.0.0.1", true},
      {"http://radio.example.net", "radio.example.net", false},
      {"radio.example.net", "radio.example.net", false},
      // Read as case-sensitively as the other schemes: no TLS, and the host keeps it.
      {"HTTPS://radio.example.net", "HTTPS://radio.example.net", false},
  };
  for (const auto& row : rows) {
    for (Destination destination : {Destination::Shoutcast, Destination::Icecast2}) {
      StreamRequest v;
      v.url = row.url;
      v.port = 8443;
      v.destination = destination;
      v.tls = TlsOptions{"/srv/station-ca.pem", true};
      const std::optional<StreamParams> params = BuildHttpStreamParams(v);
      ASSERT_TRUE(params);
      EXPECT_EQ(params->host, row.host) << row.url;
      EXPECT_EQ(params->port, 8443) << row.url;
      // SHOUTcast carries the request too: the session refuses it instead of streaming in clear text.
      ASSERT_EQ(params->tls.has_value(), row.tls) << row.url;
      if (row.tls) {
        EXPECT_EQ(*params->tls, v.tls) << row.url;
      }
    }
  }
  StreamRequest rtsp;
  rtsp.url = "https://media.example.net";
  EXPECT_FALSE(BuildRtspStreamParams(rtsp)->tls);
}

TEST(StreamRequest, EachStartFillsItsFamilysFields) {
  // One request is filled once and given to all three builders with only the destination changed,
  // so differences in the results come from the builders.
  StreamRequest v;
  v.destination = Destination::Icecast2;
  v.url = "http://host";
  v.user = "operator";
  v.port = 8000;
  v.fileName = "live";
  v.password = "pw";
  v.presetIndex = 20;
  v.name = "N";
  v.description = "D";
  v.genre = "G";
  v.title = "T";
  v.streamUrl = "https://station.example.net/";
  v.directoryListing = true;
  v.deviceKey = "alsa:qvtest";
  v.metersOn = false;
  v.multicastTtl = 5;

  auto http = BuildHttpStreamParams(v);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->type, kStreamIcecast2);
  EXPECT_EQ(http->user, "");  // the user name is only for RTSP servers
  EXPECT_EQ(http->password, "pw");
  EXPECT_EQ(http->fileName, "live");
  // This is the station's page from streamUrl, not the server address in v.url, which ends up in
  // host.
  EXPECT_EQ(http->url, "https://station.example.net/");
  EXPECT_TRUE(http->isPublic);
  EXPECT_EQ(http->outputFormat, kOutputAdts);
  EXPECT_EQ(http->deviceKey, "alsa:qvtest");
  EXPECT_FALSE(http->metersOn);
  // Joining the four texts checks them in one go; two swapped fields would change the order of the
  // letters.
  EXPECT_EQ(http->name + http->description + http->genre + http->title, "NDGT");

  v.destination = Destination::RtspPush;
  auto rtsp = BuildRtspStreamParams(v);
  ASSERT_TRUE(rtsp);
  EXPECT_EQ(rtsp->type, kStreamRtspUnicast);
  EXPECT_EQ(rtsp->user, "operator");
  EXPECT_EQ(rtsp->port, 8000);
  // The RTSP builder passes over streamUrl and puts a fixed address here.
  EXPECT_EQ(rtsp->url, kMakerWebAddress);
  EXPECT_TRUE(rtsp->isPublic);
  EXPECT_EQ(rtsp->outputFormat, kOutputRawAccessUnits);

  v.destination = Destination::RtpMulticast;
  auto multi = BuildMulticastStreamParams(v);
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->type, kStreamRtpMulticast);
  // The request still holds a host, port and password from above; the multicast builder must leave
  // them out, while the file name is kept.
  EXPECT_EQ(multi->host, "");
  EXPECT_EQ(multi->port, 0);
  EXPECT_EQ(multi->password, "");
  EXPECT_EQ(multi->fileName, "live");
  EXPECT_EQ(multi->outputFormat, kOutputRawAccessUnits);
  EXPECT_EQ(multi->multicastTtl, 5);
  EXPECT_EQ(StreamParams{}.multicastTtl, kDefaultMulticastTtl);
}

TEST(StreamRequest, PresetOutsideTheTableBuildsNothing) {
  // The nearest invalid index on each side: valid ones run from 0 to kPresetCount - 1.
  for (int preset : {-1, kPresetCount}) {
    StreamRequest v;
    v.presetIndex = preset;
    EXPECT_FALSE(BuildHttpStreamParams(v));
    EXPECT_FALSE(BuildRtspStreamParams(v));
    EXPECT_FALSE(BuildMulticastStreamParams(v));
  }
}

}  // namespace
}  // namespace qv
