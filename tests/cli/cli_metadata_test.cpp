/*
 * Checks which title source a stream ends up with when command line options meet stored settings.
 * A single table drives it: a row's arguments are parsed, its function edits a default Settings
 * object, and ChooseMetadataConfig combines both with the stream type. The result is either no
 * source at all or a source with its place and polling period, and is compared with the row's
 * expectation.
 */
#include "cli/cli_metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace qv {
namespace {

using std::chrono::seconds;

// What a stream runs, or nullopt for no title source.
struct Expected {
  // Also decides which field of the configuration is compared with where.
  MetadataSource source;
  std::string where;  // the file, the serial device or the OtsDJ server, as the source reads it
  // Compared for OtsDJ rows only; the 80 in the other rows is never looked at.
  int otsDjPort;
  seconds period;
};

// One combination of options, stored settings and stream type, with the outcome it should have.
struct ChoiceRow {
  const char* what;
  std::vector<std::string_view> args;
  // Has to hold a callable, since the loop calls it for every row and an empty std::function
  // throws. A row with nothing to store passes a lambda that does nothing.
  std::function<void(Settings&)> stored;  // changes to the defaults of a first run
  int32_t streamType;
  std::optional<Expected> expected;
};

// The common starting point for rows with a stored source. It fills in the serial fields as well,
// so a row can move to another source by changing the type alone, and its values are distinct
// enough to show where a result came from.
void StoreFile(Settings& s) {
  s.metadataEnabled = true;
  // Stored as a plain integer, which is why the table can also try values such as -1 and 99 that
  // match no source.
  s.metadataType = static_cast<int32_t>(MetadataSource::File);
  s.fileLocation = "/stored/title.txt";
  s.pollIntervalSeconds = 20;
  // COM ports count from 1 and the Linux device names from 0, so port 3 is expected as /dev/ttyS2.
  s.comPort = 3;
  s.serialDevice = "/dev/ttyUSB1";
}

TEST(CliMetadata, OptionsOverTheStoredTitleSource) {
  const ChoiceRow rows[] = {
      {"first run: nothing switched on", {}, [](Settings&) {}, kStreamIcecast2, std::nullopt},
      {"stored file source", {}, StoreFile, kStreamIcecast2,
       Expected{MetadataSource::File, "/stored/title.txt", 80, seconds(20)}},
      {"stored but switched off", {}, [](Settings& s) { StoreFile(s); s.metadataEnabled = false; }, kStreamIcecast2,
       std::nullopt},
      {"stored COM port without a device: the port's own device", {},
       [](Settings& s) {
         // Called first, because it would overwrite the changes that follow.
         StoreFile(s);
         s.metadataType = static_cast<int32_t>(MetadataSource::SerialSimian);
         // With the device name empty the COM port decides; left as stored, /dev/ttyUSB1 would
         // win, as the next row shows.
         s.serialDevice.clear();
       },
       kStreamShoutcast, Expected{MetadataSource::SerialSimian, "/dev/ttyS2", 80, seconds(20)}},
      {"stored serial device wins over the COM port", {},
       [](Settings& s) { StoreFile(s); s.metadataType = static_cast<int32_t>(MetadataSource::SerialSimian); },
       kStreamShoutcast, Expected{MetadataSource::SerialSimian, "/dev/ttyUSB1", 80, seconds(20)}},
      {"stored OtsDJ server", {},
       [](Settings& s) {
         StoreFile(s);
         s.metadataType = static_cast<int32_t>(MetadataSource::HttpOtsDj);
         s.otsDjServer = "automation.example.net";
         // Differs from the usual 80, so the row passes only if the stored port is really used.
         s.otsDjServerPort = 8080;
       },
       kStreamIcecast2, Expected{MetadataSource::HttpOtsDj, "automation.example.net", 8080, seconds(20)}},
      {"stored interval 0 reads as the default", {},
       [](Settings& s) { StoreFile(s); s.pollIntervalSeconds = 0; }, kStreamIcecast2,
       Expected{MetadataSource::File, "/stored/title.txt", 80, seconds(kDefaultPollIntervalSeconds)}},
      // A hand-edited type outside the list names no source; none is guessed for it.
      {"hand-edited type -1", {}, [](Settings& s) { StoreFile(s); s.metadataType = -1; }, kStreamIcecast2,
       std::nullopt},
      {"hand-edited type 4", {}, [](Settings& s) { StoreFile(s); s.metadataType = 4; }, kStreamIcecast2,
       std::nullopt},
      {"hand-edited type 99", {}, [](Settings& s) { StoreFile(s); s.metadataType = 99; }, kStreamShoutcast,
       std::nullopt},
      {"--metadata over a hand-edited type", {"--metadata", "player"},
       [](Settings& s) { StoreFile(s); s.metadataType = 99; }, kStreamIcecast2,
       Expected{MetadataSource::MediaPlayer, "", 80, seconds(20)}},
      {"--no-metadata over a stored source", {"--no-metadata"}, StoreFile, kStreamIcecast2, std::nullopt},
      {"--metadata over a switched-off store", {"--metadata", "file:/opt/t.txt"}, [](Settings&) {}, kStreamIcecast2,
       Expected{MetadataSource::File, "/opt/t.txt", 80, seconds(kDefaultPollIntervalSeconds)}},
      {"--metadata serial:N ignores the stored device", {"--metadata", "serial:2"}, StoreFile, kStreamIcecast2,
       Expected{MetadataSource::SerialSimian, "/dev/ttyS1", 80, seconds(20)}},
      {"--metadata otsdj with its port", {"--metadata", "otsdj:10.1.2.3:81", "--metadata-interval", "2"}, StoreFile,
       kStreamShoutcast, Expected{MetadataSource::HttpOtsDj, "10.1.2.3", 81, seconds(2)}},
      {"--metadata-interval over the stored interval", {"--metadata-interval", "3600"}, StoreFile, kStreamIcecast2,
       Expected{MetadataSource::File, "/stored/title.txt", 80, seconds(3600)}},
      {"RTSP takes no titles", {"--metadata", "player"}, StoreFile, kStreamRtspUnicast, std::nullopt},
      {"multicast takes no titles", {}, StoreFile, kStreamRtpMulticast, std::nullopt},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(row.args, error);
    ASSERT_TRUE(options) << error;
    // Fresh for each row, so nothing stored by one row reaches the next.
    Settings settings;
    row.stored(settings);
    const std::optional<MetadataConfig> config = ChooseMetadataConfig(*options, settings, row.streamType);
    // Has to stop the test on a mismatch: the code below reads row.expected on the strength of
    // config having a value.
    ASSERT_EQ(config.has_value(), row.expected.has_value());
    if (!config) continue;
    const Expected& e = *row.expected;
    EXPECT_EQ(config->source, e.source);
    EXPECT_EQ(config->period, e.period);
    // Without a default branch, a compiler that warns about unhandled enumerators can point here
    // when a source is added.
    switch (e.source) {
      case MetadataSource::File:
        EXPECT_EQ(config->fileLocation, e.where);
        break;
      case MetadataSource::SerialSimian:
        EXPECT_EQ(config->serialDevice, e.where);
        break;
      case MetadataSource::HttpOtsDj:
        EXPECT_EQ(config->otsDjServer, e.where);
        EXPECT_EQ(config->otsDjPort, e.otsDjPort);
        break;
      // A media player has no file, device or server to compare, so source and period are the
      // whole check.
      case MetadataSource::MediaPlayer:
        break;
    }
  }
}

}  // namespace
}  // namespace qv
