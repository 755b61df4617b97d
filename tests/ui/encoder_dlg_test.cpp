// The main window without a stream: destination switching and the fields it enables, the
// field checks, the keys it ignores, the meters switch, help, closing, its layout, and where
// it keeps the server password (the settings file, or the desktop's keyring). The
// sessions it would start are refused here; the streaming paths run in dialog_stream_test.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ui/encoder_dlg.h"
#include "encoder/encoder_preset.h"
#include "private_keyring.h"
#include "product/product.h"
#include "scoped_variable.h"
#include "session/stream_request.h"
#include "stored_password.h"
#include "temp_dir.h"
#include "ui/group_box.h"
#include "ui/meter.h"
#include "ui/metadata_dlg.h"
#include "ui/recording_dlg.h"
#include "ui/rtsp_server_dlg.h"
#include "ui/status_box.h"

namespace qv {
namespace {

using std::chrono::seconds;

class EncoderDlgTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  SettingsStore Store() const { return SettingsStore((dir_ / "encoder.conf").string()); }

  // A window over `stored` settings and fake surroundings: the given devices, a session
  // factory that counts and refuses, messages and opened addresses recorded.
  std::unique_ptr<EncoderDlg> Open(const Settings& stored,
                                   std::vector<SoundDevice> devices = {{"Test input", "alsa:qvtest"}}) {
    EXPECT_TRUE(Store().Save(stored));
    EncoderDlg::Environment env;
    env.enumerateDevices = [devices] { return devices; };
    env.createSession = [this](int type, SessionObserver& observer) -> std::unique_ptr<EncoderSession> {
      ++sessionsAsked_;
      return sessionFactory_ ? sessionFactory_(type, observer) : nullptr;
    };
    env.showMessage = [this](QMessageBox::Icon, const QString& text) { messages_.push_back(text.toStdString()); };
    env.openUrl = [this](const QUrl& address) {
      opened_.push_back(address);
      return true;
    };
    env.helpPath = [this] { return helpPath_; };
    env.runDialog = [this](QDialog& dialog) { return runDialog_ ? runDialog_(dialog) : false; };
    env.keyring = keyring_;
    env.confirm = [this](const QString& question) {
      questions_.push_back(question.toStdString());
      return confirmAnswer_;
    };
    auto dialog = std::make_unique<EncoderDlg>(Store(), env);
    initialised_ = dialog->Init();
    return dialog;
  }

  qv::test::TempDir dir_{"qv-dialog"};
  int sessionsAsked_ = 0;
  std::vector<std::string> messages_;
  // The yes/no questions asked, and the answer each gets.
  std::vector<std::string> questions_;
  bool confirmAnswer_ = false;
  std::vector<QUrl> opened_;
  QString helpPath_;
  std::function<bool(QDialog&)> runDialog_;
  // Unset: every session is refused.
  std::function<std::unique_ptr<EncoderSession>(int, SessionObserver&)> sessionFactory_;
  // Unset: the window keeps the password in the settings file without asking any keyring.
  std::optional<PasswordKeyring> keyring_;
  bool initialised_ = false;
};

Settings RtspSettings() {
  Settings s;
  s.destination.method = Destination::RtspPush;
  s.destination.url = "rtsp://host";
  s.destination.port = 554;
  s.destination.fileName = "live.aac";
  return s;
}

// Which fields a destination leaves open, in the order URL, Port, User, Pass, Filename,
// RTP, Title, Description, Genre: '1' enabled, '0' disabled.
std::string Enabled(const EncoderDlg::Controls& c) {
  std::string s;
  for (const QWidget* w : std::initializer_list<const QWidget*>{c.url, c.port, c.user, c.password, c.fileName,
                                                                 c.rtpType, c.title, c.description, c.genre}) {
    s += w->isEnabled() ? '1' : '0';
  }
  return s;
}

TEST_F(EncoderDlgTest, SwitchingDestinationsRewritesTheAddressAndFileAndKeepsEachFamilysPort) {
  const test::ScopedVariable state("STATE_DIRECTORY", nullptr);
  const test::ScopedVariable xdg("XDG_STATE_HOME", "/var/state-test");
  // Multicast shows where its stream goes: the group once drawn, the port and the SDP file.
  const char* const kSdpPath = "/var/state-test/quorvalet-encoder/multicast.sdp";
  auto dialog = Open(RtspSettings());
  ASSERT_TRUE(initialised_);
  const auto& c = dialog->controls();
  // The stored RTSP unicast row: rtsp://host, 554; .aac becomes .sdp for an RTSP destination.
  EXPECT_EQ(c.url->text(), "rtsp://host");
  EXPECT_EQ(c.port->text(), "554");
  EXPECT_EQ(c.fileName->text(), "live.sdp");
  EXPECT_EQ(Enabled(c), "111111010");

  struct Step {
    const char* what;
    int destination;  // selected in the list
    const char* port;  // then typed into "Port", unless null
    const char* url;
    const char* portShown;
    const char* fileName;
    const char* enabled;
    const char* typedUrl = nullptr;  // then typed into "Server", unless null
    // The members' address, port and file name where the fields show something else.
    const char* kept = nullptr;
  };
  const Step steps[] = {
      {"to SHOUTcast: the HTTP family's first port", 2, nullptr, "http://host", "8000", "", "110100101"},
      {"back to unicast: the RTSP port again", 0, nullptr, "rtsp://host", "554", "live.sdp", "111111010"},
      {"to SHOUTcast and type a port", 2, "8010", "http://host", "8010", "", "110100101", nullptr,
       "http://host 8010 live.sdp"},
      {"to multicast: where the stream goes, nothing to type", 1, nullptr, "", "5004", kSdpPath, "000001010", nullptr,
       "rtsp://host 554 live.sdp"},
      {"to Icecast2: the typed HTTP port, .sdp -> .aac", 3, nullptr, "http://host", "8010", "live.aac", "110110111"},
      {"to SHOUTcast: same family and port, no file name", 2, nullptr, "http://host", "8010", "", "110100101", nullptr,
       "http://host 8010 live.aac"},
      {"to multicast: live.aac -> live.sdp behind the SDP file", 1, nullptr, "", "5004", kSdpPath, "000001010", nullptr,
       "rtsp://host 554 live.sdp"},
      {"to Icecast2, https:// typed", 3, nullptr, "https://host", "8010", "live.aac", "110110111", "https://host"},
      {"to unicast: https:// -> rtsp://", 0, nullptr, "rtsp://host", "554", "live.sdp", "111111010"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    c.destination->setCurrentIndex(step.destination);
    if (step.port != nullptr) c.port->setText(QString::fromUtf8(step.port));
    if (step.typedUrl != nullptr) c.url->setText(QString::fromUtf8(step.typedUrl));
    EXPECT_EQ(c.url->text().toStdString(), step.url);
    EXPECT_EQ(c.port->text().toStdString(), step.portShown);
    EXPECT_EQ(c.fileName->text().toStdString(), step.fileName);
    EXPECT_EQ(Enabled(c), step.enabled);
    if (step.kept != nullptr) {
      dialog->CopyFields();
      const Settings& m = dialog->members();
      EXPECT_EQ(m.destination.url + " " + std::to_string(m.destination.port) + " " + m.destination.fileName, step.kept);
    }
    EXPECT_EQ(c.url->placeholderText().isEmpty(), step.destination != 1);
    // The title sources' settings: SHOUTcast and Icecast2 only.
    EXPECT_EQ(c.metadataAction->isEnabled(), step.destination >= 2);
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(EncoderDlgTest, WhileStreamingOnlyTheFieldsAStreamStillReadsStayOpen) {
  struct Row {
    int destination;
    const char* enabled;  // as in Enabled(); device, preset, server and name are closed in every row
  };
  // Only the title stays open, for the listeners; the RTP payload format closes like the rest.
  for (const Row& row : {Row{0, "000000000"}, Row{1, "000000000"}, Row{2, "000000100"}, Row{3, "000000100"}}) {
    Settings s = RtspSettings();
    s.destination.method = *DestinationFromIndex(row.destination);
    auto dialog = Open(s);
    dialog->EnableSettingsControls(false);
    const auto& c = dialog->controls();
    SCOPED_TRACE(row.destination);
    EXPECT_EQ(Enabled(c), row.enabled);
    for (QWidget* w : std::initializer_list<QWidget*>{c.device, c.preset, c.destination, c.name}) {
      EXPECT_FALSE(w->isEnabled());
    }
    dialog->EnableSettingsControls(true);
    EXPECT_TRUE(c.device->isEnabled() && c.preset->isEnabled() && c.destination->isEnabled() && c.name->isEnabled());
  }
}

TEST_F(EncoderDlgTest, AFieldThatFailsItsCheckSaysWhyTakesTheFocusAndStopsTheCopyThere) {
  struct Row {
    const char* what;
    QLineEdit* EncoderDlg::Controls::*field;
    QString text;
    const char* message;
    bool nameTaken;      // "Name" comes before every checked field but itself
    bool fileNameTaken;  // "Filename" comes after all of them
  };
  const Row rows[] = {
      {"letters in the port", &EncoderDlg::Controls::port, "80a", "Please enter an integer.", true, false},
      {"an empty port", &EncoderDlg::Controls::port, "", "Please enter an integer.", true, false},
      {"a port beyond 32 bits", &EncoderDlg::Controls::port, "4294967296", "Please enter an integer.", true, false},
      {"a name over 200", &EncoderDlg::Controls::name, QString(201, QLatin1Char('n')),
       "Please enter no more than 200 characters.", false, false},
      {"a title over 200", &EncoderDlg::Controls::title, QString(201, QLatin1Char('t')),
       "Please enter no more than 200 characters.", true, false},
      {"a genre over 50", &EncoderDlg::Controls::genre, QString(51, QLatin1Char('g')),
       "Please enter no more than 50 characters.", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    messages_.clear();
    Settings s = RtspSettings();
    s.destination.method = Destination::Icecast2;  // Icecast2: every checked field is open
    s.destination.url = "http://host";
    auto dialog = Open(s);
    const auto& c = dialog->controls();
    c.name->setText(QStringLiteral("Typed name"));
    c.fileName->setText(QStringLiteral("typed.aac"));
    (c.*row.field)->setText(row.text);  // what a title source or a stored value can put there
    EXPECT_FALSE(dialog->CopyFields());
    EXPECT_EQ(messages_, std::vector<std::string>{row.message});
    EXPECT_EQ(dialog->focusWidget(), c.*row.field);
    EXPECT_EQ(dialog->members().stream.name == "Typed name", row.nameTaken);
    EXPECT_EQ(dialog->members().destination.fileName == "typed.aac", row.fileNameTaken);
  }
}

TEST_F(EncoderDlgTest, ExitStaysOpenOnAFailingFieldWhileEncodeGoesOnWithTheMembers) {
  Settings s = RtspSettings();
  s.destination.method = Destination::Icecast2;
  s.destination.port = 8123;
  auto dialog = Open(s);
  dialog->show();
  const auto& c = dialog->controls();
  c.port->setText(QStringLiteral("port"));
  QTest::mouseClick(c.exit, Qt::LeftButton);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(messages_, std::vector<std::string>{"Please enter an integer."});

  // ENCODE reports the field too, then starts with the port the members hold; the refused
  // session brings the window back to idle with the reason.
  messages_.clear();
  QTest::mouseClick(c.encode, Qt::LeftButton);
  EXPECT_EQ(sessionsAsked_, 1);
  EXPECT_EQ(messages_, (std::vector<std::string>{"Please enter an integer.", "This system runs out of resources."}));
  EXPECT_EQ(dialog->members().destination.port, 8123);
  EXPECT_EQ(c.encode->text(), "ENCODE");
  EXPECT_TRUE(c.encode->isEnabled());
  EXPECT_TRUE(c.url->isEnabled());
}

TEST_F(EncoderDlgTest, TypingStopsAtTheLimitButAnOverlongTextCanBeShortened) {
  auto dialog = Open(RtspSettings());
  dialog->show();
  QLineEdit* genre = dialog->controls().genre;
  dialog->controls().destination->setCurrentIndex(3);
  genre->setText(QString(50, QLatin1Char('g')));
  genre->setFocus();
  QTest::keyClicks(genre, QStringLiteral("xy"));
  EXPECT_EQ(genre->text().size(), 50);
  genre->setText(QString(52, QLatin1Char('g')));
  genre->end(false);
  QTest::keyClick(genre, Qt::Key_Backspace);
  EXPECT_EQ(genre->text().size(), 51);
}

TEST_F(EncoderDlgTest, EnterAndEscapeDoNothingInAnyControl) {
  Settings s = RtspSettings();
  s.destination.method = Destination::Icecast2;
  auto dialog = Open(s);
  dialog->show();
  const auto& c = dialog->controls();
  QSignalSpy entered(c.name, &QLineEdit::returnPressed);
  QSignalSpy exitClicked(c.exit, &QPushButton::clicked);
  QSignalSpy encodeClicked(c.encode, &QPushButton::clicked);
  for (QWidget* w : std::initializer_list<QWidget*>{c.name, c.port, c.destination, c.encode, c.exit, c.encodeOnStart}) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) QTest::keyClick(w, key);
  }
  EXPECT_EQ(entered.count(), 0);
  EXPECT_EQ(exitClicked.count(), 0);
  EXPECT_EQ(encodeClicked.count(), 0);
  EXPECT_EQ(sessionsAsked_, 0);
  EXPECT_TRUE(dialog->isVisible());
}

TEST(ElapsedText, DaysAndTwoDigitHoursMinutesSeconds) {
  EXPECT_EQ(ElapsedText(seconds(86400 + 3600 + 60 + 1)), "Encoding (Days, HH:MM:SS) : 1, 01:01:01");
  EXPECT_EQ(ElapsedText(seconds(59)), "Encoding (Days, HH:MM:SS) : 0, 00:00:59");
  EXPECT_EQ(ElapsedText(seconds(0)), "Encoding (Days, HH:MM:SS) : 0, 00:00:00");
  EXPECT_EQ(ElapsedText(seconds(12 * 86400 + 23 * 3600 + 59 * 60 + 59)), "Encoding (Days, HH:MM:SS) : 12, 23:59:59");
}

TEST_F(EncoderDlgTest, WithoutASoundDeviceTheOperatorIsToldAndTheProgramEnds) {
  auto dialog = Open(RtspSettings(), {});
  EXPECT_FALSE(initialised_);
  EXPECT_EQ(messages_, std::vector<std::string>{"No sound devices found"});
  EXPECT_EQ(dialog->controls().device->itemText(0), "No sound device.");
}

TEST_F(EncoderDlgTest, MetersOnOffEmptiesBothMetersAtOnceAndShowsItsState) {
  auto dialog = Open(RtspSettings());
  const auto& c = dialog->controls();
  EXPECT_TRUE(c.metersAction->isChecked());
  c.leftMeter->SetLevels(-3, -1);
  c.rightMeter->SetLevels(-9, -2);
  c.metersAction->trigger();
  EXPECT_FALSE(dialog->members().stream.metersOn);
  EXPECT_FALSE(c.metersAction->isChecked());
  for (const Meter* m : {c.leftMeter, c.rightMeter}) {
    EXPECT_EQ(m->level(), Meter::kFloorDb);
    EXPECT_EQ(m->hold(), Meter::kFloorDb);
  }
  c.metersAction->trigger();
  EXPECT_TRUE(dialog->members().stream.metersOn);
  EXPECT_TRUE(c.metersAction->isChecked());
}

TEST_F(EncoderDlgTest, ExitSavesTheTypedFieldsTheCloseButtonSavesTheMembersAsTheyWere) {
  for (const bool viaExit : {true, false}) {
    SCOPED_TRACE(viaExit ? "Exit" : "close button");
    Settings s = RtspSettings();
    s.destination.method = Destination::Icecast2;
    s.stream.name = "Stored name";
    auto dialog = Open(s);
    dialog->show();
    dialog->controls().name->setText(QStringLiteral("Typed name"));
    dialog->controls().encodeOnStart->setChecked(true);
    if (viaExit) {
      dialog->controls().exitAction->trigger();
    } else {
      dialog->close();
    }
    EXPECT_FALSE(dialog->isVisible());
    const Settings saved = Store().Load();
    EXPECT_EQ(saved.stream.name, viaExit ? "Typed name" : "Stored name");
    EXPECT_EQ(saved.stream.encodeOnStart, viaExit);
    EXPECT_EQ(saved.destination.method, Destination::Icecast2);
    EXPECT_EQ(saved.destination.port, 554);  // stored with Icecast2, so it is the HTTP family's port
  }
}

TEST_F(EncoderDlgTest, HelpOpensTheInstalledPageOrSaysItIsMissing) {
  auto dialog = Open(RtspSettings());
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  helpPath_ = (dir_ / "index.html").c_str();
  QTest::keyClick(dialog.get(), Qt::Key_F1);
  dialog->controls().helpAction->trigger();
  EXPECT_EQ(opened_, (std::vector<QUrl>{QUrl::fromLocalFile(helpPath_), QUrl::fromLocalFile(helpPath_)}));
  EXPECT_TRUE(messages_.empty());

  helpPath_.clear();
  dialog->controls().helpAction->trigger();
  EXPECT_EQ(messages_, std::vector<std::string>{"Unable to open hyperlink:\n\nThe specified file was not found."});
}

TEST_F(EncoderDlgTest, TheWindowIsFixedAndScalesWithItsFontEveryControlInsideItsFrame) {
  QSize sizes[2];
  for (int i = 0; i < 2; ++i) {
    QFont font = QApplication::font();
    font.setPointSizeF(font.pointSizeF() * (i == 0 ? 1.0 : 2.0));
    QApplication::setFont(font);
    auto dialog = Open(RtspSettings());
    QApplication::setFont(QFont());
    dialog->show();
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    sizes[i] = dialog->centralWidget()->size();

    std::map<QString, QRect> frames;
    for (const GroupBox* box : dialog->findChildren<GroupBox*>()) frames[box->caption()] = box->geometry();
    const auto& c = dialog->controls();
    const std::pair<QString, std::vector<QWidget*>> groups[] = {
        {"Sound Device", {c.device}},
        {"Encoder Parameters", {c.preset, c.presetNote}},
        {"Stream Description", {c.name, c.description, c.title, c.genre}},
        {"Destination Server", {c.destination, c.rtpType, c.url, c.port, c.fileName, c.user, c.password}},
        {"", {c.leftMeter, c.rightMeter}},
    };
    for (const auto& [caption, members] : groups) {
      for (const QWidget* w : members) {
        EXPECT_TRUE(frames[caption].contains(w->geometry())) << caption.toStdString() << " font x" << (i + 1);
      }
    }
    EXPECT_TRUE(dialog->centralWidget()->rect().contains(c.exit->geometry()));
    EXPECT_TRUE(dialog->centralWidget()->rect().contains(c.status->geometry()));
    // Every label shows its whole text and ends before the field it names begins.
    for (const QLabel* label : dialog->centralWidget()->findChildren<QLabel*>()) {
      if (label->text().isEmpty() || label == c.presetNote) continue;
      const QString text = QString(label->text()).remove(QLatin1Char('&'));
      EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(text)) << text.toStdString() << " font x" << (i + 1);
      if (const QWidget* buddy = label->buddy()) {
        EXPECT_LT(label->x() + label->fontMetrics().horizontalAdvance(text), buddy->x()) << text.toStdString();
      }
    }
    // The lists with fixed entries show the longest of them whole.
    for (const QComboBox* list : {c.destination, c.rtpType, c.preset}) {
      EXPECT_GE(list->width(), list->sizeHint().width()) << list->accessibleName().toStdString() << " font x" << (i + 1);
    }
    // The fields of a row, and the two buttons, line up.
    EXPECT_EQ(c.user->y(), c.password->y());
    EXPECT_EQ(c.destination->y(), c.rtpType->y());
    EXPECT_EQ(c.url->y(), c.port->y());
    EXPECT_EQ(c.encode->geometry().top(), c.exit->geometry().top());
    EXPECT_EQ(c.encode->height(), c.exit->height());
  }
  // Twice the font, about twice the window.
  EXPECT_NEAR(sizes[1].width() / double(sizes[0].width()), 2.0, 0.35);
  EXPECT_NEAR(sizes[1].height() / double(sizes[0].height()), 2.0, 0.35);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(EncoderDlgTest, SettingsMetadataTakesOverWhatTheBoxAcceptsAndNothingOnCancel) {
  Settings s = RtspSettings();
  s.destination.method = Destination::Shoutcast;
  s.destination.url = "http://host";
  s.metadata.enabled = false;
  s.metadata.source = 0;
  s.metadata.fileLocation = "/srv/title.txt";
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "OK" : "Cancel");
    auto dialog = Open(s);
    runDialog_ = [accept](QDialog& box) {
      auto& metadata = dynamic_cast<MetadataDlg&>(box);
      const auto& m = metadata.controls();
      m.enabled->setChecked(true);
      m.source->setCurrentIndex(3);
      m.server->setText(QStringLiteral("automation.local"));
      m.port->setText(QStringLiteral("8088"));
      m.pollInterval->setText(QStringLiteral("5"));
      QTest::mouseClick(accept ? m.ok : m.cancel, Qt::LeftButton);
      return box.result() == QDialog::Accepted;
    };
    ASSERT_TRUE(dialog->controls().metadataAction->isEnabled());
    dialog->controls().metadataAction->trigger();
    const Settings& m = dialog->members();
    EXPECT_EQ(m.metadata.enabled, accept);
    EXPECT_EQ(m.metadata.source, accept ? 3 : 0);
    EXPECT_EQ(m.metadata.otsDjServer, accept ? "automation.local" : s.metadata.otsDjServer);
    EXPECT_EQ(m.metadata.otsDjPort, accept ? 8088 : s.metadata.otsDjPort);
    EXPECT_EQ(m.metadata.pollIntervalSeconds, accept ? 5 : s.metadata.pollIntervalSeconds);
    EXPECT_EQ(m.metadata.fileLocation, "/srv/title.txt");
    EXPECT_TRUE(messages_.empty());
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The built-in server's settings of a record, for comparisons.
auto ServeFields(const Settings& s) {
  return std::tuple(s.serve.enabled, s.serve.port, s.serve.address, s.serve.user, s.serve.password,
                    s.serve.maxPlayers);
}

Settings ServingSettings() {
  Settings s = RtspSettings();
  s.serve.enabled = true;
  s.serve.port = 8600;
  s.serve.address = "127.0.0.1";
  s.serve.user = "listener";
  s.serve.password = "player secret";
  s.serve.maxPlayers = 5;
  return s;
}

TEST_F(EncoderDlgTest, SettingsRtspServerTakesOverWhatTheBoxAcceptsExitSavesItAndCancelChangesNothing) {
  Settings s = RtspSettings();  // the server off, on its default port
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "OK" : "Cancel");
    auto dialog = Open(s);
    runDialog_ = [accept](QDialog& box) {
      auto& server = dynamic_cast<RtspServerDlg&>(box);
      const auto& c = server.controls();
      // The box opens with the window's values.
      EXPECT_FALSE(c.enabled->isChecked());
      EXPECT_EQ(c.port->text(), "8554");
      EXPECT_EQ(c.maxPlayers->text(), "32");
      c.enabled->setChecked(true);
      c.port->setText(QStringLiteral("8600"));
      c.maxPlayers->setText(QStringLiteral("5"));
      c.address->setText(QStringLiteral("127.0.0.1"));
      c.user->setText(QStringLiteral("listener"));
      c.password->setText(QStringLiteral("player secret"));
      QTest::mouseClick(accept ? c.ok : c.cancel, Qt::LeftButton);
      return box.result() == QDialog::Accepted;
    };
    ASSERT_TRUE(dialog->controls().rtspServerAction->isEnabled());
    dialog->controls().rtspServerAction->trigger();
    const auto expected = ServeFields(accept ? ServingSettings() : s);
    EXPECT_EQ(ServeFields(dialog->members()), expected);
    EXPECT_TRUE(messages_.empty());

    // Kept for the next start, the players' password with them.
    dialog->controls().exitAction->trigger();
    EXPECT_EQ(ServeFields(Store().Load()), expected);
  }
}

TEST_F(EncoderDlgTest, TheRtspServerBoxSpeaksThroughTheWindowsMessages) {
  auto dialog = Open(RtspSettings());
  runDialog_ = [](QDialog& box) {
    const auto& c = dynamic_cast<RtspServerDlg&>(box).controls();
    c.enabled->setChecked(true);
    c.user->setText(QStringLiteral("listener"));
    c.ok->click();  // refused: no password
    return box.result() == QDialog::Accepted;
  };
  dialog->controls().rtspServerAction->trigger();
  EXPECT_EQ(messages_, std::vector<std::string>{"Please enter both a user and a password, or neither."});
  EXPECT_FALSE(dialog->members().serve.enabled);
}

// A session that records what ENCODE handed it and gives up at its connect, so nothing is
// sent anywhere; the window still counts it as streaming until STOP.
class GivingUpKind : public OutputKind {
 public:
  ConnectResult Connect(Output&) override { return ConnectResult(ConnectOutcome::GiveUp); }
  void NotifyConnectionLost(Output&, std::string) override {}
};
std::unique_ptr<EncoderSession> MakeRecordOnlySession(SessionObserver& observer) {
  return std::make_unique<EncoderSession>(
      observer, SessionTimers{}, SessionSeams{[](const StreamParams&) { return std::make_unique<GivingUpKind>(); }, {}, {}});
}

// A session factory that makes RecordOnlySessions; `started` points at the latest one, and
// `bridge`, when given, at the window's observer of it, through which a test plays the
// session's notifications.
std::function<std::unique_ptr<EncoderSession>(int, SessionObserver&)> RecordOnlySessions(
    EncoderSession*& started, SessionObserver** bridge = nullptr) {
  return [&started, bridge](int, SessionObserver& observer) {
    auto session = MakeRecordOnlySession(observer);
    started = session.get();
    if (bridge != nullptr) *bridge = &observer;
    return session;
  };
}

// ENCODE refuses a destination it could never reach, at the field to mend, and takes a port
// typed into the address into "Port", where the stream reads it from.
TEST_F(EncoderDlgTest, EncodeRefusesAnAddressOrPortThatCannotWorkAndTakesAPortFromTheAddress) {
  const QString range = QStringLiteral("Please enter an integer between 1 and 65535.");
  const QString noAddress = QStringLiteral("Please enter the server's address, such as http://radio.example.net.");
  struct Row {
    const char* what;
    int destination;
    const char* url;
    const char* port;
    QString message;  // empty: the stream starts
    QLineEdit* EncoderDlg::Controls::*focus;
    const char* host = nullptr;  // what the session is handed
    int sessionPort = 0;
  };
  const Row rows[] = {
      {"port 0", 3, "http://host", "0", range, &EncoderDlg::Controls::port},
      {"port 99999", 2, "http://host", "99999", range, &EncoderDlg::Controls::port},
      {"RTSP port 65536", 0, "rtsp://host", "65536", range, &EncoderDlg::Controls::port},
      {"an empty address", 3, "", "8000", noAddress, &EncoderDlg::Controls::url},
      {"only a scheme", 0, "rtsp://", "554", noAddress, &EncoderDlg::Controls::url},
      {"a port in the address out of range", 3, "http://host:70000", "8000", range, &EncoderDlg::Controls::url},
      {"a port in the address", 3, "http://host:8443", "8000", {}, &EncoderDlg::Controls::port, "host", 8443},
      {"an RTSP port in the address", 0, "rtsp://127.0.0.1:8554", "554", {}, nullptr, "127.0.0.1", 8554},
      {"the last port there is", 2, "http://host", "65535", {}, nullptr, "host", 65535},
      // Multicast picks its own group and port: whatever the hidden fields hold does not matter.
      {"multicast", 1, "", "0", {}, nullptr, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    messages_.clear();
    Settings s = RtspSettings();
    s.destination.method = *DestinationFromIndex(row.destination);
    EncoderSession* started = nullptr;
    sessionFactory_ = RecordOnlySessions(started);
    auto dialog = Open(s);
    const auto& c = dialog->controls();
    if (row.destination != 1) {
      c.url->setText(QString::fromUtf8(row.url));
      c.port->setText(QString::fromUtf8(row.port));
    }
    c.encode->click();
    if (!row.message.isEmpty()) {
      EXPECT_EQ(messages_, std::vector<std::string>{row.message.toStdString()});
      EXPECT_EQ(started, nullptr);
      EXPECT_FALSE(dialog->streaming());
      EXPECT_EQ(dialog->focusWidget(), c.*row.focus);
      EXPECT_TRUE(c.url->isEnabled());
      continue;
    }
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    if (row.destination != 1) {
      EXPECT_EQ(started->params().host, row.host);
      EXPECT_EQ(started->params().port, row.sessionPort);
      // The fields show the move of the port, and it is what the settings keep.
      EXPECT_EQ(c.port->text().toInt(), row.sessionPort);
      EXPECT_FALSE(c.url->text().contains(QString(":%1").arg(row.sessionPort)));
      EXPECT_EQ(dialog->members().destination.port, row.sessionPort);
    }
    c.encode->click();  // STOP
  }
}

// Line 3 under the retry line says why the attempt failed; once connected it is the
// destination again. A failure beside the stream comes first, where a line too long for the
// box still shows it, and in the alarm colour.
TEST_F(EncoderDlgTest, LineThreeSaysWhyARetryCameAndPutsFailuresFirst) {
  EncoderSession* started = nullptr;
  SessionObserver* bridge = nullptr;
  sessionFactory_ = RecordOnlySessions(started, &bridge);
  Settings s = RtspSettings();
  s.destination.method = Destination::Icecast2;
  s.destination.url = "http://radio.example.net";
  s.destination.port = 8000;
  s.destination.fileName = "live.aac";
  auto dialog = Open(s);
  const auto& c = dialog->controls();
  c.encode->click();
  ASSERT_NE(bridge, nullptr);
  // The session's own steps first (it then waits for STOP), so they cannot land among ours.
  const QString connecting = QString::fromUtf8(SessionStepText(SessionStep::Connecting).data());
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.status->line1() == connecting; }, 5000));
  auto line3Becomes = [&](const QString& text) {
    return QTest::qWaitFor([&] { return c.status->line3() == text; }, 5000);
  };

  Notification lost = Notification::Lost(StreamFamily::Http);
  lost.text = "The server refused the password.";
  bridge->Notify(lost);
  EXPECT_TRUE(line3Becomes("The server refused the password.")) << c.status->line3().toStdString();
  EXPECT_EQ(c.status->line2(), "Retrying: HTTP over TCP connection failed.");
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kRetryText);

  bridge->Notify(Notification::Status(SessionStep::Connected));
  const QString destination = QStringLiteral("http://radio.example.net:8000/live.aac");
  EXPECT_TRUE(line3Becomes(destination)) << c.status->line3().toStdString();
  // The retry line stays until the elapsed time replaces it a second later; line 3 with it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.status->line2().startsWith("Encoding"); }, 5000));
  bridge->Notify(Notification::Recording(RecordingStatus::Recording, "/srv/rec/a.aac"));
  EXPECT_TRUE(line3Becomes(destination + "  |  Recording to /srv/rec/a.aac")) << c.status->line3().toStdString();
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kNormalText);
  bridge->Notify(Notification::Recording(RecordingStatus::Stopped, "Recording stopped: No space left on device"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.status->line3().startsWith("Recording stopped"); }, 5000))
      << c.status->line3().toStdString();
  EXPECT_TRUE(c.status->line3().endsWith(destination)) << c.status->line3().toStdString();
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kRetryText);

  // An input that went away needs no cause: its own line says it.
  bridge->Notify(Notification::InputLost());
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.status->line2() == "Retrying: sound input lost."; }, 5000));
  EXPECT_FALSE(c.status->line3().contains("password"));
  c.encode->click();  // STOP
}

// A second Space press after ENCODE stops the stream instead of ending the program, and no
// way out of the window ends a live stream without a question whose default is No.
TEST_F(EncoderDlgTest, TheFocusStaysOnEncodeAndEveryExitAsksWhileStreaming) {
  EncoderSession* started = nullptr;
  sessionFactory_ = RecordOnlySessions(started);
  auto dialog = Open(RtspSettings());
  const auto& c = dialog->controls();
  dialog->show();
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  c.encode->setFocus();
  QTest::keyClick(c.encode, Qt::Key_Space);
  ASSERT_TRUE(dialog->streaming());
  EXPECT_EQ(QApplication::focusWidget(), c.encode);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_FALSE(dialog->streaming());
  EXPECT_EQ(QApplication::focusWidget(), c.encode);
  EXPECT_TRUE(dialog->isVisible());

  // Idle, nothing to ask: these are for a running stream only.
  QTest::keyClick(c.encode, Qt::Key_Space);
  ASSERT_TRUE(dialog->streaming());
  const std::string question = "Stop the stream and exit?";
  confirmAnswer_ = false;
  QTest::mouseClick(c.exit, Qt::LeftButton);
  c.exitAction->trigger();
  dialog->close();
  EXPECT_EQ(questions_, std::vector<std::string>(3, question));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->streaming());

  // Yes: the stream stops, the settings are saved, the window goes; asked once.
  confirmAnswer_ = true;
  questions_.clear();
  c.name->setText(QStringLiteral("typed"));  // closed while streaming; Exit still copies it
  QTest::mouseClick(c.exit, Qt::LeftButton);
  EXPECT_EQ(questions_, std::vector<std::string>{question});
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(dialog->streaming());
  EXPECT_EQ(Store().Load().stream.name, "typed");

  // The title bar's close, and a window with nothing running.
  for (const bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming" : "idle");
    questions_.clear();
    auto other = Open(RtspSettings());
    other->show();
    if (streaming) other->controls().encode->click();
    other->close();
    EXPECT_EQ(questions_.size(), streaming ? 1u : 0u);
    EXPECT_FALSE(other->isVisible());
    EXPECT_FALSE(other->streaming());
  }
}

// The list shows the presets sorted while the settings keep naming them by the table's index.
TEST_F(EncoderDlgTest, ThePresetListIsSortedAndStoresTheTablesIndex) {
  Settings s = RtspSettings();
  s.stream.presetIndex = 27;  // "AAC Stereo 128-kbps 44.1-kHz", appended after the 26 first rows
  auto dialog = Open(s);
  const auto& c = dialog->controls();
  ASSERT_EQ(c.preset->count(), kPresetCount);
  const std::array<int, kPresetCount> order = PresetsInListOrder();
  for (int row = 0; row < kPresetCount; ++row) {
    EXPECT_EQ(c.preset->itemText(row).toStdString(), kEncoderPresets[static_cast<size_t>(order[row])].displayText);
  }
  EXPECT_EQ(c.preset->currentText(), "AAC Stereo 128-kbps 44.1-kHz");
  // It sits among the AAC stereo rows, just after the 96-kbps ones.
  EXPECT_EQ(c.preset->itemText(c.preset->currentIndex() - 1), "AAC Stereo 96-kbps 48-kHz");

  c.preset->setCurrentIndex(c.preset->findText(QStringLiteral("aacPlus Stereo v2 24-kbps 44.1-kHz")));
  EXPECT_EQ(dialog->members().stream.presetIndex, 23);
  // The note under the list follows the choice: 24 kbit/s is 10.8 MB an hour.
  EXPECT_EQ(c.presetNote->text(), "HE-AAC v2 (SBR and parametric stereo), stereo, captured at 44.1 kHz\n"
                                  "24 kbit/s: about 11 MB an hour for each listener");
  c.preset->setCurrentIndex(c.preset->findText(QStringLiteral("AAC Mono 16-kbps 24-kHz")));
  EXPECT_EQ(dialog->members().stream.presetIndex, 0);
  EXPECT_EQ(c.presetNote->text(), "AAC-LC, mono, captured at 24 kHz\n16 kbit/s: about 7 MB an hour for each listener");
  c.preset->setCurrentIndex(c.preset->findText(QStringLiteral("aacPlus Stereo 64-kbps 48-kHz")));
  QTest::mouseClick(c.exit, Qt::LeftButton);
  EXPECT_EQ(Store().Load().stream.presetIndex, 39);

}

// Multicast: the session gets the SDP file's place (the stored "SDP File", else the default
// place), and once connected the status box says where players find the file, or that there
// is none.
TEST_F(EncoderDlgTest, MulticastNamesTheSdpFilesPlaceInTheStatusBox) {
  const test::ScopedVariable state("STATE_DIRECTORY", nullptr);
  const test::ScopedVariable xdg("XDG_STATE_HOME", "/var/state-test");
  struct Row {
    const char* what;
    const char* stored;  // "SDP File"
    SdpFilePlace place;
    const char* written;  // what the session reports as written; "" when it could not
    const char* line3;
  };
  const Row rows[] = {
      {"the default place", "", {"/var/state-test/quorvalet-encoder/multicast.sdp", true},
       "/var/state-test/quorvalet-encoder/multicast.sdp",
       "Multicast Address: 239.1.2.3:5004  |  SDP file: /var/state-test/quorvalet-encoder/multicast.sdp"},
      {"the stored place", "/srv/sdp/radio.sdp", {"/srv/sdp/radio.sdp", false}, "/srv/sdp/radio.sdp",
       "Multicast Address: 239.1.2.3:5004  |  SDP file: /srv/sdp/radio.sdp"},
      {"not written", "/srv/sdp/radio.sdp", {"/srv/sdp/radio.sdp", false}, "",
       "Multicast Address: 239.1.2.3:5004  |  no SDP file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Settings s;
    s.destination.method = Destination::RtpMulticast;
    s.destination.sdpFile = row.stored;
    EncoderSession* started = nullptr;
    SessionObserver* bridge = nullptr;
    sessionFactory_ = RecordOnlySessions(started, &bridge);
    auto dialog = Open(s);
    const auto& c = dialog->controls();
    c.encode->click();
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->params().sdpFile, row.place);
    bridge->Notify(Notification::Status(SessionStep::Connected, "Multicast Address: 239.1.2.3:5004", row.written));
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.status->line3() == QString::fromUtf8(row.line3); }, 5000))
        << c.status->line3().toStdString();
    // The fields say it too: the group drawn for this start, its port and the file's place.
    EXPECT_EQ(c.url->text(), "239.1.2.3");
    EXPECT_EQ(c.port->text(), "5004");
    EXPECT_EQ(c.fileName->text().toStdString(), row.place.path);
    c.encode->click();  // STOP
    EXPECT_TRUE(c.url->text().isEmpty());
    EXPECT_FALSE(c.url->placeholderText().isEmpty());
  }
}

TEST_F(EncoderDlgTest, EncodeHandsTheSessionTheBuiltInServerAndItsMenuItemWaitsForStop) {
  for (const bool serve : {false, true}) {
    SCOPED_TRACE(serve ? "serving" : "not serving");
    Settings s = ServingSettings();
    s.serve.enabled = serve;
    EncoderSession* started = nullptr;
    sessionFactory_ = RecordOnlySessions(started);
    auto dialog = Open(s);
    const auto& c = dialog->controls();
    ASSERT_TRUE(c.rtspServerAction->isEnabled());
    c.encode->click();
    ASSERT_NE(started, nullptr);
    ASSERT_TRUE(dialog->streaming());
    EXPECT_FALSE(c.rtspServerAction->isEnabled());

    const std::optional<RtspServerConfig>& config = started->params().serve;
    ASSERT_EQ(config.has_value(), serve);
    if (serve) {
      EXPECT_EQ(config->port, 8600);
      EXPECT_EQ(config->bindAddress, "127.0.0.1");
      EXPECT_EQ(config->user, "listener");
      EXPECT_EQ(config->password, "player secret");
      EXPECT_EQ(config->mountPath, "/live");
    }

    c.encode->click();  // STOP
    EXPECT_FALSE(dialog->streaming());
    EXPECT_TRUE(c.rtspServerAction->isEnabled());
  }
}

// A stored half login of the built-in server (a hand-edited file) would let every player in:
// ENCODE refuses it as the headless front end does, says which half is missing and opens the
// server's box at that field; with the login completed there, the next ENCODE starts.
TEST_F(EncoderDlgTest, EncodeRefusesHalfALoginOfTheBuiltInServerAndOpensItsBoxAtTheMissingField) {
  const struct {
    const char* what;
    const char* user;
    const char* password;
    const char* message;  // null: the stream starts at once
  } rows[] = {
      {"user without password", "listener", "",
       "The RTSP server has a user but no password:\nevery player could listen without logging in.\n\n"
       "Please enter both a user and a password, or neither.\n(Settings \u2192 RTSP Server)"},
      {"password without user", "", "player secret",
       "The RTSP server has a password but no user:\nevery player could listen without logging in.\n\n"
       "Please enter both a user and a password, or neither.\n(Settings \u2192 RTSP Server)"},
      {"both", "listener", "player secret", nullptr},
      {"neither: an open server, as chosen", "", "", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    messages_.clear();
    Settings s = ServingSettings();
    s.serve.user = row.user;
    s.serve.password = row.password;
    EncoderSession* started = nullptr;
    int startedCount = 0;
    sessionFactory_ = [&](int, SessionObserver& observer) {
      auto session = MakeRecordOnlySession(observer);
      started = session.get();
      ++startedCount;
      return session;
    };
    const bool userMissing = std::string(row.user).empty();
    int boxesOpened = 0;
    // The box completes the login at the field it opened on.
    runDialog_ = [&](QDialog& box) {
      ++boxesOpened;
      const auto& c = dynamic_cast<RtspServerDlg&>(box).controls();
      QLineEdit* missing = userMissing ? c.user : c.password;
      EXPECT_EQ(box.focusWidget(), missing);
      missing->setText(userMissing ? QStringLiteral("listener") : QStringLiteral("player secret"));
      c.ok->click();
      return box.result() == QDialog::Accepted;
    };
    auto dialog = Open(s);
    const auto& c = dialog->controls();
    c.encode->click();
    if (!row.message) {
      EXPECT_TRUE(messages_.empty());
      EXPECT_EQ(boxesOpened, 0);
      ASSERT_TRUE(dialog->streaming());
      ASSERT_EQ(started->params().serve.has_value(), true);
      EXPECT_EQ(started->params().serve->user, row.user);
      EXPECT_EQ(started->params().serve->password, row.password);
      c.encode->click();  // STOP
      continue;
    }
    EXPECT_EQ(messages_, std::vector<std::string>{row.message});
    EXPECT_FALSE(dialog->streaming());
    EXPECT_EQ(startedCount, 0);
    EXPECT_EQ(boxesOpened, 1);
    // Idle again: the fields and ENCODE are open.
    EXPECT_EQ(c.encode->text(), QStringLiteral("ENCODE"));
    EXPECT_TRUE(c.encode->isEnabled());
    EXPECT_TRUE(c.url->isEnabled());

    c.encode->click();
    ASSERT_TRUE(dialog->streaming());
    EXPECT_EQ(messages_.size(), 1u);
    ASSERT_TRUE(started->params().serve.has_value());
    EXPECT_EQ(started->params().serve->user, "listener");
    EXPECT_EQ(started->params().serve->password, "player secret");
    c.encode->click();  // STOP
  }
}

// The RTSP user name goes into every request's Authorization line: ENCODE refuses one with a
// control byte (stored by a hand-edited file, or typed) with a message at the User field, and
// starts with an ordinary one.
TEST_F(EncoderDlgTest, EncodeRefusesAnRtspUserWithControlCharactersAtTheUserField) {
  const struct {
    const char* what;
    std::string stored;
    std::optional<QString> typed;  // typed into the field over the stored name
    bool refused;
  } rows[] = {
      {"stored with a line break", "talvo\r\nX-Injected: 1", std::nullopt, true},
      {"stored with a NUL byte", std::string("tal\0vo", 6), std::nullopt, true},
      {"typed with a tab", "talvo", QStringLiteral("tal\tvo"), true},
      {"ordinary", "talvo", std::nullopt, false},
      {"ordinary, with a space and non-ASCII letters", "J\xC3\xBCrgen M", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    messages_.clear();
    sessionsAsked_ = 0;
    Settings s = RtspSettings();
    s.destination.user = row.stored;
    s.destination.password = "s3cret";
    EncoderSession* started = nullptr;
    sessionFactory_ = RecordOnlySessions(started);
    auto dialog = Open(s);
    const auto& c = dialog->controls();
    if (row.typed) c.user->setText(*row.typed);
    c.encode->click();
    if (!row.refused) {
      EXPECT_TRUE(messages_.empty());
      ASSERT_TRUE(dialog->streaming());
      EXPECT_EQ(started->params().user, row.stored);
      c.encode->click();  // STOP
      continue;
    }
    EXPECT_EQ(messages_, std::vector<std::string>{std::string(kRtspUserControlText)});
    EXPECT_FALSE(dialog->streaming());
    EXPECT_EQ(sessionsAsked_, 0);
    EXPECT_EQ(dialog->focusWidget(), c.user);
    // Idle again: the fields and ENCODE are open.
    EXPECT_EQ(c.encode->text(), QStringLiteral("ENCODE"));
    EXPECT_TRUE(c.encode->isEnabled());
    EXPECT_TRUE(c.user->isEnabled());
  }
}

// ENCODE starts the stored title source, and none for a hand-edited "Metadata Type" outside the
// list; that value is saved again as the file held it.
TEST_F(EncoderDlgTest, EncodeStartsTheStoredTitleSourceAndNoneForATypeOutsideTheList) {
  const struct {
    int32_t type;
    bool runs;
    std::vector<std::string> messages;
  } rows[] = {
      {-1, false, {}},
      {0, true, {}},
      {1, true, {}},
      // The serial source opens its device at once: this one is missing, so it says so.
      {2, false, {std::string(MetadataFailureText(MetadataFailure::ComPort))}},
      {3, true, {}},
      {4, false, {}},
      {99, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    messages_.clear();
    Settings s;
    s.destination.method = Destination::Icecast2;  // Icecast2: a destination that takes titles
    s.destination.url = "http://127.0.0.1";
    s.destination.port = 8000;
    s.destination.fileName = "live.aac";
    s.metadata.enabled = true;
    s.metadata.source = row.type;
    s.metadata.fileLocation = (dir_ / "title.txt").string();
    s.metadata.serialDevice = (dir_ / "no-such-tty").string();
    s.metadata.otsDjServer = "127.0.0.1";
    s.metadata.pollIntervalSeconds = 3600;  // no poll comes before STOP
    sessionFactory_ = [](int, SessionObserver& observer) { return MakeRecordOnlySession(observer); };
    auto dialog = Open(s);
    const auto& c = dialog->controls();
    c.encode->click();
    ASSERT_TRUE(dialog->streaming());
    EXPECT_EQ(dialog->titleSourceRunning(), row.runs);
    EXPECT_EQ(messages_, row.messages);
    c.encode->click();  // STOP
    EXPECT_FALSE(dialog->titleSourceRunning());

    c.exitAction->trigger();
    const Settings saved = Store().Load();
    EXPECT_EQ(saved.metadata.source, row.type);
    EXPECT_EQ(saved.metadata.enabled, row.messages.empty());
  }
}

// Settings → Recording: what the box accepts is kept (Exit saves it) and handed to the next
// ENCODE; Cancel changes nothing; the item is greyed while streaming.
TEST_F(EncoderDlgTest, SettingsRecordingTakesOverWhatTheBoxAcceptsAndEncodeHandsItToTheSession) {
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "OK" : "Cancel");
    Settings s = ServingSettings();
    s.serve.enabled = false;
    EncoderSession* started = nullptr;
    sessionFactory_ = RecordOnlySessions(started);
    auto dialog = Open(s);
    runDialog_ = [accept](QDialog& box) {
      auto& recording = dynamic_cast<RecordingDlg&>(box);
      EXPECT_FALSE(recording.enabledBox()->isChecked());
      EXPECT_FALSE(recording.patternEdit()->isEnabled());
      recording.enabledBox()->setChecked(true);
      EXPECT_TRUE(recording.patternEdit()->isEnabled());
      recording.patternEdit()->setText(QStringLiteral("  /srv/archive/{name}-%H.aac "));
      recording.splitBox()->setValue(15);
      if (accept) {
        box.accept();
      } else {
        box.reject();
      }
      return box.result() == QDialog::Accepted;
    };
    const auto& c = dialog->controls();
    ASSERT_TRUE(c.recordingAction->isEnabled());
    c.recordingAction->trigger();
    EXPECT_EQ(dialog->members().recording.enabled, accept);

    c.encode->click();
    ASSERT_NE(started, nullptr);
    EXPECT_FALSE(c.recordingAction->isEnabled());
    const std::optional<RecordingConfig>& record = started->params().record;
    ASSERT_EQ(record.has_value(), accept);
    if (accept) {
      EXPECT_EQ(record->pattern, "/srv/archive/{name}-%H.aac");
      EXPECT_EQ(record->splitMinutes, 15);
    }
    c.encode->click();  // STOP
    EXPECT_TRUE(c.recordingAction->isEnabled());

    dialog->controls().exitAction->trigger();
    const Settings saved = Store().Load();
    EXPECT_EQ(saved.recording.enabled, accept);
    EXPECT_EQ(saved.recording.splitMinutes, accept ? 15 : kDefaultSplitMinutes);
  }
}

// ---- Where the password is kept --------------------------------------------------------

using test::IcecastWithPassword;
using test::StoredPass;

// The note sits on a row of its own under the Pass field's right end, inside the frame, and
// touches neither the fields nor the status box below, whatever the font.
void ExpectNoteLaidOut(const EncoderDlg& dialog) {
  const auto& c = dialog.controls();
  const QRect note = c.passwordPlace->geometry();
  for (const GroupBox* box : dialog.findChildren<GroupBox*>()) {
    if (box->caption() == "Destination Server") {
      EXPECT_TRUE(box->geometry().contains(note));
    }
  }
  EXPECT_FALSE(note.intersects(c.password->geometry()));
  EXPECT_FALSE(note.intersects(c.status->geometry()));
  EXPECT_FALSE(note.intersects(c.user->geometry()));
  EXPECT_EQ(note.right(), c.password->geometry().right());
  EXPECT_GE(note.width(), c.passwordPlace->fontMetrics().horizontalAdvance(c.passwordPlace->text()));
}

enum class KeyringOffered { None, NoBus, BusWithoutKeyring };

struct NoKeyringRow {
  const char* what;
  KeyringOffered offered;
};

// Without a keyring that answers, the window works as before: the stored password shows, the
// typed one is saved as "Pass", and the note says so.
TEST_F(EncoderDlgTest, WithoutAKeyringThePasswordStaysInTheSettingsFileAndTheNoteSaysSo) {
  const NoKeyringRow rows[] = {
      {"no keyring asked", KeyringOffered::None},
      {"no session bus", KeyringOffered::NoBus},
      {"a bus without a keyring", KeyringOffered::BusWithoutKeyring},
  };
  for (const NoKeyringRow& row : rows) {
    SCOPED_TRACE(row.what);
    test::PrivateKeyring bus;
    if (row.offered == KeyringOffered::BusWithoutKeyring) {
      ASSERT_TRUE(bus.Start(false)) << bus.Log();
    }
    const test::SessionBusEnvironment environment(bus.address());
    keyring_.reset();
    if (row.offered != KeyringOffered::None) keyring_.emplace();

    auto dialog = Open(IcecastWithPassword("file.test", "stored secret"));
    const auto& c = dialog->controls();
    EXPECT_EQ(c.password->text(), "stored secret");
    EXPECT_EQ(c.passwordPlace->text(), "Password kept in the settings file");
    EXPECT_TRUE(c.password->toolTip().contains("settings file"));
    // Honest about what the file does with it: a cipher with a key the program carries hides
    // the password from a glance, not from anyone who can read the file; the keyring is the
    // safer place.
    for (const QString& said : {c.password->toolTip(), c.passwordPlace->toolTip(),
                                c.password->accessibleDescription()}) {
      EXPECT_TRUE(said.contains("obfuscated")) << said.toStdString();
      EXPECT_TRUE(said.contains("not encrypted")) << said.toStdString();
      EXPECT_FALSE(said.contains(", encrypted")) << said.toStdString();
      EXPECT_TRUE(said.contains("keyring")) << said.toStdString();
    }
    ExpectNoteLaidOut(*dialog);

    c.password->setText(QStringLiteral("typed secret"));
    c.exitAction->trigger();
    EXPECT_EQ(c.passwordPlace->text(), "Password kept in the settings file");
    EXPECT_TRUE(StoredPass(dir_ / "encoder.conf", dir_.path())) << "no Pass key in the file";
    EXPECT_EQ(Store().Load().destination.password, "typed secret");
    EXPECT_TRUE(messages_.empty());
  }
}

// On a desktop with a keyring: a password the file still holds shows and is moved into the
// keyring by the next save; from then on the file has no "Pass" key and the note says where
// the password went.
TEST_F(EncoderDlgTest, WithAKeyringTheStoredPasswordMovesThereAndTheFileKeepsNone) {
  test::PrivateKeyring* shared = test::SharedKeyring();
  ASSERT_NE(shared, nullptr) << "no private keyring (dbus-daemon and gnome-keyring-daemon installed?)";
  const test::SessionBusEnvironment environment(shared->address());
  keyring_.emplace();
  static int serial = 0;
  const std::string host = "dialog-" + std::to_string(++serial) + ".test";
  const std::string key = "icecast2 " + host + ":8000";

  auto before = Open(IcecastWithPassword(host, "old secret"));  // as a program without a keyring left it
  EXPECT_EQ(before->controls().password->text(), "old secret");
  EXPECT_EQ(before->controls().passwordPlace->text(), "Password kept in the settings file");
  before->controls().exitAction->trigger();
  EXPECT_EQ(before->controls().passwordPlace->text(), "Password kept in the keyring");
  EXPECT_EQ(StoredPass(dir_ / "encoder.conf", dir_.path()), std::nullopt) << "the file still has a Pass key";
  EXPECT_EQ(PasswordKeyring().Read(key).password, "old secret");

  // The next start reads it from the keyring; a changed password goes there too.
  EncoderDlg::Environment env;
  env.enumerateDevices = [] { return std::vector<SoundDevice>{{"Test input", "alsa:qvtest"}}; };
  env.showMessage = [this](QMessageBox::Icon, const QString& text) { messages_.push_back(text.toStdString()); };
  env.keyring = keyring_;
  EncoderDlg after(Store(), env);
  ASSERT_TRUE(after.Init());
  const auto& c = after.controls();
  EXPECT_EQ(c.password->text(), "old secret");
  EXPECT_EQ(c.passwordPlace->text(), "Password kept in the keyring");
  EXPECT_TRUE(c.password->toolTip().contains("keyring"));
  ExpectNoteLaidOut(after);
  c.password->setText(QStringLiteral("new secret"));
  c.exitAction->trigger();
  EXPECT_EQ(PasswordKeyring().Read(key).password, "new secret");
  EXPECT_EQ(StoredPass(dir_ / "encoder.conf", dir_.path()), std::nullopt);
  EXPECT_EQ(Store().Load().destination.password, "");  // the file alone knows none
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
}  // namespace qv
