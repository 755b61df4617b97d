/*
 * Checks how command-line options and stored settings combine before a stream starts. Each test
 * walks a table: a row's arguments go through ParseCliOptions, its function changes a fresh
 * Settings, and WithOptions lays the options over that. The first test passes the metadata part on
 * to TitleSourceConfig with a destination, the second compares whole parts of the settings, and
 * the third follows the alarms as far as the request made by MakeStreamSetup. Rows share no state,
 * so one can be added or moved freely.
 */
#include "cli/cli_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "settings/stream_setup.h"

namespace qv {
namespace {

using std::chrono::seconds;

// What a stream runs, or nullopt for no title source.
struct Expected {
  MetadataSource source;
  std::string where;  // the file, the serial device or the OtsDJ server, as the source reads it
  // Compared in the OtsDJ rows alone; the 80 in other rows is a filler that no check reads.
  int otsDjPort;
  seconds period;
};

struct ChoiceRow {
  const char* what;
  std::vector<std::string_view> args;
  std::function<void(Settings&)> stored;  // changes to the defaults of a first run
  // Part of the decision: the RTSP push and multicast rows expect no source even where one is
  // stored and switched on.
  Destination destination;
  std::optional<Expected> expected;
};

// A switched-on file source, with the serial fields filled as well. A row that changes just the
// source number then has a complete serial set-up, and a file row shows that the leftovers do not
// get in the way.
void StoreFile(Settings& s) {
  s.metadata.enabled = true;
  // The store keeps a plain integer, which is why rows below can put in -1, 5 or 99, values that
  // name no source.
  s.metadata.source = static_cast<int32_t>(MetadataSource::File);
  s.metadata.fileLocation = "/stored/title.txt";
  s.metadata.pollIntervalSeconds = 20;
  // COM ports count from 1 and the ttyS devices from 0, so port 3 reads as /dev/ttyS2 once no
  // device is stored.
  s.metadata.comPort = 3;
  s.metadata.serialDevice = "/dev/ttyUSB1";
}

// Covers whether there is a source, which one, and with what place and interval. An option beats
// the store, the store beats the defaults, and a destination without titles beats both.
TEST(CliSettings, OptionsOverTheStoredTitleSource) {
  // StoreFile's 20 seconds survives when an option replaces just the source, as with --metadata
  // push, and gives way to --metadata-interval, as where 2 or 3600 is expected. A stored 0 counts
  // as unset, and the default period takes its place.
  const ChoiceRow rows[] = {
      {"first run: nothing switched on", {}, [](Settings&) {}, Destination::Icecast2, std::nullopt},
      {"stored file source", {}, StoreFile, Destination::Icecast2,
       Expected{MetadataSource::File, "/stored/title.txt", 80, seconds(20)}},
      {"stored but switched off", {}, [](Settings& s) { StoreFile(s); s.metadata.enabled = false; }, Destination::Icecast2,
       std::nullopt},
      {"stored COM port without a device: the port's own device", {},
       [](Settings& s) {
         StoreFile(s);
         s.metadata.source = static_cast<int32_t>(MetadataSource::SerialSimian);
         s.metadata.serialDevice.clear();
       },
       Destination::Shoutcast, Expected{MetadataSource::SerialSimian, "/dev/ttyS2", 80, seconds(20)}},
      {"stored serial device wins over the COM port", {},
       [](Settings& s) { StoreFile(s); s.metadata.source = static_cast<int32_t>(MetadataSource::SerialSimian); },
       Destination::Shoutcast, Expected{MetadataSource::SerialSimian, "/dev/ttyUSB1", 80, seconds(20)}},
      {"stored OtsDJ server", {},
       [](Settings& s) {
         StoreFile(s);
         s.metadata.source = static_cast<int32_t>(MetadataSource::HttpOtsDj);
         s.metadata.otsDjServer = "automation.example.net";
         s.metadata.otsDjPort = 8080;
       },
       Destination::Icecast2, Expected{MetadataSource::HttpOtsDj, "automation.example.net", 8080, seconds(20)}},
      {"stored interval 0 reads as the default", {},
       [](Settings& s) { StoreFile(s); s.metadata.pollIntervalSeconds = 0; }, Destination::Icecast2,
       Expected{MetadataSource::File, "/stored/title.txt", 80, seconds(kDefaultPollIntervalSeconds)}},
      // A hand-edited type outside the list names no source; none is guessed for it.
      {"hand-edited type -1", {}, [](Settings& s) { StoreFile(s); s.metadata.source = -1; }, Destination::Icecast2,
       std::nullopt},
      {"hand-edited type 5", {}, [](Settings& s) { StoreFile(s); s.metadata.source = 5; }, Destination::Icecast2,
       std::nullopt},
      {"stored push", {}, [](Settings& s) { StoreFile(s); s.metadata.source = MetadataSettings::kHttpPush; },
       Destination::Shoutcast, Expected{MetadataSource::HttpPush, "", 80, seconds(20)}},
      {"--metadata push over a stored file", {"--metadata", "push"}, StoreFile, Destination::Icecast2,
       Expected{MetadataSource::HttpPush, "", 80, seconds(20)}},
      {"--no-metadata over stored push", {"--no-metadata"},
       [](Settings& s) { StoreFile(s); s.metadata.source = MetadataSettings::kHttpPush; }, Destination::Icecast2,
       std::nullopt},
      {"RTSP takes no pushed titles", {"--metadata", "push"}, [](Settings&) {}, Destination::RtspPush, std::nullopt},
      {"hand-edited type 99", {}, [](Settings& s) { StoreFile(s); s.metadata.source = 99; }, Destination::Shoutcast,
       std::nullopt},
      {"--metadata over a hand-edited type", {"--metadata", "player"},
       [](Settings& s) { StoreFile(s); s.metadata.source = 99; }, Destination::Icecast2,
       Expected{MetadataSource::MediaPlayer, "", 80, seconds(20)}},
      {"--no-metadata over a stored source", {"--no-metadata"}, StoreFile, Destination::Icecast2, std::nullopt},
      {"--metadata over a switched-off store", {"--metadata", "file:/opt/t.txt"}, [](Settings&) {}, Destination::Icecast2,
       Expected{MetadataSource::File, "/opt/t.txt", 80, seconds(kDefaultPollIntervalSeconds)}},
      {"--metadata serial:N ignores the stored device", {"--metadata", "serial:2"}, StoreFile, Destination::Icecast2,
       Expected{MetadataSource::SerialSimian, "/dev/ttyS1", 80, seconds(20)}},
      {"--metadata otsdj with its port", {"--metadata", "otsdj:10.1.2.3:81", "--metadata-interval", "2"}, StoreFile,
       Destination::Shoutcast, Expected{MetadataSource::HttpOtsDj, "10.1.2.3", 81, seconds(2)}},
      {"--metadata-interval over the stored interval", {"--metadata-interval", "3600"}, StoreFile, Destination::Icecast2,
       Expected{MetadataSource::File, "/stored/title.txt", 80, seconds(3600)}},
      {"RTSP takes no titles", {"--metadata", "player"}, StoreFile, Destination::RtspPush, std::nullopt},
      {"multicast takes no titles", {}, StoreFile, Destination::RtpMulticast, std::nullopt},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(row.args, error);
    // An assert leaves the whole test, so one row whose arguments do not parse keeps the later
    // rows from running. The parser's message is printed with it.
    ASSERT_TRUE(options) << error;
    Settings settings;
    row.stored(settings);
    // The options are laid over the store before a source is chosen, since --metadata can switch
    // on a store that is off and --no-metadata can switch off one that is on.
    const std::optional<MetadataConfig> config = TitleSourceConfig(WithOptions(*options, settings).metadata, row.destination);
    // An assert, not an expect: past it, a config with a value means row.expected has one too, so
    // the dereference below is valid.
    ASSERT_EQ(config.has_value(), row.expected.has_value());
    if (!config) continue;
    const Expected& e = *row.expected;
    EXPECT_EQ(config->source, e.source);
    EXPECT_EQ(config->period, e.period);
    // Compares just the field that belongs to the source. A file config may still carry the stored
    // serial device, and the test leaves that open.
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
      case MetadataSource::MediaPlayer:
      case MetadataSource::HttpPush:
        break;
    }
  }
}

// The switches the options turn: each row is the stored settings, the options over them, and
// the parts the stream is then made from.
TEST(CliSettings, OptionsTurnTheStoredSwitches) {
  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    std::function<void(Settings&)> stored;
    std::function<void(Settings&)> expected;  // the stored settings changed as the options ask
  };
  // Switches on the server, the recording and insecure TLS with values of their own. The --no-
  // rows then show that switching off clears enabled and leaves the port, the pattern and the rest
  // as stored.
  auto storeAll = [](Settings& s) {
    s.serve = {.enabled = true, .port = 9000, .address = "10.0.0.1", .user = "su", .password = "sp", .maxPlayers = 7};
    s.recording = {.enabled = true, .pattern = "~/stored.aac", .splitMinutes = 30};
    s.tls = {.caFile = "/stored/ca.pem", .insecure = true};
  };
  // Kept apart from storeAll because a control port that is on turns the meters on, which would
  // change the expected values of each storeAll row.
  auto storeControl = [](Settings& s) {
    s.control = {.enabled = true, .address = "::1", .port = 9100, .tokenFile = "/stored/token"};
  };
  // Some options do more than one thing: --serve-rtsp, --record and --control give a value and
  // switch their part on, while --record-split gives a value alone. --tls-ca also turns the stored
  // insecure flag off, but --tls-insecure leaves the stored CA file in place.
  const Row rows[] = {
      {"no options: the stored values", {}, storeAll, [](Settings&) {}},
      {"--serve-rtsp switches the server on at its port",
       {"--serve-rtsp", "8555", "--serve-address", "0.0.0.0", "--serve-max-players", "3", "--serve-user", "x"},
       [](Settings&) {},
       [](Settings& s) { s.serve = {.enabled = true, .port = 8555, .address = "0.0.0.0", .user = "x", .password = "", .maxPlayers = 3}; }},
      {"--no-serve-rtsp over a stored server", {"--no-serve-rtsp"}, storeAll, [](Settings& s) { s.serve.enabled = false; }},
      {"--record switches the recording on with its pattern", {"--record", "/r/{name}.aac", "--record-split", "0"},
       [](Settings&) {}, [](Settings& s) { s.recording = {.enabled = true, .pattern = "/r/{name}.aac", .splitMinutes = 0}; }},
      {"--record-split alone keeps the stored switch", {"--record-split", "5"}, [](Settings&) {},
       [](Settings& s) { s.recording.splitMinutes = 5; }},
      {"--no-record over a stored recording", {"--no-record"}, storeAll, [](Settings& s) { s.recording.enabled = false; }},
      {"--tls-ca checks with its file, not insecurely", {"--tls-ca", "/opt/ca.pem"}, storeAll,
       [](Settings& s) { s.tls = {.caFile = "/opt/ca.pem", .insecure = false}; }},
      {"--tls-insecure keeps the stored CA file", {"--tls-insecure"},
       [](Settings& s) { s.tls.caFile = "/stored/ca.pem"; }, [](Settings& s) { s.tls.insecure = true; }},
      {"--meters is the switch, whatever is stored", {}, [](Settings& s) { s.stream.metersOn = true; },
       [](Settings& s) { s.stream.metersOn = false; }},
      // The control port's page shows the meters: they measure while it runs.
      {"--control PORT keeps the stored address", {"--control", "8081"}, [](Settings& s) { s.control.address = "::1"; },
       [](Settings& s) {
         s.control.enabled = true;
         s.control.port = 8081;
         s.stream.metersOn = true;
       }},
      {"--control ADDR:PORT", {"--control", "[::]:8082"}, [](Settings&) {},
       [](Settings& s) {
         // The brackets keep the colons of the IPv6 address apart from the port's: [::]:8082 gives
         // address :: and port 8082.
         s.control = {.enabled = true, .address = "::", .port = 8082, .tokenFile = ""};
         s.stream.metersOn = true;
       }},
      {"a stored control port measures the levels", {}, storeControl, [](Settings& s) { s.stream.metersOn = true; }},
      // The token file option comes before the environment, so it is not laid over the stored one.
      {"--no-control over a stored control port", {"--no-control", "--control-token-file", "/opt/token"}, storeControl,
       [](Settings& s) { s.control.enabled = false; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(row.args, error);
    ASSERT_TRUE(options) << error;
    Settings stored;
    stored.stream.metersOn = false;  // what no --meters gives, unless the row says otherwise
    row.stored(stored);
    // Copied after the row's store function has run, so expected starts from the same values and a
    // field changed without being asked for shows up as a difference.
    Settings expected = stored;
    // The stored meters switch is dropped, not inherited. Rows with a control port set it to true
    // in their own function.
    expected.stream.metersOn = false;
    row.expected(expected);
    const Settings laid = WithOptions(*options, stored);
    EXPECT_EQ(laid.serve, expected.serve);
    EXPECT_EQ(laid.recording, expected.recording);
    EXPECT_EQ(laid.tls, expected.tls);
    EXPECT_EQ(laid.stream.metersOn, expected.stream.metersOn);
    EXPECT_EQ(laid.control, expected.control);
  }
}

// The alarms: each option over its stored value, the rest as stored; and what the options give
// is what the stream's request carries to the session.
TEST(CliSettings, OptionsOverTheStoredAlarms) {
  // Loudness is off while true peaks are on, which lets a row show that --true-peak brings
  // loudness with it.
  AlarmConfig stored;
  stored.loudness = false;
  stored.truePeak = true;
  stored.silenceThreshold = -70;
  stored.silenceSeconds = 120;
  stored.onSilence = "/usr/local/bin/dead-air";
  stored.onSound = "/usr/local/bin/sound-back";
  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    AlarmConfig stored;
    std::function<void(AlarmConfig&)> expected;  // the stored values changed as the options ask
  };
  // In the two --true-peak rows a single field changes, though the option turns both on: over the
  // store truePeak is on already, over the defaults loudness is.
  const Row rows[] = {
      {"no options: the stored values", {}, stored, [](AlarmConfig&) {}},
      {"a first run's defaults", {}, AlarmConfig{}, [](AlarmConfig&) {}},
      {"threshold and time", {"--silence-threshold", "-40", "--silence-time", "5"}, stored,
       [](AlarmConfig& a) {
         a.silenceThreshold = -40;
         a.silenceSeconds = 5;
       }},
      {"the switches off", {"--no-loudness", "--no-silence-alarm", "--no-clipping-alarm"}, AlarmConfig{},
       [](AlarmConfig& a) {
         a.loudness = false;
         a.silenceAlarm = false;
         a.clippingAlarm = false;
       }},
      // True peaks come only from the loudness meter.
      {"--true-peak over loudness stored off", {"--true-peak"}, stored, [](AlarmConfig& a) { a.loudness = true; }},
      {"--true-peak over a first run's", {"--true-peak"}, AlarmConfig{}, [](AlarmConfig& a) { a.truePeak = true; }},
      {"commands replaced", {"--on-silence", "mail-alarm 'dead air'", "--on-sound", "mail-alarm back"}, stored,
       [](AlarmConfig& a) {
         a.onSilence = "mail-alarm 'dead air'";
         a.onSound = "mail-alarm back";
       }},
      {"an empty command switches the stored one off", {"--on-sound", ""}, stored,
       [](AlarmConfig& a) { a.onSound.clear(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(row.args, error);
    ASSERT_TRUE(options) << error;
    Settings settings;
    settings.alarms = row.stored;
    AlarmConfig expected = row.stored;
    row.expected(expected);
    const Settings laid = WithOptions(*options, settings);
    EXPECT_EQ(laid.alarms, expected);
    // The same expected value is checked a second time in the request, so a field that is laid
    // correctly but not passed on still fails.
    EXPECT_EQ(MakeStreamSetup(laid, "alsa:null").request.alarms, expected);
  }
}

}  // namespace
}  // namespace qv
