/*
 * Runs SettingsStore against real files in a temporary folder that belongs to one test, and checks
 * both what Load returns and what lies on disk. A test saves settings or plants raw values,
 * inspects the result with a separate QSettings reader, the file's bytes or its mode, and then
 * loads again. The raw helpers work on scratch copies under numbered names, because QSettings
 * shares parsed files within a process. The rules Load applies to numbers are table rows run
 * through one parameterised body, where a row gives the key, the stored value and a function that
 * picks the field to compare. The file mode and default path tests change the process's umask and
 * environment, and guard objects put both back at the end of the scope.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "product/product.h"
#include "settings/password_cipher.h"
#include "settings/settings.h"

namespace qv {

// Readable failure output for whole-record comparisons.
void PrintTo(const Settings& s, std::ostream* os) {
  // Passwords are printed as byte counts, so a failed comparison does not put their text into a
  // test log.
  const StreamSettings& st = s.stream;
  const DestinationSettings& d = s.destination;
  const MetadataSettings& md = s.metadata;
  const ServeSettings& sv = s.serve;
  *os << "{port " << st.deviceIndex << ", encoder " << st.presetIndex << ", method " << DestinationIndex(d.method)
      << ", url '" << d.url << "', port " << d.port << ", user '" << d.user << "', pass " << d.password.size()
      << " bytes, rtsp " << d.rtspType << ", name '" << st.name << "', desc '" << st.description << "', title '"
      << st.title << "', genre '" << st.genre << "', meters " << st.metersOn << ", file '" << d.fileName
      << "', connect " << st.encodeOnStart << ", mdtype " << md.source << ", enabled " << md.enabled
      << ", location '" << md.fileLocation << "', com " << md.comPort << ", serial '" << md.serialDevice
      << "', otsdj '" << md.otsDjServer << "':" << md.otsDjPort << ", poll " << md.pollIntervalSeconds
      << " s, listing " << md.directoryListing << ", streamurl '" << md.streamUrl << "', serve " << sv.enabled
      << " on '" << sv.address << "':" << sv.port << " user '" << sv.user << "' pass " << sv.password.size()
      << " bytes}";
}

namespace {

// Names parameterised cases after their row.
template <class Row>
std::string RowName(const testing::TestParamInfo<Row>& row) {
  // gtest puts this after the suite's name, so a row's name must be unique within its table and
  // hold only letters, digits and underscores.
  return row.param.name;
}

struct LoadCase;
struct ModeCase;
// Without a PrintTo for its type, gtest would describe a row by the raw bytes of the struct,
// pointers included.
void PrintTo(const LoadCase& row, std::ostream* os);
void PrintTo(const ModeCase& row, std::ostream* os);

// The section names as QSettings takes them. In the file the blank is written as %20, so the tests
// that write a file as plain text have to spell it that way themselves.
constexpr const char* kEncoder = "Encoder Settings";
constexpr const char* kMetadata = "Metadata Settings";

// gtest builds a new fixture object for each test, so tests share neither the folder nor the
// counter, and a store left by one cannot influence the next.
class SettingsStoreTest : public testing::Test {
 protected:
  // After a fatal failure in SetUp gtest does not run the test's body, which would otherwise work
  // on paths without a folder behind them.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // Builds the name and nothing more: no file is created, which the first-run test depends on.
  std::string Path(const char* name = "store.conf") const {
    return dir_.filePath(QString::fromUtf8(name)).toStdString();
  }

  // Writes one raw value the way a hand edit or an older program would. The value goes
  // through a scratch file so the store reads it from disk, as a new process would, and not
  // from the parsed copy QSettings keeps within a process.
  void WriteRaw(const char* group, const char* key, const QVariant& value) const {
    const QString store = QString::fromStdString(Path());
    // QFile::copy does not overwrite an existing file, so the name has to be new each time,
    // besides being new to QSettings.
    const QString scratch = dir_.filePath(QStringLiteral("raw-write-%1.conf").arg(++rawFiles_));
    // Starting from the existing store makes successive calls add up. The test of hand-edited
    // output groups builds one file with five calls this way.
    if (QFile::exists(store)) {
      // A failed ASSERT leaves this helper, not the calling test, which goes on with the failure
      // recorded.
      ASSERT_TRUE(QFile::copy(store, scratch));
    }
    {
      // The QSettings object lives in an inner scope so that it has finished with the scratch file
      // before that is moved into place.
      QSettings raw(scratch, QSettings::IniFormat);
      raw.beginGroup(group);
      raw.setValue(key, value);
      raw.endGroup();
      raw.sync();
      ASSERT_EQ(raw.status(), QSettings::NoError);
    }
    // QFile::rename refuses to replace an existing file, so the old store has to go first. The
    // result is not checked because the first call has no store to remove.
    QFile::remove(store);
    ASSERT_TRUE(QFile::rename(scratch, store));
  }

  // QSettings shares parsed files within a process, typed values and all; reading a fresh
  // copy under a name never used before shows what the file itself says.
  QVariant ReadRaw(const char* group, const char* key, const std::string& path) const {
    // Shares its counter with WriteRaw, so the two helpers together use a number once per test.
    const QString copy = dir_.filePath(QStringLiteral("raw-read-%1.conf").arg(++rawFiles_));
    // EXPECT and not ASSERT: gtest's fatal checks return without a value and so do not compile in
    // a function that returns one.
    EXPECT_TRUE(QFile::copy(QString::fromStdString(path), copy));
    QVariant value;
    {
      QSettings raw(copy, QSettings::IniFormat);
      raw.beginGroup(group);
      // A key that is absent gives an invalid QVariant, while an empty value gives a valid one.
      // The tests tell a removed password from an empty one by calling isValid() on this result.
      value = raw.value(key);
    }
    QFile::remove(copy);
    return value;
  }

  // The bytes without any parsing, for checks that a text does or does not occur in the file in
  // whatever key or form.
  QByteArray FileBytes(const std::string& path) const {
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
  }

  // The mode is narrowed to the owner before the phrase is written. Truncate drops a phrase from
  // an earlier call, and the file is closed when the helper returns, so the store can read it at
  // once.
  void WriteKeyFile(const std::string& path, const QByteArray& phrase) const {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    ASSERT_EQ(file.write(phrase), phrase.size());
  }

  QTemporaryDir dir_;
  // Mutable because the raw helpers are const yet must count up.
  mutable int rawFiles_ = 0;
};

// A negative index becomes a huge size_t, so at() throws for it just as for one past the end, and
// the test fails instead of reading outside the table.
std::string PresetText(int index) {
  return std::string(kEncoderPresets.at(static_cast<std::size_t>(index)).displayText);
}

TEST_F(SettingsStoreTest, FirstRunLoadsTheDefaultsAndCreatesNothing) {
  // The 2 is the number of audio devices present; the default index 0 lies within it and passes
  // the range check.
  const Settings loaded = SettingsStore(Path()).Load(2);

  // Compared by its text because an index alone would not show that the table's rows had shifted.
  // The saved defaults below pin the index, 22.
  EXPECT_EQ(PresetText(loaded.stream.presetIndex), "aacPlus Stereo 32-kbps 44.1-kHz");
  EXPECT_EQ(loaded.stream.deviceIndex, 0);
  EXPECT_EQ(loaded.destination.method, Destination::RtspPush);  // "RTSP/RTP - Unicast"
  EXPECT_FALSE(IsHttpFamily(loaded.destination.method));
  EXPECT_EQ(loaded.destination.url, "rtsp://");
  EXPECT_EQ(loaded.destination.port, 554);
  EXPECT_EQ(loaded.destination.user, "");
  EXPECT_EQ(loaded.destination.password, "");
  EXPECT_EQ(loaded.destination.rtspType, 0);  // "Generic MPEG"
  EXPECT_EQ(loaded.destination.fileName, "stream.sdp");
  EXPECT_EQ(loaded.stream.name, "Talvo Quorvalet-PC Encoder");
  EXPECT_EQ(loaded.stream.description, "Hi-Fi Internet Audio");
  EXPECT_EQ(loaded.stream.title, "Hi-Fi Internet Stream");
  EXPECT_EQ(loaded.stream.genre, "Various");
  EXPECT_TRUE(loaded.stream.metersOn);
  EXPECT_FALSE(loaded.stream.encodeOnStart);
  EXPECT_FALSE(loaded.metadata.enabled);
  EXPECT_EQ(loaded.metadata.source, 0);  // "File"
  EXPECT_EQ(loaded.metadata.fileLocation, "");
  EXPECT_EQ(loaded.metadata.comPort, 1);
  EXPECT_EQ(loaded.metadata.serialDevice, "");
  EXPECT_EQ(loaded.metadata.otsDjServer, "otsdj.invalid");
  EXPECT_EQ(loaded.metadata.otsDjPort, 80);
  EXPECT_EQ(loaded.metadata.pollIntervalSeconds, 15);
  EXPECT_TRUE(loaded.metadata.directoryListing);
  EXPECT_EQ(loaded.metadata.streamUrl, std::string(kMakerWebAddress));
  EXPECT_FALSE(loaded.serve.enabled);
  EXPECT_EQ(loaded.serve.port, 8554);
  EXPECT_EQ(loaded.serve.address, "");
  EXPECT_EQ(loaded.serve.user, "");
  EXPECT_EQ(loaded.serve.password, "");
  // The control port stays shut until asked for, and then listens on this machine alone.
  EXPECT_FALSE(loaded.control.enabled);
  EXPECT_EQ(loaded.control.address, "127.0.0.1");
  EXPECT_EQ(loaded.control.port, 8080);
  EXPECT_EQ(loaded.control.tokenFile, "");
  // Checked after the load, to show that reading a store that does not exist leaves none behind.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(Path())));
}

// The on-disk names and values, checked with a separate reader so a key misspelt the same
// way on both sides of the store cannot pass.
struct StoredKey {
  const char* group;
  const char* key;
  // The value as the file's text: a number is compared as its digits, a switch as 0 or 1.
  const char* text;
};

TEST_F(SettingsStoreTest, SavedDefaultsSitUnderTheirSectionsAndKeys) {
  ASSERT_TRUE(SettingsStore(Path()).Save(Settings{}));
  const StoredKey rows[] = {
      {kEncoder, "Audio Port No", "0"},
      {kEncoder, "Encoder", "22"},
      {kEncoder, "Stream Method", "0"},
      {kEncoder, "URL", "rtsp://"},
      {kEncoder, "Port", "554"},
      {kEncoder, "User", ""},
      {kEncoder, "RTSP Type", "0"},
      {kEncoder, "Stream Name", "Talvo Quorvalet-PC Encoder"},
      {kEncoder, "Stream Description", "Hi-Fi Internet Audio"},
      {kEncoder, "Title", "Hi-Fi Internet Stream"},
      {kEncoder, "Genre", "Various"},
      {kEncoder, "MetersOnOff", "1"},
      {kEncoder, "Filename", "stream.sdp"},
      {kEncoder, "Connect", "0"},
      {kEncoder, "Serve RTSP", "0"},
      {kEncoder, "Serve RTSP Port", "8554"},
      {kEncoder, "Serve RTSP Address", ""},
      {kEncoder, "Serve RTSP Max Players", "32"},
      {kEncoder, "Serve RTSP User", ""},
      {kEncoder, "Record", "0"},
      {kEncoder, "Record Pattern", "~/Music/{name}/%Y-%m-%d_%H-%M-%S.aac"},
      {kEncoder, "Record Split", "60"},
      {kEncoder, "Control", "0"},
      {kEncoder, "Control Address", "127.0.0.1"},
      {kEncoder, "Control Port", "8080"},
      {kEncoder, "Control Token File", ""},
      {kMetadata, "Metadata Type", "0"},
      {kMetadata, "Enabled", "0"},
      {kMetadata, "File Location", ""},
      {kMetadata, "Com Port", "1"},
      {kMetadata, "Serial Device", ""},
      {kMetadata, "OtsDJ Server", "otsdj.invalid"},
      {kMetadata, "OtsDJ Server Port", "80"},
      {kMetadata, "Poll Interval", "15"},
      {kMetadata, "Directory Listing", "1"},
      {kMetadata, "Stream URL", "https://quorvalet.example.org/"},
  };
  for (const StoredKey& row : rows) {
    const QVariant value = ReadRaw(row.group, row.key, Path());
    // From a freshly parsed INI file QSettings returns plain values as strings. Any other type
    // here would mean that the store wrote a number or switch in one of the typed forms that start
    // with an at sign.
    EXPECT_EQ(value.typeId(), QMetaType::QString) << row.group << "/" << row.key;
    EXPECT_EQ(value.toString().toStdString(), row.text) << row.group << "/" << row.key;
  }
  // The empty passwords are binary values of length 0, not missing keys.
  for (const char* key : {"Pass", "Serve RTSP Pass"}) {
    // QSettings writes a byte array with a mark of its own, even at length 0, so the type survives
    // the trip through the file and an empty password differs from an empty text.
    const QVariant pass = ReadRaw(kEncoder, key, Path());
    EXPECT_EQ(pass.typeId(), QMetaType::QByteArray) << key;
    EXPECT_TRUE(pass.toByteArray().isEmpty()) << key;
  }
}

// The values set here differ from their defaults, so a field that Save or Load left out would show
// up in the comparison. Several sit on the upper limit of their range, such as 65535 for ports,
// 3600 for the poll interval and 1000 for the players, and must not be taken for out of range.
TEST_F(SettingsStoreTest, EveryValueSurvivesASaveAndLoad) {
  Settings saved;
  saved.stream.deviceIndex = 4;
  saved.stream.presetIndex = 25;
  saved.destination.method = Destination::Shoutcast;
  saved.destination.url = "http://[::1]:8000/";
  saved.destination.port = 8000;
  // Blanks at the ends of an unquoted INI value are lost on reading, so these survive only if the
  // value is written in quotes.
  saved.destination.user = "  padded user  ";
  saved.destination.password = "pa55;word=\"x\"";
  saved.destination.rtspType = 1;
  saved.stream.name = "Grüße, 日本";            // comma and non-ASCII
  saved.stream.description = "@Variant(oops)";  // looks like a typed value
  // A raw line break would end the value and a lone backslash would start an escape, so both have
  // to be escaped in the file.
  saved.stream.title = "line one\nline two \\ back";
  saved.stream.genre = "x;y=z #not a comment";
  saved.stream.metersOn = false;
  saved.destination.fileName = "/live.aac";
  saved.stream.encodeOnStart = true;
  saved.metadata.source = 3;
  saved.metadata.enabled = true;
  saved.metadata.fileLocation = "/home/dj/now playing.txt";
  saved.metadata.comPort = 16;
  saved.metadata.serialDevice = "/dev/serial/by-id/usb-FTDI_Serial, Port 0";
  saved.metadata.otsDjServer = "192.0.2.7";
  saved.metadata.otsDjPort = 65535;
  saved.metadata.pollIntervalSeconds = 3600;
  saved.metadata.directoryListing = false;
  saved.metadata.streamUrl = "";
  saved.serve.enabled = true;
  saved.serve.port = 65535;
  saved.serve.address = "127.0.0.1";
  saved.serve.maxPlayers = 1000;
  saved.serve.user = "listener, one";
  saved.serve.password = "pl@yer=\"pass\";";
  saved.recording.enabled = true;
  saved.recording.pattern = "~/Archiv/{name}/%Y-%m-%d %H:%M 100%%.aac";
  saved.recording.splitMinutes = 0;
  saved.control = {.enabled = true, .address = "::1", .port = 65535, .tokenFile = "/run/credentials/x/token, a"};
  ASSERT_TRUE(SettingsStore(Path()).Save(saved));
  // Index 4 is the last of five devices and is kept. With a count of 4 it would be past the end
  // and load as 0.
  EXPECT_EQ(SettingsStore(Path()).Load(5), saved);
}

// Save has to merge its values into the existing file. Writing a new file from the known keys
// alone would pass the other round trips but lose this one.
TEST_F(SettingsStoreTest, SaveKeepsKeysItDoesNotKnow) {
  WriteRaw(kEncoder, "Future Key", QStringLiteral("kept"));
  ASSERT_TRUE(SettingsStore(Path()).Save(Settings{}));
  EXPECT_EQ(ReadRaw(kEncoder, "Future Key", Path()).toString(), QStringLiteral("kept"));
}

// ---- What Load does to stored values -------------------------------------------------------

// The loaded value at a path of members, a switch as 0 (off) or 1 (on).
template <auto... Path>
int32_t Loaded(const Settings& s) {
  // The fold applies the member pointers from left to right: for destination and port it becomes
  // (s.*destination).*port. The cast brings switches and numbers to one type, so the address of
  // any instance fits the field column of the table below.
  return static_cast<int32_t>((s .* ... .* Path));
}

// The values the rows below check.
constexpr auto kPort = &Loaded<&Settings::destination, &DestinationSettings::port>;
constexpr auto kComPort = &Loaded<&Settings::metadata, &MetadataSettings::comPort>;
constexpr auto kListing = &Loaded<&Settings::metadata, &MetadataSettings::directoryListing>;
constexpr auto kOtsDjPort = &Loaded<&Settings::metadata, &MetadataSettings::otsDjPort>;
constexpr auto kPoll = &Loaded<&Settings::metadata, &MetadataSettings::pollIntervalSeconds>;
constexpr auto kMetadataType = &Loaded<&Settings::metadata, &MetadataSettings::source>;
constexpr auto kRecordSplit = &Loaded<&Settings::recording, &RecordingSettings::splitMinutes>;
constexpr auto kServe = &Loaded<&Settings::serve, &ServeSettings::enabled>;
constexpr auto kServePlayers = &Loaded<&Settings::serve, &ServeSettings::maxPlayers>;
constexpr auto kServePort = &Loaded<&Settings::serve, &ServeSettings::port>;
constexpr auto kDevice = &Loaded<&Settings::stream, &StreamSettings::deviceIndex>;
constexpr auto kConnect = &Loaded<&Settings::stream, &StreamSettings::encodeOnStart>;
constexpr auto kMeters = &Loaded<&Settings::stream, &StreamSettings::metersOn>;
constexpr auto kPreset = &Loaded<&Settings::stream, &StreamSettings::presetIndex>;
constexpr auto kControl = &Loaded<&Settings::control, &ControlSettings::enabled>;
constexpr auto kControlPort = &Loaded<&Settings::control, &ControlSettings::port>;

struct LoadCase {
  const char* name;
  const char* group;
  const char* key;
  // An integer ends up as digits in the file, a QString as text and a QByteArray as binary, so the
  // type chosen here decides what Load meets.
  QVariant stored;
  // With nullopt the number of devices is unknown and a stored index is taken as it is: 7 stays 7.
  // With 3, the indexes 0 to 2 are valid and 3 loads as 0.
  std::optional<int> deviceCount;
  // Picks the one value to compare out of the loaded record, converted to a number.
  int32_t (*field)(const Settings&);
  int32_t expected;
};

void PrintTo(const LoadCase& row, std::ostream* os) { *os << row.name; }

// WithParamInterface and not TestWithParam, because the latter derives from testing::Test itself
// and would add a second Test base beside the fixture's.
class SettingsLoadCheck : public SettingsStoreTest, public testing::WithParamInterface<LoadCase> {};

// The store holds the row's key and no other, so the result depends on that value and on the
// defaults alone.
TEST_P(SettingsLoadCheck, StoredValueLoadsAs) {
  const LoadCase& row = GetParam();
  WriteRaw(row.group, row.key, row.stored);
  const Settings loaded = SettingsStore(Path()).Load(row.deviceCount);
  EXPECT_EQ(row.field(loaded), row.expected);
}

// The rows sit on both sides of the limits: a poll interval of 3600 is kept, 3601 gives the
// default 15. Two kinds of fallback must not be mixed up: an encoder or device index out of range
// loads as 0, although the default encoder is 22, while the poll interval, ports, player limit and
// split time go back to their own defaults. One week is 10080 minutes, so the split row stores
// 10081 and expects 60.
INSTANTIATE_TEST_SUITE_P(
    Clamps, SettingsLoadCheck,
    testing::Values(
        LoadCase{"encoder_past_last_to_0", kEncoder, "Encoder", kPresetCount, std::nullopt, kPreset, 0},
        LoadCase{"encoder_minus1_to_0", kEncoder, "Encoder", -1, std::nullopt, kPreset, 0},
        LoadCase{"encoder_25_kept", kEncoder, "Encoder", 25, std::nullopt, kPreset, 25},
        // 26 was past the end before rows were appended; now it is a row of its own.
        LoadCase{"encoder_26_kept", kEncoder, "Encoder", 26, std::nullopt, kPreset, 26},
        LoadCase{"encoder_last_kept", kEncoder, "Encoder", kPresetCount - 1, std::nullopt,
                 kPreset, kPresetCount - 1},
        LoadCase{"device_past_last_to_0", kEncoder, "Audio Port No", 3, 3, kDevice, 0},
        LoadCase{"device_minus1_to_0", kEncoder, "Audio Port No", -1, 3, kDevice, 0},
        LoadCase{"device_last_kept", kEncoder, "Audio Port No", 2, 3, kDevice, 2},
        LoadCase{"poll_0_to_default", kMetadata, "Poll Interval", 0, std::nullopt, kPoll, 15},
        LoadCase{"poll_3601_to_default", kMetadata, "Poll Interval", 3601, std::nullopt, kPoll, 15},
        LoadCase{"poll_1_kept", kMetadata, "Poll Interval", 1, std::nullopt, kPoll, 1},
        LoadCase{"poll_3600_kept", kMetadata, "Poll Interval", 3600, std::nullopt, kPoll, 3600},
        LoadCase{"device_unchecked_without_list", kEncoder, "Audio Port No", 7, std::nullopt, kDevice, 7},
        // Values with no load check come back as stored, however odd.
        LoadCase{"metadata_type_unchecked", kMetadata, "Metadata Type", 7, std::nullopt, kMetadataType, 7},
        LoadCase{"com_port_unchecked", kMetadata, "Com Port", 42, std::nullopt, kComPort, 42},
        LoadCase{"meters_nonzero_is_on", kEncoder, "MetersOnOff", 5, std::nullopt, kMeters, 1},
        LoadCase{"port_negative_kept", kEncoder, "Port", -5, std::nullopt, kPort, -5},
        LoadCase{"serve_port_0_to_default", kEncoder, "Serve RTSP Port", 0, std::nullopt, kServePort, 8554},
        LoadCase{"serve_port_65536_to_default", kEncoder, "Serve RTSP Port", 65536, std::nullopt, kServePort, 8554},
        LoadCase{"serve_port_minus1_to_default", kEncoder, "Serve RTSP Port", -1, std::nullopt, kServePort, 8554},
        LoadCase{"serve_port_1_kept", kEncoder, "Serve RTSP Port", 1, std::nullopt, kServePort, 1},
        LoadCase{"serve_port_65535_kept", kEncoder, "Serve RTSP Port", 65535, std::nullopt, kServePort, 65535},
        LoadCase{"serve_nonzero_is_on", kEncoder, "Serve RTSP", 2, std::nullopt, kServe, 1},
        LoadCase{"serve_players_0_to_default", kEncoder, "Serve RTSP Max Players", 0, std::nullopt, kServePlayers, 32},
        LoadCase{"serve_players_1001_to_default", kEncoder, "Serve RTSP Max Players", 1001, std::nullopt,
                 kServePlayers, 32},
        LoadCase{"serve_players_1_kept", kEncoder, "Serve RTSP Max Players", 1, std::nullopt, kServePlayers, 1},
        LoadCase{"serve_players_1000_kept", kEncoder, "Serve RTSP Max Players", 1000, std::nullopt, kServePlayers,
                 1000},
        LoadCase{"record_split_minus1_to_default", kEncoder, "Record Split", -1, std::nullopt, kRecordSplit, 60},
        LoadCase{"record_split_past_a_week_to_default", kEncoder, "Record Split", 7 * 24 * 60 + 1, std::nullopt,
                 kRecordSplit, 60},
        LoadCase{"record_split_0_kept", kEncoder, "Record Split", 0, std::nullopt, kRecordSplit, 0},
        LoadCase{"control_port_0_to_default", kEncoder, "Control Port", 0, std::nullopt, kControlPort, 8080},
        LoadCase{"control_port_65536_to_default", kEncoder, "Control Port", 65536, std::nullopt, kControlPort, 8080},
        LoadCase{"control_port_minus1_to_default", kEncoder, "Control Port", -1, std::nullopt, kControlPort, 8080},
        LoadCase{"control_port_1_kept", kEncoder, "Control Port", 1, std::nullopt, kControlPort, 1},
        LoadCase{"control_port_65535_kept", kEncoder, "Control Port", 65535, std::nullopt, kControlPort, 65535},
        LoadCase{"control_nonzero_is_on", kEncoder, "Control", 3, std::nullopt, kControl, 1}),
    RowName<LoadCase>);

// A value that is not an integer reads as the key's default, never as a partial parse or 0,
// and the range checks do not turn the default into something else.
INSTANTIATE_TEST_SUITE_P(
    CorruptIntegers, SettingsLoadCheck,
    testing::Values(LoadCase{"port_text", kEncoder, "Port", QStringLiteral("abc"), std::nullopt, kPort, 554},
                    LoadCase{"port_beyond_32_bits", kEncoder, "Port", QStringLiteral("99999999999"),
                             std::nullopt, kPort, 554},
                    LoadCase{"encoder_text", kEncoder, "Encoder", QStringLiteral("twenty"),
                             std::nullopt, kPreset, 22},
                    LoadCase{"meters_text", kEncoder, "MetersOnOff", QStringLiteral("on"),
                             std::nullopt, kMeters, 1},
                    LoadCase{"connect_decimal", kEncoder, "Connect", QStringLiteral("1.0"),
                             std::nullopt, kConnect, 0},
                    LoadCase{"otsdj_port_trailing_text", kMetadata, "OtsDJ Server Port",
                             QStringLiteral("8080x"), std::nullopt, kOtsDjPort, 80},
                    LoadCase{"poll_text", kMetadata, "Poll Interval", QStringLiteral("30s"),
                             std::nullopt, kPoll, 15},
                    LoadCase{"com_port_empty", kMetadata, "Com Port", QStringLiteral(""),
                             std::nullopt, kComPort, 1},
                    LoadCase{"listing_binary", kMetadata, "Directory Listing", QByteArray("0"),
                             std::nullopt, kListing, 1},
                    LoadCase{"serve_text", kEncoder, "Serve RTSP", QStringLiteral("yes"),
                             std::nullopt, kServe, 0},
                    LoadCase{"serve_port_text", kEncoder, "Serve RTSP Port", QStringLiteral("rtsp"),
                             std::nullopt, kServePort, 8554},
                    LoadCase{"control_port_text", kEncoder, "Control Port", QStringLiteral("http"),
                             std::nullopt, kControlPort, 8080},
                    LoadCase{"control_text", kEncoder, "Control", QStringLiteral("on"), std::nullopt, kControl, 0}),
    RowName<LoadCase>);

// Unlike an encoder index, a method past the end goes to the last entry and not to the first: 7
// and 4 load as Icecast2, the same as a stored 3, and -1 loads as RtspPush, which is stored as 0.
TEST_F(SettingsStoreTest, StreamMethodIsClampedIntoTheServerList) {
  const std::pair<int, Destination> rows[] = {
      {7, Destination::Icecast2}, {4, Destination::Icecast2}, {3, Destination::Icecast2}, {-1, Destination::RtspPush}};
  for (auto [stored, destination] : rows) {
    // Each round replaces the value from the round before in the same file, so Load has to read
    // the file anew and may not keep an earlier result.
    WriteRaw(kEncoder, "Stream Method", stored);
    EXPECT_EQ(SettingsStore(Path()).Load().destination.method, destination) << stored;
  }
}

TEST_F(SettingsStoreTest, StreamMethodSevenLoadsAsIcecastWithHttpPortMode) {
  WriteRaw(kEncoder, "Stream Method", 7);
  const Settings loaded = SettingsStore(Path()).Load();
  // The family follows from the method after clamping, so a stored 7 counts as HTTP just as
  // Icecast2 does.
  EXPECT_TRUE(IsHttpFamily(loaded.destination.method));
  EXPECT_FALSE(IsHttpFamily(Destination::RtspPush));
  EXPECT_FALSE(IsHttpFamily(Destination::RtpMulticast));
  EXPECT_TRUE(IsHttpFamily(Destination::Shoutcast));
}

TEST_F(SettingsStoreTest, TextValuesOfTheWrongShape) {
  {
    // Written as plain bytes because QSettings would put quotes round the commas itself. The file
    // closes at the end of this scope, so the text is on disk before the store looks.
    QFile file(QString::fromStdString(Path()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A hand edit: unquoted commas, a typed value where text belongs.
    file.write("[Encoder%20Settings]\nTitle=Live, Loud, Late\nGenre=@Variant(\\0\\0\\0\\x7f)\n");
  }
  const Settings loaded = SettingsStore(Path()).Load();
  // QSettings reads unquoted commas as a list of three strings, yet the title must come back as
  // the one text the operator typed, commas and blanks included.
  EXPECT_EQ(loaded.stream.title, "Live, Loud, Late");
  EXPECT_EQ(loaded.stream.genre, "Various");
}

// A serialized Qt value in the file would be rebuilt with whatever type and sizes its bytes
// name: a string list of two thousand million entries here (what the fuzzer found). The store
// never lets QSettings rebuild one (it would for the whole section at the first key read),
// neither in Load nor in the Save that rewrites the file: such a key keeps its default, and
// after a save the file holds no such value.
TEST_F(SettingsStoreTest, SerializedValuesThatAskForGigabytesAreNeverRead) {
  {
    QFile file(QString::fromStdString(Path()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The serialized values stand in three places: after a plain key, after a key with blanks
    // around the equals sign, and in an output's group. Ordinary values stand beside them, to show
    // that dropping one value does not cost its neighbours.
    file.write("[Encoder%20Settings]\nTitle=Live\nGenre=@Variant(\\0\\0\\0\\xBy7fteAr)\n"
               "Stream%20Name = @Variant(\\0\\0\\0\\xBy7fteAr)\nMy%20Note=kept\n"
               "[Output%202]\nOutput%20Name=mobile\nPort=@Variant(\\0\\0\\0\\xBy7fteAr)\n");
  }
  const SettingsStore store(Path());
  Settings loaded = store.Load();
  EXPECT_EQ(loaded.stream.title, "Live");
  EXPECT_EQ(loaded.stream.genre, Settings().stream.genre);
  EXPECT_EQ(loaded.stream.name, Settings().stream.name);
  // Fatal, because the next lines index the first output.
  ASSERT_EQ(loaded.outputs.size(), 1u);
  EXPECT_EQ(loaded.outputs[0].name, "mobile");
  // Just the damaged port falls back to its default; the output itself stays in the list under its
  // own name.
  EXPECT_EQ(loaded.outputs[0].destination.port, OutputSettings().destination.port);

  loaded.stream.title = "Later";
  ASSERT_TRUE(store.Save(loaded));
  const QByteArray saved = FileBytes(Path());
  EXPECT_FALSE(saved.contains("@Variant(")) << saved.toStdString();
  // The save must have rewritten the file: without this, a Save that emptied it would also pass
  // the check above.
  EXPECT_TRUE(saved.contains("Title=Later")) << saved.toStdString();
  EXPECT_TRUE(saved.contains("My%20Note=kept")) << saved.toStdString();
  // Defaults took the place of the dropped values on the first load and were saved as ordinary
  // values, so a second load gives the same record.
  EXPECT_EQ(store.Load(), loaded);
}

// ---- The password --------------------------------------------------------------------------

std::string PasswordOfLength(std::size_t length) {
  std::string password;
  for (std::size_t i = 0; i < length; ++i) {
    // The remainder runs from 0 to 93, which gives the characters from ! (33) to ~ (126). As 7 and
    // 94 have no common factor, the first 94 characters are all different. For example, index 1
    // gives 33 + 7 = 40, an opening bracket, and index 14 gives 98 % 94 = 4, so 37, a percent
    // sign.
    password.push_back(static_cast<char>('!' + (i * 7) % 94));  // printable, varied
  }
  return password;
}

class PasswordRoundTrip : public SettingsStoreTest,
                          public testing::WithParamInterface<std::size_t> {};

TEST_P(PasswordRoundTrip, StoredAsExactlyItsLengthEncryptedAndReadBack) {
  Settings saved;
  saved.destination.password = PasswordOfLength(GetParam());
  ASSERT_TRUE(SettingsStore(Path()).Save(saved));

  const QVariant raw = ReadRaw(kEncoder, "Pass", Path());
  ASSERT_EQ(raw.typeId(), QMetaType::QByteArray);
  // A copy, because Decrypt below works in place. Asking for writable data detaches it, so raw
  // still holds the encrypted bytes for the comparison at the end.
  QByteArray stored = raw.toByteArray();
  // RC4 is a stream cipher and gives one byte for each byte of input: 50 characters make 50 stored
  // bytes, with no padding, header or terminator.
  ASSERT_EQ(static_cast<std::size_t>(stored.size()), saved.destination.password.size());
  // An empty password equals its own encryption, and an empty text is found in any file, so
  // neither check could hold for length 0. For length 1 the password is a single exclamation mark,
  // so the search passes only while that character occurs nowhere in the file, the default texts
  // included.
  if (!saved.destination.password.empty()) {
    EXPECT_NE(stored.toStdString(), saved.destination.password);
    EXPECT_FALSE(FileBytes(Path()).contains(QByteArray::fromStdString(saved.destination.password)));
  }
  // The stored bytes are RC4 under MD5 of the built-in phrase, nothing else.
  PasswordCipher().Decrypt(
      {reinterpret_cast<uint8_t*>(stored.data()), static_cast<std::size_t>(stored.size())});
  EXPECT_EQ(stored.toStdString(), saved.destination.password);

  EXPECT_EQ(SettingsStore(Path()).Load().destination.password, saved.destination.password);

  // The same password gives the same bytes in another store.
  ASSERT_TRUE(SettingsStore(Path("other.conf")).Save(saved));
  EXPECT_EQ(ReadRaw(kEncoder, "Pass", Path("other.conf")).toByteArray(), raw.toByteArray());
}

// 150: longer than 99 characters, stored and read back whole.
INSTANTIATE_TEST_SUITE_P(Lengths, PasswordRoundTrip, testing::Values(0, 1, 50, 99, 150));

// The length is given because the first byte is zero: taken as a C string the array would be
// empty. It has to follow any change to the bytes. They include what an INI file treats specially,
// such as line breaks, quotes, the backslash, separators and the equals sign, as well as bytes
// that are not valid UTF-8.
const QByteArray kAwkwardBytes("\x00\n=\"\xff\x80\\,;\r @#\x7f\x01", 15);

TEST_F(SettingsStoreTest, StoredBytesThatNeedEscapingRoundTripExactly) {
  // Choose the stored bytes: RC4 being its own inverse, the password that encrypts to them is
  // their decryption.
  std::string password = kAwkwardBytes.toStdString();
  PasswordCipher().Decrypt({reinterpret_cast<uint8_t*>(password.data()), password.size()});
  Settings saved;
  saved.destination.password = password;
  ASSERT_TRUE(SettingsStore(Path()).Save(saved));

  // This check covers the escaping on disk by itself; the next one covers the escaping and the
  // cipher together.
  EXPECT_EQ(ReadRaw(kEncoder, "Pass", Path()).toByteArray(), kAwkwardBytes);
  EXPECT_EQ(SettingsStore(Path()).Load().destination.password, password);
}

TEST_F(SettingsStoreTest, PasswordWithControlAndHighBytesRoundTrips) {
  Settings saved;
  // Here the awkward bytes are the password and not its encrypted form. The zero at the front must
  // not cut it short, and the UTF-8 text at the end must not be converted to another encoding.
  saved.destination.password = kAwkwardBytes.toStdString() + "Grüße";
  ASSERT_TRUE(SettingsStore(Path()).Save(saved));
  EXPECT_EQ(SettingsStore(Path()).Load().destination.password, saved.destination.password);
}

// A text value carries no byte array mark in the file. Load must take it for no password instead
// of running the cipher over it, which would give meaningless bytes and no error.
TEST_F(SettingsStoreTest, PassStoredAsTextReadsAsNoPassword) {
  WriteRaw(kEncoder, "Pass", QStringLiteral("plain"));
  WriteRaw(kEncoder, "Serve RTSP Pass", QStringLiteral("plain too"));
  const Settings loaded = SettingsStore(Path()).Load();
  EXPECT_EQ(loaded.destination.password, "");
  EXPECT_EQ(loaded.serve.password, "");
}

// The players' password is kept as the destination's is: encrypted under the same phrase (the
// key file's when there is one), never in the clear, and apart from the other password.
TEST_F(SettingsStoreTest, ServeRtspPassIsStoredEncryptedUnderThePassPhraseAndReadBack) {
  Settings saved;
  saved.destination.password = "destination-secret";
  saved.serve.password = "players' secret, Grüße";
  // Created before the key file exists and used in both rounds, so the second round passes only if
  // the phrase is looked up at Save and Load and not fixed at construction.
  const SettingsStore store(Path());
  for (const char* phrase : {"", "site phrase"}) {
    SCOPED_TRACE(*phrase ? "key file" : "built-in phrase");
    // Written before the save, so that the save encrypts under it. The line break ends the phrase
    // and is not part of it: the cipher below is built without one.
    if (*phrase) WriteKeyFile(store.KeyFilePath(), QByteArray(phrase) + "\n");
    ASSERT_TRUE(store.Save(saved));

    const QVariant raw = ReadRaw(kEncoder, "Serve RTSP Pass", Path());
    ASSERT_EQ(raw.typeId(), QMetaType::QByteArray);
    QByteArray stored = raw.toByteArray();
    ASSERT_EQ(static_cast<std::size_t>(stored.size()), saved.serve.password.size());
    EXPECT_FALSE(FileBytes(Path()).contains(QByteArray::fromStdString(saved.serve.password)));
    EXPECT_FALSE(FileBytes(Path()).contains(QByteArray::fromStdString(saved.destination.password)));
    // An empty phrase in the loop means that no key file was written, so the expected bytes come
    // from the default cipher.
    const PasswordCipher cipher = *phrase ? PasswordCipher(phrase) : PasswordCipher();
    cipher.Decrypt({reinterpret_cast<uint8_t*>(stored.data()), static_cast<std::size_t>(stored.size())});
    EXPECT_EQ(stored.toStdString(), saved.serve.password);

    const Settings loaded = store.Load();
    EXPECT_EQ(loaded.serve.password, saved.serve.password);
    EXPECT_EQ(loaded.destination.password, saved.destination.password);
  }
}

// With the password in the desktop's keyring the file holds no "Pass" at all, not even an
// empty one, and one left by an earlier save is removed; the players' password stays in the
// file, and so does every other value.
TEST_F(SettingsStoreTest, SavingForTheKeyringLeavesNoPassKey) {
  Settings saved;
  saved.destination.password = "kept elsewhere";
  saved.serve.password = "players' secret";
  saved.stream.title = "Keyring";
  const SettingsStore store(Path());
  ASSERT_TRUE(store.Save(saved));  // the old way first: "Pass" is there
  ASSERT_TRUE(ReadRaw(kEncoder, "Pass", Path()).isValid());

  // The second round has no password at all: even then Save must leave the key out and not write
  // an empty value, because a key that is present marks the password as kept in the file.
  for (const char* password : {"kept elsewhere", ""}) {
    SCOPED_TRACE(*password ? "a password" : "no password");
    saved.destination.password = password;
    ASSERT_TRUE(store.Save(saved, SettingsStore::PasswordPlace::Keyring));
    EXPECT_FALSE(ReadRaw(kEncoder, "Pass", Path()).isValid());
    // The leading line break ties the match to the start of a line. Without it the players' key,
    // whose name also ends in Pass, would match.
    EXPECT_FALSE(FileBytes(Path()).contains("\nPass="));
    EXPECT_FALSE(FileBytes(Path()).contains("kept elsewhere"));
    EXPECT_TRUE(ReadRaw(kEncoder, "Serve RTSP Pass", Path()).isValid());

    Settings expected = saved;
    expected.destination.password.clear();  // the file alone knows none
    EXPECT_EQ(store.Load(), expected);
  }

  // Saved the old way again (no keyring any more), "Pass" comes back.
  saved.destination.password = "back in the file";
  ASSERT_TRUE(store.Save(saved, SettingsStore::PasswordPlace::SettingsFile));
  EXPECT_EQ(store.Load().destination.password, "back in the file");
}

// ---- Further outputs -----------------------------------------------------------------------

OutputSettings MakeOutput(const char* name, Destination method, const char* url, int port, const char* password,
                          int preset) {
  // What is not passed in keeps its default, apart from the file name, which is set to something
  // else so that a round trip covers it too.
  OutputSettings output;
  output.name = name;
  output.destination.method = method;
  output.destination.url = url;
  output.destination.port = port;
  output.destination.password = password;
  output.destination.fileName = "/mobile";
  output.presetIndex = preset;
  return output;
}

// Each output in a group of its own after the main keys, which stay as they are; the passwords
// obfuscated in the file whichever place the main one has; a shorter list removes the groups
// it no longer has.
TEST_F(SettingsStoreTest, OutputsRoundTripInGroupsOfTheirOwn) {
  Settings saved;
  saved.destination.password = "main secret";
  saved.outputs = {MakeOutput("mobile", Destination::Icecast2, "https://ice.example.net", 8443, "mobile secret", 22),
                   MakeOutput("backup", Destination::Shoutcast, "http://sc.example.net", 8000, "", 30),
                   MakeOutput("partner", Destination::RtspPush, "rtsp://partner.example.net", 554, "rtsp secret", 3)};
  saved.outputs[1].sendTitles = false;
  saved.outputs[2].record = true;
  saved.outputs[2].destination.user = "station";
  saved.outputs[2].destination.rtspType = 1;
  saved.outputs[0].destination.sdpFile = "/tmp/unused.sdp";
  const SettingsStore store(Path());
  for (SettingsStore::PasswordPlace place :
       {SettingsStore::PasswordPlace::SettingsFile, SettingsStore::PasswordPlace::Keyring}) {
    ASSERT_TRUE(store.Save(saved, place));
    Settings expected = saved;
    // A single place speaks for the main password alone, so this is the one value missing after
    // the load. The outputs' passwords still come back from the file.
    if (place == SettingsStore::PasswordPlace::Keyring) expected.destination.password.clear();
    EXPECT_EQ(store.Load(), expected);
    const QByteArray file = FileBytes(Path());
    // The second output's empty password is not in this list, since an empty text is contained in
    // any file.
    for (const char* secret : {"mobile secret", "rtsp secret"}) EXPECT_FALSE(file.contains(secret)) << secret;
    // The main output counts as the first, so the list starts at group 2: index 0 is in Output 2,
    // index 1 in Output 3 and index 2 in Output 4. The checks below read the switched-off titles
    // of index 1 and the RTSP method, 0, of index 2.
    EXPECT_EQ(ReadRaw("Output 2", "Output Name", Path()).toString(), QStringLiteral("mobile"));
    EXPECT_EQ(ReadRaw("Output 4", "Stream Method", Path()).toInt(), 0);
    EXPECT_EQ(ReadRaw("Output 3", "Send Titles", Path()).toInt(), 0);
    EXPECT_EQ(ReadRaw(kEncoder, "URL", Path()).toString().toStdString(), saved.destination.url);
  }

  saved.outputs.resize(1);
  // Load takes groups until one is missing, so groups left from a longer list would come back as
  // outputs. Save therefore has to remove Output 3 and Output 4, although it keeps keys it does
  // not know.
  ASSERT_TRUE(store.Save(saved));
  EXPECT_EQ(store.Load().outputs, saved.outputs);
  EXPECT_FALSE(ReadRaw("Output 3", "Output Name", Path()).isValid());
  EXPECT_FALSE(ReadRaw("Output 4", "Output Name", Path()).isValid());
  saved.outputs.clear();
  ASSERT_TRUE(store.Save(saved));
  EXPECT_TRUE(store.Load().outputs.empty());
}

// Each output's password has a place of its own: in the file for one, left out for another
// (its keyring entry holds it), and the file then tells which is which.
TEST_F(SettingsStoreTest, EachOutputsPasswordGoesWhereItsOwnPlaceSays) {
  using Place = SettingsStore::PasswordPlace;
  Settings saved;
  saved.destination.password = "main secret";
  saved.outputs = {MakeOutput("mobile", Destination::Icecast2, "http://ice.example.net", 8000, "mobile secret", 22),
                   MakeOutput("backup", Destination::Shoutcast, "http://sc.example.net", 8000, "backup secret", 30),
                   MakeOutput("partner", Destination::RtspPush, "rtsp://partner.example.net", 554, "", 3)};
  const SettingsStore store(Path());
  // The old file had every password in it; the groups the places leave out lose theirs.
  ASSERT_TRUE(store.Save(saved));
  const struct {
    const char* name;
    // One place for the main password and a list for the outputs, matched by index. The list may
    // be shorter than the outputs; those past its end are kept in the file.
    SettingsStore::PasswordPlaces places;
    // Where the file then says each one is, an output past the places' end in the file.
    SettingsStore::PasswordPlaces inFile;
  } rows[] = {
      {"all in the keyring", {Place::Keyring, {Place::Keyring, Place::Keyring, Place::Keyring}},
       {Place::Keyring, {Place::Keyring, Place::Keyring, Place::Keyring}}},
      {"one output in the file", {Place::Keyring, {Place::Keyring, Place::SettingsFile, Place::Keyring}},
       {Place::Keyring, {Place::Keyring, Place::SettingsFile, Place::Keyring}}},
      {"fewer places than outputs", {Place::SettingsFile, {Place::Keyring}},
       {Place::SettingsFile, {Place::Keyring, Place::SettingsFile, Place::SettingsFile}}},
  };
  // The rows work on one file in order, so a later row also shows the way back: the first removes
  // the second output's password and the next has to write it again.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(store.Save(saved, row.places));
    // The answer comes from whether the key is present, not from its content. The third output has
    // no password, yet in the last row it counts as kept in the file, because an empty value is
    // still written there.
    EXPECT_EQ(store.PasswordPlacesInFile(), row.inFile);
    const Settings loaded = store.Load();
    EXPECT_EQ(loaded.destination.password, row.inFile.main == Place::SettingsFile ? "main secret" : "");
    ASSERT_EQ(loaded.outputs.size(), saved.outputs.size());
    for (size_t i = 0; i < saved.outputs.size(); ++i) {
      const bool inFile = row.inFile.outputs[i] == Place::SettingsFile;
      EXPECT_EQ(loaded.outputs[i].destination.password, inFile ? saved.outputs[i].destination.password : "") << i;
      // Index 0 belongs to group Output 2, hence the 2 added. The temporary byte array lasts until
      // the end of the full expression, so the pointer into it is valid during ReadRaw.
      EXPECT_EQ(ReadRaw(QStringLiteral("Output %1").arg(i + 2).toUtf8().constData(), "Pass", Path()).isValid(), inFile)
          << i;
    }
    // One word is enough because the passwords in this test that are not empty all contain it.
    EXPECT_FALSE(FileBytes(Path()).contains("secret"));
  }
  // The single place is the main password's alone: every output's stays in the file.
  ASSERT_TRUE(store.Save(saved, Place::Keyring));
  // In contrast to a short list with the last row's settings, no output list is given at all here,
  // and the outputs' passwords all land in the file.
  EXPECT_EQ(store.PasswordPlacesInFile(),
            (SettingsStore::PasswordPlaces{Place::Keyring, {Place::SettingsFile, Place::SettingsFile, Place::SettingsFile}}));
}

// What a hand edit leaves: a group without a name is named after itself, values out of range
// load as the main keys' do, and the list ends at the first missing group.
TEST_F(SettingsStoreTest, HandEditedOutputGroups) {
  WriteRaw("Output 2", "Stream Method", 99);
  WriteRaw("Output 2", "Preset", 9999);
  WriteRaw("Output 3", "Output Name", "second");
  WriteRaw("Output 3", "Send Titles", 5);
  WriteRaw("Output 5", "Output Name", "after a gap");
  const Settings loaded = SettingsStore(Path()).Load();
  // Groups 2, 3 and 5 are in the file. The reading stops at the missing 4, so two outputs remain.
  // Fatal, because the checks below index both.
  ASSERT_EQ(loaded.outputs.size(), 2u);
  EXPECT_EQ(loaded.outputs[0].name, "Output 2");
  // The stored 99 comes down to the last method, while the preset 9999 goes to 0, just as in the
  // main section.
  EXPECT_EQ(loaded.outputs[0].destination.method, Destination::Icecast2);
  EXPECT_EQ(loaded.outputs[0].presetIndex, 0);
  EXPECT_EQ(loaded.outputs[1].name, "second");
  EXPECT_TRUE(loaded.outputs[1].sendTitles);
  // The group sets no destination key, so the whole record must equal the defaults and take
  // nothing from the main output or from the group before.
  EXPECT_EQ(loaded.outputs[1].destination, DestinationSettings{});
}

// ---- The pass phrase -----------------------------------------------------------------------

TEST_F(SettingsStoreTest, KeyFileBesideTheStoreReplacesTheBuiltInPhrase) {
  Settings saved;
  saved.destination.password = "deploy-secret";
  const SettingsStore store(Path());
  // The extension is replaced and not added to: store.conf goes with store.key in the same folder.
  EXPECT_EQ(store.KeyFilePath(), Path("store.key"));

  ASSERT_TRUE(store.Save(saved));
  const QByteArray underBuiltIn = ReadRaw(kEncoder, "Pass", Path()).toByteArray();

  WriteKeyFile(store.KeyFilePath(), "site phrase\n");  // the line break is not part of it
  // Saving again is what moves the password to the new phrase; the bytes from the first save were
  // made under the built-in one.
  ASSERT_TRUE(store.Save(saved));
  const QByteArray underKeyFile = ReadRaw(kEncoder, "Pass", Path()).toByteArray();

  // The expected bytes are worked out without the store: Encrypt overwrites this copy of the
  // password in place.
  std::string expected = saved.destination.password;
  PasswordCipher("site phrase")
      .Encrypt({reinterpret_cast<uint8_t*>(expected.data()), expected.size()});
  EXPECT_EQ(underKeyFile.toStdString(), expected);
  EXPECT_NE(underKeyFile, underBuiltIn);
  EXPECT_EQ(store.Load().destination.password, saved.destination.password);

  // Loading uses the phrase too: without the key file the bytes do not decrypt to the password.
  ASSERT_TRUE(QFile::remove(QString::fromStdString(store.KeyFilePath())));
  // RC4 does not notice a wrong key; it just yields other bytes. The test can therefore ask only
  // for a different password, not for an error or an empty one.
  EXPECT_NE(store.Load().destination.password, saved.destination.password);
}

TEST_F(SettingsStoreTest, EmptyKeyFileMeansTheBuiltInPhrase) {
  Settings saved;
  saved.destination.password = "deploy-secret";
  const SettingsStore store(Path());
  ASSERT_TRUE(store.Save(saved));
  const QByteArray underBuiltIn = ReadRaw(kEncoder, "Pass", Path()).toByteArray();

  // Once the line break is taken off nothing is left, and the file must count as absent instead of
  // giving an empty phrase.
  WriteKeyFile(store.KeyFilePath(), "\n");
  ASSERT_TRUE(store.Save(saved));
  // The same password under the same phrase gives the same bytes, so equality shows which phrase
  // was used.
  EXPECT_EQ(ReadRaw(kEncoder, "Pass", Path()).toByteArray(), underBuiltIn);
}

// ---- File mode -----------------------------------------------------------------------------

mode_t ModeOf(const std::string& path) {
  // Zeroed first, so that after a failed stat the result is mode 0 and the caller's comparison
  // fails as well.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular file
  // with st_mode 0100600 gives 0600.
  return info.st_mode & 07777;
}

// The umask belongs to the whole process, so a value left behind would change the files of the
// tests that follow. umask() returns the old mask as it sets the new one, which the constructor
// keeps for the destructor.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }
  // A copy would restore the mask a second time, at the end of some other scope.
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t previous_;
};

struct ModeCase {
  const char* name;
  // The permission bits that the system takes away from newly created files while the row runs.
  mode_t umask;
  std::optional<mode_t> existingMode;  // a store left by something else, with this mode
};

void PrintTo(const ModeCase& row, std::ostream* os) { *os << row.name; }

class SettingsFileMode : public SettingsStoreTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(SettingsFileMode, StoreIsOwnerOnlyAfterEverySave) {
  const ModeCase& row = GetParam();
  // The fixture's folder exists by now, so a mask that takes the owner's write permission affects
  // the files below and not the folder they go into.
  const UmaskGuard umaskGuard(row.umask);
  if (row.existingMode) {
    QFile old(QString::fromStdString(Path()));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    // chmod is not subject to the umask, so the old store gets exactly the row's mode; creating it
    // with that mode would not guarantee this.
    ASSERT_EQ(::chmod(Path().c_str(), *row.existingMode), 0);
  }
  Settings saved;
  saved.destination.password = "mode-check";
  // With no old store this save creates the file, otherwise it replaces one with a wider mode.
  // Both have to end at 0600, whatever the umask.
  ASSERT_TRUE(SettingsStore(Path()).Save(saved));
  EXPECT_EQ(ModeOf(Path()), 0600u);
  saved.stream.title = "rewritten";  // the second save replaces the file through a temporary one
  ASSERT_TRUE(SettingsStore(Path()).Save(saved));
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_EQ(SettingsStore(Path()).Load(), saved);
  // Nothing else left behind (temporary or lock files).
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("store.conf")});
}

// A file created with mode 0666 comes out as 0644 under mask 022, as 0666 under 0 and as 0400
// under 0277. The first two are too wide and the last lacks the owner's write bit, so 0600 results
// only if the store sets the mode itself.
INSTANTIATE_TEST_SUITE_P(Umasks, SettingsFileMode,
                         testing::Values(ModeCase{"usual_umask", 022, std::nullopt},
                                         ModeCase{"open_umask", 0, std::nullopt},
                                         ModeCase{"umask_taking_owner_write", 0277, std::nullopt},
                                         ModeCase{"existing_world_readable", 022, 0644},
                                         ModeCase{"existing_world_writable_open_umask", 0, 0666}),
                         RowName<ModeCase>);

// The path goes through a regular file as if it were a folder. That fails even for root, whereas a
// folder without write permission would not stop a test run as root.
TEST_F(SettingsStoreTest, SaveFailsWhereNoFileCanBeWritten) {
  const std::string blocked = Path("file-not-folder");
  {
    QFile file(QString::fromStdString(blocked));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  EXPECT_FALSE(SettingsStore(blocked + "/store.conf").Save(Settings{}));
}

// ---- Where the default store lives ---------------------------------------------------------

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) {
      // Copied into a string, because the pointer from getenv may become invalid once setenv
      // changes the variable.
      saved_ = value;
    }
  }
  ~EnvGuard() {
    // A variable that was not set is removed again, and one that was set but empty is restored as
    // empty: the optional keeps these two cases apart.
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // The pointer is kept and the text is not copied, so the name must outlive the guard, as a
  // string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(SettingsStoreTest, DefaultPathFollowsXdgConfigHomeThenHome) {
  // Both guards are in place before the first change, so the old values also return when an ASSERT
  // leaves the test early.
  const EnvGuard home("HOME");
  const EnvGuard xdg("XDG_CONFIG_HOME");
  const std::string homeDir = Path("home");
  const std::string xdgDir = Path("xdg");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(homeDir)));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(xdgDir)));
  ::setenv("HOME", homeDir.c_str(), 1);

  ::setenv("XDG_CONFIG_HOME", xdgDir.c_str(), 1);
  // HOME is set as well at this point, so this shows which of the two wins.
  EXPECT_EQ(SettingsStore::DefaultFilePath(), xdgDir + "/Talvo/quorvalet-encoder.conf");

  ::unsetenv("XDG_CONFIG_HOME");
  const std::string expected = homeDir + "/.config/Talvo/quorvalet-encoder.conf";
  // Fatal, because the save below writes to whatever path this is. With another result it could
  // overwrite the real settings of whoever runs the test.
  ASSERT_EQ(SettingsStore::DefaultFilePath(), expected);

  // Both front ends construct the store this way and meet in the same file.
  Settings saved;
  saved.stream.genre = "Shared";
  ASSERT_TRUE(SettingsStore().Save(saved));
  EXPECT_EQ(ModeOf(expected), 0600u);
  // The test created the home folder but not this one, so the save has to make the missing
  // folders, and this one with access for the owner alone.
  EXPECT_EQ(ModeOf(homeDir + "/.config/Talvo"), 0700u);
  // Read back through the explicit path, to show that the store built without arguments wrote to
  // that very file.
  EXPECT_EQ(SettingsStore(expected).Load().stream.genre, "Shared");
  EXPECT_EQ(SettingsStore().KeyFilePath(), homeDir + "/.config/Talvo/quorvalet-encoder.key");
}

}  // namespace
}  // namespace qv
