// The "SDP File" key of the store: its name and section on disk (read back with a separate
// reader), its default (empty: the program's default place), and a hand-edited file.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <string>

#include "settings/settings.h"
#include "settings/settings_store.h"

namespace qv {
namespace {

TEST(SdpFileSetting, EmptyByDefaultSavedUnderTheEncoderSectionAndReadAsWritten) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string saved = dir.filePath(QStringLiteral("saved.conf")).toStdString();
  EXPECT_EQ(SettingsStore(dir.filePath(QStringLiteral("none.conf")).toStdString()).Load().destination.sdpFile, "");

  Settings settings;
  settings.destination.sdpFile = "/srv/sdp/radio one.sdp";
  ASSERT_TRUE(SettingsStore(saved).Save(settings));
  {
    QSettings raw(QString::fromStdString(saved), QSettings::IniFormat);
    raw.beginGroup(QStringLiteral("Encoder Settings"));
    EXPECT_EQ(raw.value(QStringLiteral("SDP File")).toString().toStdString(), "/srv/sdp/radio one.sdp");
    // As an operator edits it.
    raw.setValue(QStringLiteral("SDP File"), QStringLiteral("~/radio.sdp"));
    raw.endGroup();
    raw.sync();
    ASSERT_EQ(raw.status(), QSettings::NoError);
  }
  EXPECT_EQ(SettingsStore(saved).Load().destination.sdpFile, "~/radio.sdp");
}

}  // namespace
}  // namespace qv
