// The metadata settings dialog: which fields each title source shows, what the Enabled switch
// greys, the checks behind OK, what the caller takes over after OK (and nothing after Cancel),
// the file chooser, and a layout whose visible controls never overlap.
#include "ui/metadata_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ui/dialog_units.h"
#include "ui/group_box.h"

namespace qv {

void PrintTo(const MetadataSettings& v, std::ostream* os) {
  *os << "{source " << v.source << ", file '" << v.fileLocation << "', enabled " << v.enabled << ", com "
      << v.comPort << ", device '" << v.serialDevice << "', server '" << v.otsDjServer << "':" << v.otsDjPort
      << ", poll " << v.pollIntervalSeconds << " s, listing " << v.directoryListing << ", url '" << v.streamUrl
      << "'}";
}

namespace {

using Controls = MetadataDlg::Controls;
constexpr int32_t kFile = MetadataSettings::kFile;
constexpr int32_t kMediaPlayer = MetadataSettings::kMediaPlayer;
constexpr int32_t kSerial = MetadataSettings::kSerial;
constexpr int32_t kOtsDj = MetadataSettings::kOtsDj;
constexpr int32_t kHttpPush = MetadataSettings::kHttpPush;

// What the dialog opens with: every value valid and different from Previous().
MetadataSettings Edited(int32_t source, bool enabled) {
  MetadataSettings v;
  v.source = source;
  v.enabled = enabled;
  v.fileLocation = "/srv/playout/now playing.txt";
  v.comPort = 3;
  v.serialDevice = "/dev/ttyUSB0";
  v.otsDjServer = "automation.lan";
  v.otsDjPort = 8080;
  v.pollIntervalSeconds = 30;
  v.directoryListing = false;
  v.streamUrl = "https://radio.example/";
  return v;
}

// The caller's values before the dialog.
MetadataSettings Previous() {
  MetadataSettings v;
  v.source = kFile;
  v.enabled = true;
  v.fileLocation = "/old/title.txt";
  v.comPort = 1;
  v.serialDevice = "";
  v.otsDjServer = "old.lan";
  v.otsDjPort = 80;
  v.pollIntervalSeconds = 15;
  v.directoryListing = true;
  v.streamUrl = "https://old.example/";
  return v;
}

class MetadataDlgTest : public ::testing::Test {
 protected:
  std::unique_ptr<MetadataDlg> Open(const MetadataSettings& values) {
    MetadataDlg::Environment env;
    env.showMessage = [this](const QString& text) { messages_.push_back(text); };
    env.chooseFile = [this](QWidget* parent) {
      chooserParents_.push_back(parent);
      return chosen_;
    };
    return std::make_unique<MetadataDlg>(values, env);
  }

  // Shown and active, so the focus a failing check gives can be seen.
  std::unique_ptr<MetadataDlg> Show(const MetadataSettings& values) {
    auto dialog = Open(values);
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return dialog;
  }

  std::vector<QString> messages_;
  std::vector<QWidget*> chooserParents_;
  QString chosen_;
};

// Visible ('1') or hidden ('0'), in groups: Location, file field and the note under it | frame |
// COM label, field and the device note | Device label and field | Server label and field, ":"
// and port | poll label, field, unit | the note on pushed titles.
std::string Shown(const MetadataDlg& dialog) {
  const Controls& c = dialog.controls();
  const std::vector<std::vector<QWidget*>> groups = {
      {c.location, c.fileLocation, c.fileNote},
      {c.sourceFrame},
      {c.comLabel, c.comPort, c.comNote},
      {c.deviceLabel, c.serialDevice},
      {c.serverLabel, c.server, c.portLabel, c.port},
      {c.pollLabel, c.pollInterval, c.pollUnit},
      {c.pushNote},
  };
  std::string s;
  for (const auto& group : groups) {
    if (!s.empty()) s += ' ';
    for (const QWidget* w : group) s += w->isVisibleTo(&dialog) ? '1' : '0';
  }
  return s;
}

TEST_F(MetadataDlgTest, EachSourceShowsOnlyItsOwnFields) {
  struct Row {
    int32_t source;
    const char* shown;
  };
  const Row rows[] = {
      {kFile, "111 0 000 00 0000 111 0"},
      {kMediaPlayer, "000 0 000 00 0000 111 0"},  // nothing to set but how often to ask
      {kSerial, "000 1 111 11 0000 000 0"},       // line-driven: nothing to poll
      {kOtsDj, "000 1 000 00 1111 111 0"},
      {kHttpPush, "000 1 000 00 0000 000 1"},     // pushed: no fields, only where titles come from
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    // As opened with the source, and as chosen from another one in the list.
    auto dialog = Open(Edited(row.source, true));
    EXPECT_EQ(Shown(*dialog), row.shown);
    dialog->controls().source->setCurrentIndex((row.source + 1) % static_cast<int>(std::size(rows)));
    dialog->controls().source->setCurrentIndex(row.source);
    EXPECT_EQ(Shown(*dialog), row.shown);
    EXPECT_EQ(dialog->values().source, row.source);
  }

  // A stored source the list does not have selects nothing and hides nothing; OK keeps it.
  auto dialog = Open(Edited(7, true));
  EXPECT_EQ(dialog->controls().source->currentIndex(), -1);
  EXPECT_EQ(Shown(*dialog), "111 1 111 11 1111 111 1");
  dialog->controls().ok->click();
  MetadataSettings target = Previous();
  ASSERT_TRUE(dialog->TakeOver(target));
  EXPECT_EQ(target.source, 7);
}

// The list's places are the stored "Metadata Type" values: an entry moved or renamed would store
// another source than the operator picked.
TEST_F(MetadataDlgTest, TheListNamesTheFiveSourcesInTheirStoredOrder) {
  auto dialog = Show(Edited(kFile, true));
  const Controls& c = dialog->controls();
  QStringList items;
  for (int i = 0; i < c.source->count(); ++i) items << c.source->itemText(i);
  EXPECT_EQ(items, (QStringList{"File", "Media Player (MPRIS)", "Serial - Simian", "HTTP - OtsDJ", "HTTP push"}));

  // Picked from the keyboard, the last entry is HTTP push, and it says where its titles come from.
  c.source->setFocus();
  QTest::keyClick(c.source, Qt::Key_End);
  EXPECT_EQ(dialog->values().source, kHttpPush);
  EXPECT_TRUE(c.pushNote->isVisibleTo(dialog.get()));
  EXPECT_TRUE(c.pushNote->text().contains(QStringLiteral("POST /title"))) << c.pushNote->text().toStdString();
  EXPECT_TRUE(c.pushNote->text().contains(QStringLiteral("Remote Control"))) << c.pushNote->text().toStdString();
  c.ok->click();
  MetadataSettings target = Previous();
  ASSERT_TRUE(dialog->TakeOver(target));
  EXPECT_EQ(target.source, kHttpPush);
  EXPECT_TRUE(target.enabled);
}

TEST_F(MetadataDlgTest, UntickingEnabledGreysTheSourceFieldsButNotTheAnnounceOnes) {
  auto dialog = Open(Edited(kOtsDj, true));
  const Controls& c = dialog->controls();
  const std::vector<QWidget*> sourceFields = {
      c.source,      c.location,     c.fileLocation, c.fileNote,  c.sourceFrame, c.comLabel,     c.comPort,
      c.comNote,     c.deviceLabel,  c.serialDevice, c.serverLabel, c.server,    c.portLabel,    c.port,
      c.pollLabel,   c.pollInterval, c.pollUnit,     c.pushNote};
  const std::vector<QWidget*> alwaysOpen = {c.enabled, c.directoryListing, c.streamUrl, c.cancel, c.ok};
  auto expectEnabled = [&](bool enabled) {
    for (const QWidget* w : sourceFields) EXPECT_EQ(w->isEnabled(), enabled) << w->accessibleName().toStdString();
    for (const QWidget* w : alwaysOpen) EXPECT_TRUE(w->isEnabled()) << w->accessibleName().toStdString();
  };
  expectEnabled(true);

  // The click takes the typed fields over first, without a word about a field that fails.
  c.server->setText("typed.lan");
  c.pollInterval->setText("0");
  c.enabled->click();
  expectEnabled(false);
  EXPECT_FALSE(dialog->values().enabled);
  EXPECT_EQ(dialog->values().otsDjServer, "typed.lan");
  EXPECT_EQ(dialog->values().pollIntervalSeconds, 30);
  EXPECT_TRUE(messages_.empty());

  c.enabled->click();
  expectEnabled(true);

  // Opened disabled, it starts greyed.
  auto disabled = Open(Edited(kFile, false));
  EXPECT_FALSE(disabled->controls().source->isEnabled());
  EXPECT_FALSE(disabled->controls().location->isEnabled());
  EXPECT_TRUE(disabled->controls().streamUrl->isEnabled());
}

// Which of the dialog's values the caller takes over after OK.
TEST_F(MetadataDlgTest, AfterOkTheCallerTakesTheEnabledSourceAndOnlyItsOwnSettings) {
  struct Row {
    const char* name;
    int32_t source;
    bool enabled;
    bool file, serial, server, poll;  // the location; COM and device; server and port; poll interval
  };
  const Row rows[] = {
      {"file", kFile, true, true, false, false, true},
      {"media_player", kMediaPlayer, true, false, false, false, true},
      {"serial", kSerial, true, false, true, false, false},
      {"otsdj", kOtsDj, true, false, false, true, true},
      // Nothing of its own: every source setting stays as it was.
      {"http_push", kHttpPush, true, false, false, false, false},
      // Switched off: the previous source and all its settings stay.
      {"otsdj_disabled", kOtsDj, false, false, false, false, false},
      {"serial_disabled", kSerial, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MetadataSettings edited = Edited(row.source, row.enabled);
    auto dialog = Open(edited);
    dialog->controls().ok->click();
    ASSERT_EQ(dialog->result(), QDialog::Accepted);

    MetadataSettings expected = Previous();
    expected.enabled = row.enabled;
    expected.directoryListing = edited.directoryListing;
    expected.streamUrl = edited.streamUrl;
    if (row.enabled) expected.source = row.source;
    if (row.file) expected.fileLocation = edited.fileLocation;
    if (row.serial) {
      expected.comPort = edited.comPort;
      expected.serialDevice = edited.serialDevice;
    }
    if (row.server) {
      expected.otsDjServer = edited.otsDjServer;
      expected.otsDjPort = edited.otsDjPort;
    }
    if (row.poll) expected.pollIntervalSeconds = edited.pollIntervalSeconds;

    MetadataSettings target = Previous();
    EXPECT_TRUE(dialog->TakeOver(target));
    EXPECT_EQ(target, expected);
    EXPECT_TRUE(messages_.empty());
  }
}

TEST_F(MetadataDlgTest, CancelLeavesTheCallersValuesAsTheyWere) {
  auto dialog = Open(Edited(kSerial, true));
  const Controls& c = dialog->controls();
  c.comPort->setText("9");
  c.serialDevice->setText("/dev/ttyACM0");
  c.enabled->click();
  c.streamUrl->setText("https://changed.example/");
  c.cancel->click();

  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  MetadataSettings target = Previous();
  EXPECT_FALSE(dialog->TakeOver(target));
  EXPECT_EQ(target, Previous());
}

enum class Focus { kUnchecked, kCom, kServer, kPort, kPoll, kLocation };

QWidget* FocusTarget(const Controls& c, Focus focus) {
  switch (focus) {
    case Focus::kCom: return c.comPort;
    case Focus::kServer: return c.server;
    case Focus::kPort: return c.port;
    case Focus::kPoll: return c.pollInterval;
    case Focus::kLocation: return c.location;
    case Focus::kUnchecked: break;
  }
  return nullptr;
}

TEST_F(MetadataDlgTest, OkChecksTheFieldsInOrderAndStaysOpenOnTheFirstFailure) {
  const std::string longServer(MetadataDlg::kServerLimit + 1, 's');
  struct Row {
    const char* name;
    int32_t source;
    bool enabled;
    const char* com;     // nullptr: as opened
    const char* server;
    const char* port;
    const char* poll;
    bool noLocation;
    const char* message;  // "": accepted
    Focus focus;
  };
  const Row rows[] = {
      {"com_text", kSerial, true, "two", nullptr, nullptr, nullptr, false, "Please enter an integer.", Focus::kCom},
      {"com_empty", kSerial, true, "", nullptr, nullptr, nullptr, false, "Please enter an integer.", Focus::kCom},
      {"com_0", kSerial, true, "0", nullptr, nullptr, nullptr, false, "Please enter an integer between 1 and 16.",
       Focus::kCom},
      // Hidden fields are checked too: the value would be stored.
      {"com_17_source_file", kFile, true, "17", nullptr, nullptr, nullptr, false,
       "Please enter an integer between 1 and 16.", Focus::kUnchecked},
      {"com_17_disabled", kSerial, false, "17", nullptr, nullptr, nullptr, false,
       "Please enter an integer between 1 and 16.", Focus::kUnchecked},
      {"server_too_long", kOtsDj, true, nullptr, longServer.c_str(), nullptr, nullptr, false,
       "Please enter no more than 100 characters.", Focus::kServer},
      {"port_negative", kOtsDj, true, nullptr, nullptr, "-80", nullptr, false, "Please enter a positive integer.",
       Focus::kPort},
      {"port_text", kOtsDj, true, nullptr, nullptr, "http", nullptr, false, "Please enter a positive integer.",
       Focus::kPort},
      {"poll_0", kOtsDj, true, nullptr, nullptr, nullptr, "0", false, "Please enter an integer between 1 and 3600.",
       Focus::kPoll},
      {"poll_3601", kFile, true, nullptr, nullptr, nullptr, "3601", false,
       "Please enter an integer between 1 and 3600.", Focus::kPoll},
      {"poll_text", kMediaPlayer, true, nullptr, nullptr, nullptr, "1m", false,
       "Please enter an integer between 1 and 3600.", Focus::kPoll},
      // Only the first failing field speaks.
      {"com_before_port_and_poll", kSerial, true, "x", nullptr, "-1", "0", false, "Please enter an integer.",
       Focus::kCom},
      {"port_before_poll", kOtsDj, true, nullptr, nullptr, "x", "0", false, "Please enter a positive integer.",
       Focus::kPort},
      // The field checks come before the source's own.
      {"poll_before_missing_server", kOtsDj, true, nullptr, "", nullptr, "0", false,
       "Please enter an integer between 1 and 3600.", Focus::kPoll},
      {"file_without_location", kFile, true, nullptr, nullptr, nullptr, nullptr, true,
       "Please specify metadata file location", Focus::kLocation},
      {"otsdj_without_server", kOtsDj, true, nullptr, "", nullptr, nullptr, false,
       "Please specify metadata server location", Focus::kServer},
      {"otsdj_blank_server", kOtsDj, true, nullptr, "   ", nullptr, nullptr, false,
       "Please specify metadata server location", Focus::kServer},
      // A source that is switched off needs nothing.
      {"otsdj_without_server_disabled", kOtsDj, false, nullptr, "", nullptr, nullptr, false, "", Focus::kUnchecked},
      {"file_without_location_disabled", kFile, false, nullptr, nullptr, nullptr, nullptr, true, "",
       Focus::kUnchecked},
      // Serial and the media player need no location or server.
      {"serial_without_location_or_server", kSerial, true, nullptr, "", nullptr, nullptr, true, "",
       Focus::kUnchecked},
      {"edges_with_blanks", kOtsDj, true, " 16 ", nullptr, " 65535 ", " 3600 ", false, "", Focus::kUnchecked},
      {"poll_1_com_1", kMediaPlayer, true, "1", nullptr, nullptr, "1", false, "", Focus::kUnchecked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    messages_.clear();
    MetadataSettings opened = Edited(row.source, row.enabled);
    if (row.noLocation) opened.fileLocation.clear();
    auto dialog = Show(opened);
    const Controls& c = dialog->controls();
    if (row.com) c.comPort->setText(row.com);
    if (row.server) c.server->setText(row.server);
    if (row.port) c.port->setText(row.port);
    if (row.poll) c.pollInterval->setText(row.poll);
    c.ok->click();

    const bool accepted = std::string(row.message).empty();
    EXPECT_EQ(messages_, accepted ? std::vector<QString>{} : std::vector<QString>{row.message});
    EXPECT_EQ(dialog->isVisible(), !accepted);
    EXPECT_EQ(dialog->result(), accepted ? QDialog::Accepted : QDialog::Rejected);
    if (QWidget* focus = FocusTarget(c, row.focus)) {
      EXPECT_EQ(QApplication::focusWidget(), focus);
    }
    MetadataSettings target = Previous();
    EXPECT_EQ(dialog->TakeOver(target), accepted);
  }
}

TEST_F(MetadataDlgTest, TypingStopsAtTheServerLimitButALongerStoredServerStaysWholeForItsCheck) {
  auto dialog = Show(Edited(kOtsDj, true));
  QLineEdit* server = dialog->controls().server;
  server->clear();
  QTest::keyClicks(server, QString(MetadataDlg::kServerLimit + 5, QLatin1Char('a')));
  EXPECT_EQ(server->text().size(), MetadataDlg::kServerLimit);

  MetadataSettings stored = Edited(kOtsDj, true);
  stored.otsDjServer = std::string(MetadataDlg::kServerLimit + 20, 'b');
  auto longer = Open(stored);
  EXPECT_EQ(longer->controls().server->text().size(), MetadataDlg::kServerLimit + 20);
}

TEST_F(MetadataDlgTest, TheChosenFileBecomesTheLocationAndACancelledChoiceChangesNothing) {
  auto dialog = Open(Edited(kFile, true));
  const Controls& c = dialog->controls();

  chosen_ = "";
  c.location->click();
  EXPECT_EQ(c.fileLocation->toPlainText(), "/srv/playout/now playing.txt");

  chosen_ = "/var/lib/playout/current-title.txt";
  c.location->click();
  EXPECT_EQ(chooserParents_, (std::vector<QWidget*>{dialog.get(), dialog.get()}));
  EXPECT_EQ(c.fileLocation->toPlainText(), chosen_);
  EXPECT_EQ(dialog->values().fileLocation, chosen_.toStdString());

  c.ok->click();
  MetadataSettings target = Previous();
  ASSERT_TRUE(dialog->TakeOver(target));
  EXPECT_EQ(target.fileLocation, chosen_.toStdString());
}

// "COM 1" names no device on Linux: the note beside it names the one the stream would open, as
// the operator types into COM and Device.
TEST_F(MetadataDlgTest, TheNoteBesideComNamesTheDeviceAsComAndDeviceAreTyped) {
  auto dialog = Open(Edited(kSerial, true));
  const Controls& c = dialog->controls();
  struct Row {
    const char* com;
    const char* device;
    const char* note;
  };
  const Row rows[] = {
      {"1", "", "(/dev/ttyS0)"},
      {"16", "", "(/dev/ttyS15)"},
      {" 4 ", "", "(/dev/ttyS3)"},  // blanks around the number, as OK allows them
      {"17", "", "(1 to 16)"},
      {"0", "", "(1 to 16)"},
      {"-2", "", "(1 to 16)"},
      {"x", "", "(1 to 16)"},
      {"", "", "(1 to 16)"},
      {"   ", "   ", "(1 to 16)"},  // a blank device is none
      // A named device is the one opened, whatever COM holds; blanks around it do not count.
      {"3", "/dev/ttyUSB1", "(/dev/ttyUSB1)"},
      {"17", "  /dev/ttyACM0 ", "(/dev/ttyACM0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("COM '") + row.com + "', device '" + row.device + "'");
    c.comPort->clear();
    QTest::keyClicks(c.comPort, row.com);
    c.serialDevice->clear();
    QTest::keyClicks(c.serialDevice, row.device);
    EXPECT_EQ(c.comNote->text().toStdString(), row.note);
    EXPECT_LE(c.comNote->fontMetrics().horizontalAdvance(c.comNote->text()), c.comNote->width());
  }

  // Typing the number after the device: once the device goes, the note follows COM again.
  c.comPort->clear();
  QTest::keyClicks(c.comPort, "2");
  EXPECT_EQ(c.comNote->text().toStdString(), "(/dev/ttyACM0)");
  c.serialDevice->clear();
  EXPECT_EQ(c.comNote->text().toStdString(), "(/dev/ttyS1)");

  // A fixed name under /dev/serial/by-id/ is longer than the room beside COM: its start and end
  // show, the whole name in the tooltip.
  const QString byId = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  QTest::keyClicks(c.serialDevice, byId);
  const QString note = c.comNote->text();
  EXPECT_TRUE(note.startsWith(QStringLiteral("(/dev/"))) << note.toStdString();
  EXPECT_TRUE(note.endsWith(QStringLiteral("port0)"))) << note.toStdString();
  EXPECT_LE(c.comNote->fontMetrics().horizontalAdvance(note), c.comNote->width());
  EXPECT_EQ(c.comNote->toolTip(), byId);

  // Opened with a stored device, the note names it from the start.
  auto stored = Open(Edited(kSerial, true));
  EXPECT_EQ(stored->controls().comNote->text().toStdString(), "(/dev/ttyUSB0)");
}

TEST_F(MetadataDlgTest, FixedSizeInDialogUnitsAndNoVisibleControlsOverlapForAnySource) {
  for (int32_t source : {kFile, kMediaPlayer, kSerial, kOtsDj, kHttpPush}) {
    SCOPED_TRACE(source);
    auto dialog = Show(Edited(source, true));
    const DialogUnits du = DialogUnits::ForFont(dialog->font());
    EXPECT_EQ(dialog->size(), QSize(du.X(291), du.Y(199)));
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());

    std::vector<QWidget*> shown;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
      // Frames hold controls; the list's popup and the fields' own parts are not placed here.
      if (qobject_cast<GroupBox*>(w) || !w->isVisibleTo(dialog.get()) || w->parentWidget() == dialog.get() ||
          w->parentWidget()->parentWidget() != dialog.get()) {
        continue;
      }
      shown.push_back(w);
    }
    ASSERT_GE(shown.size(), 10u);  // HTTP push has the fewest
    const QRect inside = dialog->rect();
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_TRUE(inside.contains(shown[i]->geometry())) << shown[i]->accessibleName().toStdString();
      // Every label and note shows its whole text.
      if (const auto* label = qobject_cast<const QLabel*>(shown[i]); label && label->wordWrap()) {
        EXPECT_LE(label->heightForWidth(label->contentsRect().width()), label->contentsRect().height())
            << label->text().toStdString();
      } else if (label) {
        EXPECT_LE(label->fontMetrics().horizontalAdvance(QString(label->text()).remove(QLatin1Char('&'))),
                  label->contentsRect().width())
            << label->text().toStdString();
      }
      for (size_t j = i + 1; j < shown.size(); ++j) {
        EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
            << shown[i]->metaObject()->className() << " '" << shown[i]->accessibleName().toStdString() << "' and "
            << shown[j]->metaObject()->className() << " '" << shown[j]->accessibleName().toStdString() << "'";
      }
    }
  }
}

}  // namespace
}  // namespace qv
