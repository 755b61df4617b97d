// The two TLS keys of the store: their names and section on disk (read back with a separate
// reader), their defaults, and a hand-edited file read as it is written.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <string>

#include "settings/settings.h"
#include "settings/settings_store.h"

namespace qv {
namespace {

// Raw readers and writers enter this section first, so a store that kept its keys under another
// section would fail these tests.
constexpr const char* kEncoderGroup = "Encoder Settings";

class TlsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  std::string Path(const char* name) const { return dir_.filePath(QString::fromUtf8(name)).toStdString(); }

  // Each test runs in a fresh fixture with its own directory, removed afterwards, so no file saved
  // by one test is seen by another.
  QTemporaryDir dir_;
};

TEST_F(TlsSettingsTest, DefaultsCheckAgainstTheSystemStore) {
  // Nothing creates none.conf, so Load has only the defaults to give.
  const Settings loaded = SettingsStore(Path("none.conf")).Load();
  EXPECT_FALSE(loaded.tlsInsecure);
  EXPECT_EQ(loaded.tlsCaFile, "");
}

TEST_F(TlsSettingsTest, SavedUnderTheEncoderSectionAndLoadedBack) {
  Settings settings;
  settings.tlsInsecure = true;
  settings.tlsCaFile = "/etc/station/ca.pem";
  ASSERT_TRUE(SettingsStore(Path("saved.conf")).Save(settings));

  {
    // Save and Load could agree on a wrong key name and still pass the round trip below; this
    // separate reader would catch it.
    QSettings raw(QString::fromStdString(Path("saved.conf")), QSettings::IniFormat);
    raw.beginGroup(kEncoderGroup);
    // The switch is kept as the text 1. A bool handed straight to QSettings would read back as
    // "true" and fail here.
    EXPECT_EQ(raw.value("TLS Insecure").toString().toStdString(), "1");
    EXPECT_EQ(raw.value("TLS CA File").toString().toStdString(), "/etc/station/ca.pem");
  }
  const Settings loaded = SettingsStore(Path("saved.conf")).Load();
  EXPECT_TRUE(loaded.tlsInsecure);
  EXPECT_EQ(loaded.tlsCaFile, "/etc/station/ca.pem");
}

TEST_F(TlsSettingsTest, AHandEditedFileIsReadAsWritten) {
  {
    QSettings raw(QString::fromStdString(Path("edited.conf")), QSettings::IniFormat);
    raw.beginGroup(kEncoderGroup);
    raw.setValue("TLS Insecure", "1");
    raw.setValue("TLS CA File", "/srv/ca bundle.pem");
    raw.endGroup();
    // Writes the pending values out now, so that the status checked next covers the write itself.
    raw.sync();
    ASSERT_EQ(raw.status(), QSettings::NoError);
  }
  const Settings loaded = SettingsStore(Path("edited.conf")).Load();
  EXPECT_TRUE(loaded.tlsInsecure);
  EXPECT_EQ(loaded.tlsCaFile, "/srv/ca bundle.pem");
}

}  // namespace
}  // namespace qv
