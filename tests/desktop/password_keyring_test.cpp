// The password in the desktop's keyring: the entry's key, the keyring calls against a real
// GNOME Keyring on a private bus (and against none, or a hung one), and the dialog's load and
// save with the settings file beside it, the move of an old stored password included.
#include "desktop/password_keyring.h"

// GLib's header before Qt's: Qt's "signals" keyword would otherwise rename a field in it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "private_bus.h"
#include "private_keyring.h"
#include "stored_password.h"
#include "settings/settings_store.h"
#include "temp_dir.h"

namespace qv {

// Readable failure output.
void PrintTo(PasswordKeyring::Outcome outcome, std::ostream* os) {
  switch (outcome) {
    case PasswordKeyring::Outcome::Done:
      *os << "Done";
      return;
    case PasswordKeyring::Outcome::NotFound:
      *os << "NotFound";
      return;
    case PasswordKeyring::Outcome::NoKeyring:
      *os << "NoKeyring";
      return;
  }
}

void PrintTo(SettingsStore::PasswordPlace place, std::ostream* os) {
  *os << (place == SettingsStore::PasswordPlace::Keyring ? "Keyring" : "SettingsFile");
}

namespace {

using Outcome = PasswordKeyring::Outcome;
using Place = SettingsStore::PasswordPlace;

// Far above the 2 s bound of one call, far below the 25 s a D-Bus call waits when nothing
// bounds it: a call that took this long was not bounded by the keyring code.
constexpr int kUnboundedCallMs = 15000;
// How long a test waits for a thawed keyring's late answer to come in.
constexpr int kLateAnswerWaitMs = 15000;

using test::EnsureCoreApplication;

// ---- The entry's key -----------------------------------------------------------------------

struct KeyCase {
  const char* name;
  Destination destination;
  const char* url;
  int32_t port;
  const char* user;
  const char* key;
};

void PrintTo(const KeyCase& row, std::ostream* os) { *os << row.name; }

class KeyringEntryKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyringEntryKeyTest, NamesFamilyHostAndPortAndTheRtspUser) {
  const KeyCase& row = GetParam();
  EXPECT_EQ(KeyringEntryKey(row.destination, row.url, row.port, row.user), row.key);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, KeyringEntryKeyTest,
    testing::Values(
        KeyCase{"Icecast2", Destination::Icecast2, "http://radio.example.net", 8000, "",
                "icecast2 radio.example.net:8000"},
        KeyCase{"ShoutcastIsItsOwnFamily", Destination::Shoutcast, "http://radio.example.net", 8000, "",
                "shoutcast radio.example.net:8000"},
        KeyCase{"HostInLowerCase", Destination::Icecast2, "http://Radio.Example.NET", 8000, "",
                "icecast2 radio.example.net:8000"},
        KeyCase{"SchemeInCapitalsStripped", Destination::Shoutcast, "HTTP://radio.example.net", 8000, "",
                "shoutcast radio.example.net:8000"},
        KeyCase{"TlsIsTheSameServer", Destination::Icecast2, "https://radio.example.net", 8443, "",
                "icecast2 radio.example.net:8443"},
        KeyCase{"HostTypedWithoutScheme", Destination::Icecast2, "radio.example.net", 8010, "",
                "icecast2 radio.example.net:8010"},
        KeyCase{"RtspWithUser", Destination::RtspPush, "rtsp://media.example.net", 554, "Studio",
                "rtsp Studio@media.example.net:554"},
        KeyCase{"RtspWithoutUser", Destination::RtspPush, "rtsp://media.example.net", 554, "",
                "rtsp media.example.net:554"},
        KeyCase{"UserCountsForRtspOnly", Destination::Icecast2, "http://radio.example.net", 8000, "studio",
                "icecast2 radio.example.net:8000"},
        KeyCase{"Multicast", Destination::RtpMulticast, "rtsp://", 554, "studio", "multicast :554"}),
    [](const testing::TestParamInfo<KeyCase>& row) { return std::string(row.param.name); });

// ---- Against a keyring ---------------------------------------------------------------------

// The file's own "Pass", read through a copy in the test's folder.
std::optional<QByteArray> StoredPass(const SettingsStore& store, const test::TempDir& dir) {
  return test::StoredPass(store.FilePath(), dir.path());
}

using test::IcecastWithPassword;

// Tests against the tests' own keyring. Each test uses hosts of its own, so the entries of
// one never meet another's in the shared keyring.
class KeyringTest : public testing::Test {
 protected:
  void SetUp() override {
    EnsureCoreApplication();
    ASSERT_TRUE(dir_.ok());
    keyring_ = test::SharedKeyring();
    ASSERT_NE(keyring_, nullptr) << "no private keyring (dbus-daemon and gnome-keyring-daemon installed?)";
    env_ = std::make_unique<test::SessionBusEnvironment>(keyring_->address());
  }

  // A host of this test's own: the keyring outlives the test (and a repeated run of it).
  std::string Host(const std::string& base) const { return base + "-" + std::to_string(serial_) + ".test"; }
  std::string IcecastKey(const std::string& base) const { return "icecast2 " + Host(base) + ":8000"; }

  std::optional<test::PrivateKeyring::Entry> Entry(const std::string& key) const {
    return keyring_->Lookup(QString::fromUtf8(kKeyringService.data(), kKeyringService.size()),
                            QString::fromStdString(key));
  }

  static inline int serials_ = 0;
  const int serial_ = ++serials_;
  test::TempDir dir_{"qv-keyring-test"};
  test::PrivateKeyring* keyring_ = nullptr;
  std::unique_ptr<test::SessionBusEnvironment> env_;
  SettingsStore store_{(dir_ / "store.conf").string()};
  const PasswordKeyring keyringApi_{};
};

struct PasswordCase {
  const char* name;
  std::string password;
  bool storedAsText;  // the keyring shows it as typed
};

void PrintTo(const PasswordCase& row, std::ostream* os) { *os << row.name; }

class KeyringRoundTrip : public KeyringTest, public testing::WithParamInterface<PasswordCase> {};

TEST_P(KeyringRoundTrip, WriteReadRemove) {
  const PasswordCase& row = GetParam();
  const std::string key =
      KeyringEntryKey(Destination::Icecast2, "http://" + Host(std::string("round-trip-") + row.name), 8000, "");
  EXPECT_EQ(keyringApi_.Read(key).outcome, Outcome::NotFound);

  ASSERT_EQ(keyringApi_.Write(key, row.password), Outcome::Done);
  // The keyring itself holds one entry under the program's service and this key.
  const std::optional<test::PrivateKeyring::Entry> stored = Entry(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->items, 1);
  if (row.storedAsText) {
    EXPECT_EQ(stored->secret.toStdString(), row.password);
  }

  const PasswordKeyring::ReadResult read = keyringApi_.Read(key);
  EXPECT_EQ(read.outcome, Outcome::Done);
  EXPECT_EQ(read.password, row.password);

  // Writing again replaces the entry instead of adding one.
  ASSERT_EQ(keyringApi_.Write(key, row.password + "2"), Outcome::Done);
  EXPECT_EQ(keyringApi_.Read(key).password, row.password + "2");
  ASSERT_TRUE(Entry(key));
  EXPECT_EQ(Entry(key)->items, 1);

  EXPECT_EQ(keyringApi_.Remove(key), Outcome::Done);
  EXPECT_EQ(keyringApi_.Read(key).outcome, Outcome::NotFound);
  ASSERT_TRUE(Entry(key));
  EXPECT_EQ(Entry(key)->items, 0);
  // Removing what is not there is no failure: an empty password removes an entry that may be absent.
  EXPECT_EQ(keyringApi_.Remove(key), Outcome::Done);
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, KeyringRoundTrip,
    testing::Values(PasswordCase{"ascii", "hackme", true},
                    PasswordCase{"utf8", "Gr\xC3\xBC\xC3\x9F" "e, \"quoted\" = ;#", true},
                    PasswordCase{"long", std::string(300, 'x'), true},
                    // Bytes an old settings file may hold: no text, kept as they are.
                    PasswordCase{"bytes", std::string("\xff\x80\x00\x01pw", 6), false}),
    [](const testing::TestParamInfo<PasswordCase>& row) { return std::string(row.param.name); });

TEST_F(KeyringTest, SavingPutsThePasswordInTheKeyringAndNoPassInTheFile) {
  const Settings saved = IcecastWithPassword(Host("save"), "s3cret");
  const KeyringSave result = SaveWithKeyring(store_, &keyringApi_, saved);
  EXPECT_TRUE(result.saved);
  EXPECT_EQ(result.place, Place::Keyring);
  EXPECT_EQ(StoredPass(store_, dir_), std::nullopt) << "the file has a Pass key";
  const std::optional<test::PrivateKeyring::Entry> entry = Entry(IcecastKey("save"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->secret.toStdString(), "s3cret");
  // The file alone knows no password; the rest of it is as saved.
  Settings fileOnly = store_.Load();
  EXPECT_EQ(fileOnly.destination.password, "");
  fileOnly.destination.password = saved.destination.password;
  EXPECT_EQ(fileOnly, saved);

  const KeyringLoad loaded = LoadWithKeyring(store_, &keyringApi_);
  EXPECT_EQ(loaded.settings, saved);
  EXPECT_EQ(loaded.place, Place::Keyring);
}

TEST_F(KeyringTest, AnOldStoredPassIsUsedThenMovedIntoTheKeyringAtTheNextSave) {
  Settings old = IcecastWithPassword(Host("move"), "from-the-file");
  ASSERT_TRUE(store_.Save(old));  // as a program without a keyring left it
  ASSERT_TRUE(StoredPass(store_, dir_));

  const KeyringLoad before = LoadWithKeyring(store_, &keyringApi_);
  EXPECT_EQ(before.settings.destination.password, "from-the-file");
  EXPECT_EQ(before.place, Place::SettingsFile);

  const KeyringSave moved = SaveWithKeyring(store_, &keyringApi_, before.settings);
  EXPECT_TRUE(moved.saved);
  EXPECT_EQ(moved.place, Place::Keyring);
  EXPECT_EQ(StoredPass(store_, dir_), std::nullopt);
  ASSERT_TRUE(Entry(IcecastKey("move")));
  EXPECT_EQ(Entry(IcecastKey("move"))->secret.toStdString(), "from-the-file");

  const KeyringLoad after = LoadWithKeyring(store_, &keyringApi_);
  EXPECT_EQ(after.settings.destination.password, "from-the-file");
  EXPECT_EQ(after.place, Place::Keyring);
}

TEST_F(KeyringTest, TheKeyringsEntryWinsOverAPassLeftInTheFile) {
  ASSERT_EQ(keyringApi_.Write(IcecastKey("both"), "keyring's"), Outcome::Done);
  ASSERT_TRUE(store_.Save(IcecastWithPassword(Host("both"), "file's")));
  const KeyringLoad loaded = LoadWithKeyring(store_, &keyringApi_);
  EXPECT_EQ(loaded.settings.destination.password, "keyring's");
  EXPECT_EQ(loaded.place, Place::Keyring);
}

TEST_F(KeyringTest, AnEmptyPasswordRemovesTheDestinationsEntry) {
  ASSERT_EQ(SaveWithKeyring(store_, &keyringApi_, IcecastWithPassword(Host("empty"), "was-set")).place, Place::Keyring);
  ASSERT_TRUE(Entry(IcecastKey("empty")));
  ASSERT_EQ(Entry(IcecastKey("empty"))->items, 1);

  const KeyringSave cleared = SaveWithKeyring(store_, &keyringApi_, IcecastWithPassword(Host("empty"), ""));
  EXPECT_EQ(cleared.place, Place::Keyring);
  EXPECT_EQ(StoredPass(store_, dir_), std::nullopt);
  ASSERT_TRUE(Entry(IcecastKey("empty")));
  EXPECT_EQ(Entry(IcecastKey("empty"))->items, 0);

  const KeyringLoad loaded = LoadWithKeyring(store_, &keyringApi_);
  EXPECT_EQ(loaded.settings.destination.password, "");
  EXPECT_EQ(loaded.place, Place::Keyring);  // where a password typed now will go
}

TEST_F(KeyringTest, EachServerKeepsItsOwnEntry) {
  ASSERT_EQ(SaveWithKeyring(store_, &keyringApi_, IcecastWithPassword(Host("first"), "first")).place, Place::Keyring);
  ASSERT_EQ(SaveWithKeyring(store_, &keyringApi_, IcecastWithPassword(Host("second"), "second")).place, Place::Keyring);
  EXPECT_EQ(LoadWithKeyring(store_, &keyringApi_).settings.destination.password, "second");

  // The operator switches back: the first server's password is still there.
  Settings first = store_.Load();
  first.destination.url = "http://" + Host("first");
  ASSERT_TRUE(store_.Save(first, Place::Keyring));
  EXPECT_EQ(LoadWithKeyring(store_, &keyringApi_).settings.destination.password, "first");

  // RTSP entries tell users apart.
  Settings rtsp = IcecastWithPassword(Host("rtsp"), "studio's");
  rtsp.destination.method = Destination::RtspPush;
  rtsp.destination.url = "rtsp://" + Host("rtsp");
  rtsp.destination.port = 554;
  rtsp.destination.user = "studio";
  ASSERT_EQ(SaveWithKeyring(store_, &keyringApi_, rtsp).place, Place::Keyring);
  rtsp.destination.user = "guest";
  rtsp.destination.password = "guest's";
  ASSERT_EQ(SaveWithKeyring(store_, &keyringApi_, rtsp).place, Place::Keyring);
  EXPECT_EQ(keyringApi_.Read("rtsp studio@" + Host("rtsp") + ":554").password, "studio's");
  EXPECT_EQ(keyringApi_.Read("rtsp guest@" + Host("rtsp") + ":554").password, "guest's");
}

// Further outputs keep their passwords as the main destination does, each under its own
// server's entry: a password the file still holds is used and moved there at the next save. A
// second mount point of the main server shares its entry when the password is the same; one
// with another password stays in its group, and the next start finds each password again.
TEST_F(KeyringTest, EachOutputsPasswordGoesToItsOwnServersEntryUnlessThatHoldsAnother) {
  using test::IcecastWithPassword;
  Settings saved = IcecastWithPassword(Host("outputs-main"), "main's");
  auto output = [](const std::string& name, const Settings& from) {
    OutputSettings o;
    o.name = name;
    o.destination = from.destination;
    return o;
  };
  Settings sameServer = saved;
  sameServer.destination.fileName = "low.aac";
  Settings otherPassword = sameServer;
  otherPassword.destination.fileName = "other.aac";
  otherPassword.destination.password = "other mount's";
  Settings rtsp = IcecastWithPassword(Host("outputs-rtsp"), "partner's");
  rtsp.destination.method = Destination::RtspPush;
  rtsp.destination.url = "rtsp://" + Host("outputs-rtsp");
  rtsp.destination.port = 554;
  rtsp.destination.user = "station";
  saved.outputs = {output("low", sameServer), output("other", otherPassword), output("partner", rtsp)};
  ASSERT_TRUE(store_.Save(saved));  // as a program without a keyring left it

  const KeyringLoad before = LoadWithKeyring(store_, &keyringApi_);
  EXPECT_EQ(before.settings, saved);
  EXPECT_EQ(before.outputPlaces, std::vector<Place>(3, Place::SettingsFile));

  const KeyringSave result = SaveWithKeyring(store_, &keyringApi_, before.settings);
  EXPECT_TRUE(result.saved);
  EXPECT_EQ(result.place, Place::Keyring);
  EXPECT_EQ(result.outputPlaces, (std::vector<Place>{Place::Keyring, Place::SettingsFile, Place::Keyring}));
  EXPECT_EQ(keyringApi_.Read(IcecastKey("outputs-main")).password, "main's");
  EXPECT_EQ(keyringApi_.Read("rtsp station@" + Host("outputs-rtsp") + ":554").password, "partner's");
  // The file alone holds only the password the keyring had no room for.
  const Settings fileOnly = store_.Load();
  EXPECT_EQ(fileOnly.destination.password, "");
  EXPECT_EQ(fileOnly.outputs[0].destination.password, "");
  EXPECT_EQ(fileOnly.outputs[1].destination.password, "other mount's");
  EXPECT_EQ(fileOnly.outputs[2].destination.password, "");

  const KeyringLoad after = LoadWithKeyring(store_, &keyringApi_);
  EXPECT_EQ(after.settings, saved);
  EXPECT_EQ(after.place, Place::Keyring);
  EXPECT_EQ(after.outputPlaces, result.outputPlaces);
}

// Without DBUS_SESSION_BUS_ADDRESS, the socket "bus" in the runtime folder is the session bus,
// as a systemd user session provides it.
TEST_F(KeyringTest, TheRuntimeFoldersBusServesWhenNoAddressIsSet) {
  const test::SessionBusEnvironment noAddress{QString()};  // restores the fixture's on leaving
  EXPECT_FALSE(PasswordKeyring::SessionBusExists());
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", keyring_->folder().c_str(), 1), 0);
  EXPECT_TRUE(PasswordKeyring::SessionBusExists());
  ASSERT_EQ(keyringApi_.Write(IcecastKey("runtime"), "found by its folder"), Outcome::Done);
  EXPECT_EQ(keyringApi_.Read(IcecastKey("runtime")).password, "found by its folder");
  ASSERT_TRUE(Entry(IcecastKey("runtime")));
  EXPECT_EQ(Entry(IcecastKey("runtime"))->secret.toStdString(), "found by its folder");
}

// libsecret talks over GLib's shared session connection, which by default ends the process
// (SIGTERM) when the bus goes away; a stream must outlive the desktop's bus. After a keyring
// call, that connection is set not to.
TEST_F(KeyringTest, TheSharedBusConnectionDoesNotEndTheProcessWhenTheBusGoes) {
  ASSERT_EQ(keyringApi_.Write(IcecastKey("exit-on-close"), "pw"), Outcome::Done);
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(shared, nullptr);
  // The setting arrives by an asynchronous call: give the event loop a bounded while for it.
  QElapsedTimer waited;
  waited.start();
  while (g_dbus_connection_get_exit_on_close(shared) && waited.elapsed() < 2000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  EXPECT_FALSE(g_dbus_connection_get_exit_on_close(shared));
  g_object_unref(shared);
}

// A keyring that stops answering (its daemon hangs) costs one bounded wait and counts as no
// keyring: the password stays in the file. Once it answers again, it is used again.
TEST_F(KeyringTest, AHungKeyringCountsAsNoneWithinTheBoundAndIsUsedOnceItAnswers) {
  ASSERT_EQ(keyringApi_.Write(IcecastKey("hung"), "in-the-keyring"), Outcome::Done);
  ASSERT_TRUE(keyring_->Freeze());
  struct ThawAtEnd {
    test::PrivateKeyring* keyring;
    ~ThawAtEnd() { keyring->Thaw(); }
  } thaw{keyring_};

  QElapsedTimer took;
  took.start();
  const KeyringLoad loaded = LoadWithKeyring(store_, &keyringApi_);  // nothing stored: a first run
  EXPECT_LT(took.elapsed(), kUnboundedCallMs);
  EXPECT_EQ(loaded.place, Place::SettingsFile);

  // The first call's answer is still owed: the save does not queue behind it.
  const KeyringSave saved = SaveWithKeyring(store_, &keyringApi_, IcecastWithPassword(Host("hung"), "typed"));
  EXPECT_TRUE(saved.saved);
  EXPECT_EQ(saved.place, Place::SettingsFile);
  ASSERT_TRUE(StoredPass(store_, dir_));
  EXPECT_EQ(store_.Load().destination.password, "typed");

  // Awake again: the late answer comes in, and the keyring is there for the next call.
  ASSERT_TRUE(keyring_->Thaw());
  PasswordKeyring::ReadResult read;
  QElapsedTimer waiting;
  waiting.start();
  while (read.outcome == Outcome::NoKeyring && waiting.elapsed() < kLateAnswerWaitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    read = keyringApi_.Read(IcecastKey("hung"));
  }
  EXPECT_EQ(read.outcome, Outcome::Done);
  EXPECT_EQ(read.password, "in-the-keyring");
}

// Without its module (an install without it, or one whose QtKeychain is missing) there is no
// keyring, even with one on the bus: every call says so, nothing is printed, the password
// stays in the settings file, and the keyring's own entry is neither read nor touched. The
// folder holds no module, or a file of its name that does not load.
TEST_F(KeyringTest, WithoutItsModuleThereIsNoKeyringAndThePasswordStaysInTheFile) {
  ASSERT_EQ(keyringApi_.Write(IcecastKey("no-module"), "in-the-keyring"), Outcome::Done);
  for (const bool unloadable : {false, true}) {
    SCOPED_TRACE(unloadable ? "a module that does not load" : "no module");
    const test::TempDir folder{"qv-no-keyring-module"};
    ASSERT_TRUE(folder.ok());
    if (unloadable) {
      ASSERT_TRUE(std::ofstream(folder / kKeyringModuleName) << "not a library\n");
    }
    const PasswordKeyring withoutModule(folder.path());

    testing::internal::CaptureStderr();
    const PasswordKeyring::ReadResult read = withoutModule.Read(IcecastKey("no-module"));
    const Outcome written = withoutModule.Write(IcecastKey("no-module"), "typed");
    const Outcome removed = withoutModule.Remove(IcecastKey("no-module"));
    const KeyringSave saved =
        SaveWithKeyring(store_, &withoutModule, IcecastWithPassword(Host("no-module"), "typed"));
    const KeyringLoad loaded = LoadWithKeyring(store_, &withoutModule);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(read.outcome, Outcome::NoKeyring);
    EXPECT_EQ(read.password, "");
    EXPECT_EQ(written, Outcome::NoKeyring);
    EXPECT_EQ(removed, Outcome::NoKeyring);
    EXPECT_TRUE(saved.saved);
    EXPECT_EQ(saved.place, Place::SettingsFile);
    ASSERT_TRUE(StoredPass(store_, dir_));
    EXPECT_EQ(loaded.settings.destination.password, "typed");
    EXPECT_EQ(loaded.place, Place::SettingsFile);
    ASSERT_TRUE(Entry(IcecastKey("no-module")));
    EXPECT_EQ(Entry(IcecastKey("no-module"))->secret.toStdString(), "in-the-keyring");
  }
  // The program's own module still reaches the same entry.
  EXPECT_EQ(keyringApi_.Read(IcecastKey("no-module")).password, "in-the-keyring");
}

// ---- Without a keyring ---------------------------------------------------------------------

enum class Provider { NoBus, BusWithoutKeyring };

struct NoKeyringCase {
  const char* name;
  Provider provider;
};

void PrintTo(const NoKeyringCase& row, std::ostream* os) { *os << row.name; }

class NoKeyringTest : public testing::TestWithParam<NoKeyringCase> {
 protected:
  void SetUp() override {
    EnsureCoreApplication();
    ASSERT_TRUE(dir_.ok());
    QString address;
    if (GetParam().provider == Provider::BusWithoutKeyring) {
      ASSERT_TRUE(bus_.Start(false)) << bus_.Log();
      address = bus_.address();
    }
    env_ = std::make_unique<test::SessionBusEnvironment>(address);
  }

  test::TempDir dir_{"qv-no-keyring"};
  test::PrivateKeyring bus_;
  std::unique_ptr<test::SessionBusEnvironment> env_;
  SettingsStore store_{(dir_ / "store.conf").string()};
  const PasswordKeyring keyringApi_{};
};

TEST_P(NoKeyringTest, EveryCallSaysSoAndThePasswordStaysInTheSettingsFile) {
  EXPECT_EQ(PasswordKeyring::SessionBusExists(), GetParam().provider != Provider::NoBus);
  QElapsedTimer took;
  took.start();
  EXPECT_EQ(keyringApi_.Read("icecast2 none.test:8000").outcome, Outcome::NoKeyring);
  EXPECT_EQ(keyringApi_.Write("icecast2 none.test:8000", "x"), Outcome::NoKeyring);
  EXPECT_EQ(keyringApi_.Remove("icecast2 none.test:8000"), Outcome::NoKeyring);

  const Settings saved = IcecastWithPassword("none.test", "kept-in-the-file");
  const KeyringSave result = SaveWithKeyring(store_, &keyringApi_, saved);
  EXPECT_TRUE(result.saved);
  EXPECT_EQ(result.place, Place::SettingsFile);
  // The old way: "Pass" holds the password, encrypted.
  const std::optional<QByteArray> pass = StoredPass(store_, dir_);
  ASSERT_TRUE(pass);
  EXPECT_EQ(static_cast<std::size_t>(pass->size()), saved.destination.password.size());
  EXPECT_NE(pass->toStdString(), saved.destination.password);
  EXPECT_EQ(store_.Load(), saved);

  const KeyringLoad loaded = LoadWithKeyring(store_, &keyringApi_);
  EXPECT_EQ(loaded.settings, saved);
  EXPECT_EQ(loaded.place, Place::SettingsFile);
  EXPECT_LT(took.elapsed(), kUnboundedCallMs);
}

INSTANTIATE_TEST_SUITE_P(Providers, NoKeyringTest,
                         testing::Values(NoKeyringCase{"NoSessionBus", Provider::NoBus},
                                         NoKeyringCase{"BusWithoutKeyring", Provider::BusWithoutKeyring}),
                         [](const testing::TestParamInfo<NoKeyringCase>& row) { return std::string(row.param.name); });

// Without a keyring object the file alone is used, whatever the desktop offers.
TEST_F(KeyringTest, WithoutAKeyringObjectTheFileAloneIsUsed) {
  const Settings saved = IcecastWithPassword(Host("null"), "file-only");
  const KeyringSave result = SaveWithKeyring(store_, nullptr, saved);
  EXPECT_EQ(result.place, Place::SettingsFile);
  ASSERT_TRUE(StoredPass(store_, dir_));
  ASSERT_TRUE(Entry(IcecastKey("null")));
  EXPECT_EQ(Entry(IcecastKey("null"))->items, 0);
  const KeyringLoad loaded = LoadWithKeyring(store_, nullptr);
  EXPECT_EQ(loaded.settings, saved);
  EXPECT_EQ(loaded.place, Place::SettingsFile);
}

}  // namespace
}  // namespace qv
