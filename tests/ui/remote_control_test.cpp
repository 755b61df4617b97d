// Settings → Remote Control and the control port the window runs: what the box's switch greys,
// the checks behind OK, what the caller takes over (and nothing after Cancel), the page's
// address line, its layout; and the window's port as a client on this machine sees it, between
// streams and while one runs: the status box's lines, pushed titles taken only while HTTP push
// is the chosen source, a start that fails said in line 3 (or in a message box just after OK)
// without anything else stopping.
#include "ui/remote_control_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "control_client.h"
#include "loopback_peer.h"
#include "scoped_variable.h"
#include "settings/control_token.h"
#include "session/encoder_session.h"
#include "temp_dir.h"
#include "ui/dialog_units.h"
#include "ui/encoder_dlg.h"
#include "ui/group_box.h"
#include "ui/status_box.h"

namespace qv {

void PrintTo(const ControlSettings& v, std::ostream* os) {
  *os << "{enabled " << v.enabled << ", '" << v.address << "':" << v.port << ", token file '" << v.tokenFile << "'}";
}

namespace {

using Controls = RemoteControlDlg::Controls;

// The caller's values before the box.
ControlSettings Previous() { return {false, "127.0.0.1", 8080, "/old/token"}; }

class RemoteControlDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    token_ = (dir_ / "token").string();
    std::ofstream(token_) << "s3cret-token\n";
    empty_ = (dir_ / "empty").string();
    std::ofstream(empty_) << "";
  }

  std::unique_ptr<RemoteControlDlg> Open(const ControlSettings& values) {
    RemoteControlDlg::Environment env;
    env.showMessage = [this](const QString& text) { messages_.push_back(text.toStdString()); };
    env.chooseFile = [this](QWidget*) { return chosen_; };
    env.tokenInEnvironment = [this] { return tokenInEnvironment_; };
    return std::make_unique<RemoteControlDlg>(values, env);
  }
  std::unique_ptr<RemoteControlDlg> Show(const ControlSettings& values) {
    auto dialog = Open(values);
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return dialog;
  }

  test::TempDir dir_{"qv-remote"};
  std::string token_;
  std::string empty_;
  std::vector<std::string> messages_;
  QString chosen_;
  bool tokenInEnvironment_ = false;
};

TEST_F(RemoteControlDlgTest, TheSwitchGreysEveryFieldOfThePortAndNothingElse) {
  auto dialog = Open(Previous());
  const Controls& c = dialog->controls();
  const std::vector<QWidget*> fields = {c.listenFrame, c.addressLabel, c.address,   c.portLabel, c.port,
                                        c.tokenFrame,  c.tokenLabel,   c.tokenFile, c.browse,    c.tokenNote,
                                        c.pageLabel,   c.page};
  auto expectOpen = [&](bool open) {
    for (const QWidget* w : fields) EXPECT_EQ(w->isEnabled(), open) << w->accessibleName().toStdString();
    for (const QWidget* w : std::initializer_list<const QWidget*>{c.enabled, c.ok, c.cancel}) EXPECT_TRUE(w->isEnabled());
  };
  expectOpen(false);
  c.enabled->click();
  expectOpen(true);
  c.enabled->click();
  expectOpen(false);
  EXPECT_TRUE(c.page->isReadOnly());
  // The note says what the port asks of a client beyond this machine.
  EXPECT_TRUE(c.tokenNote->text().contains("127.0.0.1")) << c.tokenNote->text().toStdString();
  EXPECT_TRUE(c.tokenNote->text().contains("token")) << c.tokenNote->text().toStdString();
}

TEST_F(RemoteControlDlgTest, OkChecksTheAddressThePortAndTheTokenAndStaysOpenOnTheFirstFailure) {
  const std::string kAddress = "Please enter an IPv4 or IPv6 address, such as 127.0.0.1 or ::1.";
  const std::string kRange = "Please enter an integer between 1 and 65535.";
  const std::string kTokenNeeded =
      "Beyond this machine the control port needs a token: name a file whose first line is the token, or start the "
      "program with QUORVALET_CONTROL_TOKEN set.";
  const std::string missing = (dir_ / "missing").string();
  enum Field { kNone, kAddressField, kPortField, kTokenField };
  struct Row {
    const char* name;
    bool enabled;
    std::string address, port, tokenFile;
    bool tokenInEnvironment;
    std::string message;  // "": accepted
    Field focus;
    ControlSettings taken;  // after OK, over Previous()
  };
  const Row rows[] = {
      {"this machine without a token", true, "127.0.0.1", "8080", "", false, "", kNone, {true, "127.0.0.1", 8080, ""}},
      {"an empty address is this machine", true, "  ", "9100", "", false, "", kNone, {true, "127.0.0.1", 9100, ""}},
      {"IPv6 loopback", true, "::1", "1", "", false, "", kNone, {true, "::1", 1, ""}},
      {"all of 127/8 is this machine", true, "127.0.0.2", "65535", "", false, "", kNone,
       {true, "127.0.0.2", 65535, ""}},
      {"every interface with a token file, blanks dropped", true, " 0.0.0.0 ", " 8080 ", " " + token_ + " ", false,
       "", kNone, {true, "0.0.0.0", 8080, token_}},
      {"every interface, the token from the environment", true, "::", "8080", "", true, "", kNone,
       {true, "::", 8080, ""}},
      {"every interface without a token", true, "0.0.0.0", "8080", "", false, kTokenNeeded, kTokenField, {}},
      {"a LAN address without a token", true, "192.0.2.10", "8080", "", false, kTokenNeeded, kTokenField, {}},
      {"a token file that is not there", true, "127.0.0.1", "8080", missing, false,
       "Cannot read the control token file " + missing + ".", kTokenField, {}},
      {"a token file with no token", true, "0.0.0.0", "8080", empty_, true,
       "The control token file " + empty_ +
           " must hold the token on its first line: one word of printable characters, at most 4096.",
       kTokenField, {}},
      {"a host name", true, "localhost", "8080", "", false, kAddress, kAddressField, {}},
      {"no address", true, "300.1.2.3", "8080", "", false, kAddress, kAddressField, {}},
      {"IPv6 in brackets", true, "[::1]", "8080", "", false, kAddress, kAddressField, {}},
      {"port 0", true, "127.0.0.1", "0", "", false, kRange, kPortField, {}},
      {"port 65536", true, "127.0.0.1", "65536", "", false, kRange, kPortField, {}},
      {"port text", true, "127.0.0.1", "http", "", false, kRange, kPortField, {}},
      // Only the first failing field speaks.
      {"the address before the port", true, "x", "0", "", false, kAddress, kAddressField, {}},
      // Switched off: nothing is checked, and the caller keeps the rest.
      {"off with bad fields", false, "x", "0", missing, false, "", kNone, Previous()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    messages_.clear();
    tokenInEnvironment_ = row.tokenInEnvironment;
    auto dialog = Show({true, "127.0.0.1", 8080, ""});
    const Controls& c = dialog->controls();
    c.address->setText(QString::fromStdString(row.address));
    c.port->setText(QString::fromStdString(row.port));
    c.tokenFile->setText(QString::fromStdString(row.tokenFile));
    c.enabled->setChecked(row.enabled);
    c.ok->click();

    const bool accepted = row.message.empty();
    EXPECT_EQ(messages_, accepted ? std::vector<std::string>{} : std::vector<std::string>{row.message});
    EXPECT_EQ(dialog->isVisible(), !accepted);
    QWidget* focus = row.focus == kAddressField ? c.address
                     : row.focus == kPortField  ? c.port
                     : row.focus == kTokenField ? c.tokenFile
                                                : nullptr;
    if (focus) {
      EXPECT_EQ(QApplication::focusWidget(), focus);
    }
    ControlSettings target = Previous();
    EXPECT_EQ(dialog->TakeOver(target), accepted);
    EXPECT_EQ(target, accepted ? row.taken : Previous());
  }
}

TEST_F(RemoteControlDlgTest, CancelLeavesTheCallersValuesAndBrowseFillsTheTokenField) {
  auto dialog = Open(Previous());
  const Controls& c = dialog->controls();
  c.enabled->click();
  chosen_ = QString::fromStdString(token_);
  c.browse->click();
  EXPECT_EQ(c.tokenFile->text().toStdString(), token_);
  chosen_.clear();  // a cancelled chooser changes nothing
  c.browse->click();
  EXPECT_EQ(c.tokenFile->text().toStdString(), token_);
  c.port->setText("9000");
  c.cancel->click();
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  ControlSettings target = Previous();
  EXPECT_FALSE(dialog->TakeOver(target));
  EXPECT_EQ(target, Previous());
  EXPECT_TRUE(messages_.empty());
}

TEST_F(RemoteControlDlgTest, ThePageLineFollowsTheAddressAndPortAsTheyAreTyped) {
  const struct {
    const char* address;
    const char* port;
    const char* shown;
  } rows[] = {
      {"127.0.0.1", "8080", "http://127.0.0.1:8080/"},
      {"", "8080", "http://127.0.0.1:8080/"},  // the address an empty field stands for
      {"::1", " 9100 ", "http://[::1]:9100/"},
      {"0.0.0.0", "1", "http://0.0.0.0:1/"},
      {"127.0.0.1", "65536", ""},
      {"127.0.0.1", "80x", ""},
  };
  auto dialog = Show({true, "127.0.0.1", 8080, ""});
  const Controls& c = dialog->controls();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.address) + " / " + row.port);
    c.address->clear();
    QTest::keyClicks(c.address, row.address);
    c.port->clear();
    QTest::keyClicks(c.port, row.port);
    EXPECT_EQ(c.page->text().toStdString(), row.shown);
  }
}

TEST_F(RemoteControlDlgTest, FixedSizeInDialogUnitsWithNoControlsOverlapping) {
  auto dialog = Show({true, "127.0.0.1", 8080, token_});
  const DialogUnits du = DialogUnits::ForFont(dialog->font());
  EXPECT_EQ(dialog->size(), QSize(du.X(200), du.Y(168)));
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
  std::vector<QWidget*> placed;
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    if (qobject_cast<GroupBox*>(w) || w->parentWidget() == dialog.get() ||
        w->parentWidget()->parentWidget() != dialog.get()) {
      continue;
    }
    placed.push_back(w);
  }
  ASSERT_GE(placed.size(), 12u);
  for (size_t i = 0; i < placed.size(); ++i) {
    EXPECT_TRUE(dialog->rect().contains(placed[i]->geometry())) << placed[i]->accessibleName().toStdString();
    if (const auto* label = qobject_cast<const QLabel*>(placed[i]); label && label->wordWrap()) {
      EXPECT_LE(label->heightForWidth(label->contentsRect().width()), label->contentsRect().height())
          << label->text().toStdString();
    } else if (label) {
      EXPECT_LE(label->fontMetrics().horizontalAdvance(QString(label->text()).remove(QLatin1Char('&'))),
                label->contentsRect().width())
          << label->text().toStdString();
    }
    for (size_t j = i + 1; j < placed.size(); ++j) {
      EXPECT_FALSE(placed[i]->geometry().intersects(placed[j]->geometry()))
          << placed[i]->metaObject()->className() << " '" << placed[i]->accessibleName().toStdString() << "' and "
          << placed[j]->metaObject()->className() << " '" << placed[j]->accessibleName().toStdString() << "'";
    }
  }
}

// ---- The window's control port ----------------------------------------------------------------

// A session that gives up at its connect, so nothing is sent anywhere; the window streams until
// STOP, and the test plays its notifications through the window's observer.
class GivingUpKind : public OutputKind {
 public:
  ConnectResult Connect(Output&) override { return ConnectResult(ConnectOutcome::GiveUp); }
  void NotifyConnectionLost(Output&, std::string) override {}
};

class WindowControlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  SettingsStore Store() const { return SettingsStore((dir_ / "encoder.conf").string()); }

  std::unique_ptr<EncoderDlg> Open(const Settings& stored) {
    EXPECT_TRUE(Store().Save(stored));
    EncoderDlg::Environment env;
    env.enumerateDevices = [] { return std::vector<SoundDevice>{{"Test input", "alsa:qvtest"}}; };
    env.createSession = [this](int, SessionObserver& observer) -> std::unique_ptr<EncoderSession> {
      bridge_ = &observer;
      return std::make_unique<EncoderSession>(
          observer, SessionTimers{},
          SessionSeams{[](const StreamParams&) { return std::make_unique<GivingUpKind>(); }, {}, {}});
    };
    env.showMessage = [this](QMessageBox::Icon, const QString& text) { messages_.push_back(text.toStdString()); };
    env.runDialog = [this](QDialog& dialog) { return runDialog_ ? runDialog_(dialog) : false; };
    env.confirm = [](const QString&) { return true; };
    auto window = std::make_unique<EncoderDlg>(Store(), env);
    EXPECT_TRUE(window->Init());
    return window;
  }

  // An Icecast2 stream whose title source is `source`, the control port on a free port.
  Settings Station(int32_t source) {
    Settings s;
    s.destination.method = Destination::Icecast2;
    s.destination.url = "http://radio.example.net";
    s.destination.port = 8000;
    s.destination.fileName = "live.aac";
    s.stream.title = "Before the first song";
    s.metadata.enabled = true;
    s.metadata.source = source;
    s.metadata.fileLocation = (dir_ / "title.txt").string();
    s.metadata.pollIntervalSeconds = 3600;  // no poll comes while the test runs
    s.control.enabled = true;
    s.control.port = test::FreeLoopbackPort();
    EXPECT_NE(s.control.port, 0);
    return s;
  }

  // The session's own steps first (it then waits for STOP), so they cannot land after ours;
  // then "Connected", as a stream that reached its server reports it.
  void Connect(const EncoderDlg& window) {
    const auto& c = window.controls();
    const QString connecting = QString::fromUtf8(SessionStepText(SessionStep::Connecting).data());
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.status->line1() == connecting; }, 30000));
    bridge_->Notify(Notification::Status(SessionStep::Connected));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.status->line1() == "Connected"; }, 30000));
  }

  static nlohmann::json Status(int port) {
    const test::HttpReply reply = test::GetFromControlPort(port, "/status.json");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  test::TempDir dir_{"qv-window-control"};
  const test::ScopedVariable noToken_{kControlTokenEnvironment, nullptr};
  std::vector<std::string> messages_;
  std::function<bool(QDialog&)> runDialog_;
  SessionObserver* bridge_ = nullptr;
};

// Between streams the page says so; a pushed title waits in the Title field for the next
// ENCODE while HTTP push is chosen, and is refused while another source is.
TEST_F(WindowControlTest, BetweenStreamsThePortAnswersAndPushedTitlesWaitInTheTitleField) {
  for (const bool push : {true, false}) {
    SCOPED_TRACE(push ? "HTTP push" : "a title file");
    auto window = Open(Station(push ? MetadataSettings::kHttpPush : MetadataSettings::kFile));
    const int port = window->controlPort();
    ASSERT_NE(port, 0);
    const nlohmann::json status = Status(port);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["streaming"], false);
    EXPECT_TRUE(status["outputs"].empty());
    EXPECT_EQ(status["status"].size(), 3u);

    EXPECT_EQ(test::PushTitleToControlPort(port, "Band+-+Song").status, push ? 204 : 409);
    const auto& c = window->controls();
    if (push) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return c.title->text() == "Band - Song"; }, 5000)) << c.title->text().toStdString();
      EXPECT_EQ(window->members().stream.title, "Band - Song");
      EXPECT_EQ(Status(port)["title"], "Band - Song");
    } else {
      QTest::qWait(50);
      EXPECT_EQ(c.title->text(), "Before the first song");
    }
    EXPECT_TRUE(messages_.empty());
  }
}

// While a stream runs, the status is the box's lines as the operator sees them, with the
// stream's figures; a pushed title goes to the session as any source's title does.
TEST_F(WindowControlTest, WhileStreamingTheStatusIsTheBoxsAndAPushedTitleGoesToTheSession) {
  auto window = Open(Station(MetadataSettings::kHttpPush));
  const int port = window->controlPort();
  ASSERT_NE(port, 0);
  const auto& c = window->controls();
  c.encode->click();
  ASSERT_TRUE(window->streaming());
  ASSERT_NE(bridge_, nullptr);
  Connect(*window);

  nlohmann::json status = Status(port);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["streaming"], true);
  EXPECT_EQ(status["status"][0], "Connected");
  EXPECT_EQ(status["status"][2], c.status->line3().toStdString());
  EXPECT_EQ(status["status"][2], "http://radio.example.net:8000/live.aac");
  ASSERT_EQ(status["outputs"].size(), 1u);
  EXPECT_EQ(status["outputs"][0]["name"], "main");

  EXPECT_EQ(test::PushTitleToControlPort(port, "Band+-+Song").status, 204);
  // The session's own word that it took the title, through the window's observer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Status(port)["title"] == "Band - Song"; }, 5000));
  EXPECT_EQ(c.title->text(), "Band - Song");
  EXPECT_TRUE(window->windowTitle().startsWith("Band - Song")) << window->windowTitle().toStdString();

  c.encode->click();  // STOP
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.status->line1() == "Disconnected"; }, 5000));
  status = Status(port);
  EXPECT_EQ(status["streaming"], false);
  EXPECT_EQ(status["status"][0], "Disconnected");
  EXPECT_TRUE(status["outputs"].empty());
}

// A port that cannot start says why in line 3 and stops nothing; after OK in the box it says so
// in a message too, and starts once the settings let it.
TEST_F(WindowControlTest, AStartThatFailsIsSaidAndStopsNothing) {
  test::LoopbackListener busy;
  ASSERT_TRUE(busy.ok());
  Settings s = Station(MetadataSettings::kFile);
  s.control.port = busy.port();
  auto window = Open(s);
  const auto& c = window->controls();
  const std::string inUse = "The control port cannot listen on http://127.0.0.1:" + std::to_string(busy.port()) +
                            "/: the port is in use.";
  EXPECT_EQ(window->controlPort(), 0);
  EXPECT_EQ(c.status->line3().toStdString(), inUse);
  EXPECT_TRUE(messages_.empty());  // at the program's start nobody asked: no box in the way

  // A stream starts all the same, and line 3 keeps the failure beside its own news.
  c.encode->click();
  ASSERT_TRUE(window->streaming());
  Connect(*window);
  EXPECT_EQ(c.status->line3().toStdString(), inUse + "  |  http://radio.example.net:8000/live.aac");
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kRetryText);

  const int freePort = test::FreeLoopbackPort();
  ASSERT_NE(freePort, 0);
  auto answerBox = [&](const char* address, int port, const std::string& tokenFile) {
    runDialog_ = [=](QDialog& box) {
      const auto& f = dynamic_cast<RemoteControlDlg&>(box).controls();
      f.address->setText(address);
      f.port->setText(QString::number(port));
      f.tokenFile->setText(QString::fromStdString(tokenFile));
      f.ok->click();
      return box.result() == QDialog::Accepted;
    };
    c.remoteControlAction->trigger();
  };
  ASSERT_TRUE(c.remoteControlAction->isEnabled());
  answerBox("127.0.0.1", busy.port(), "");  // the same settings: tried again, in use still
  EXPECT_EQ(messages_, std::vector<std::string>{inUse});
  EXPECT_TRUE(window->streaming());

  messages_.clear();
  answerBox("127.0.0.1", freePort, "");
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  EXPECT_EQ(window->controlPort(), freePort);
  EXPECT_EQ(c.status->line3().toStdString(), "http://radio.example.net:8000/live.aac");
  EXPECT_EQ(Status(freePort)["streaming"], true);
  EXPECT_TRUE(window->streaming());
  c.encode->click();  // STOP
}

// A token file that went missing since it was chosen: the port stays shut rather than open
// without its token, and line 3 says which file.
TEST_F(WindowControlTest, ATokenFileThatCannotBeReadKeepsThePortShut) {
  Settings s = Station(MetadataSettings::kFile);
  s.control.address = "0.0.0.0";
  s.control.tokenFile = (dir_ / "gone").string();
  auto window = Open(s);
  EXPECT_EQ(window->controlPort(), 0);
  EXPECT_EQ(window->controls().status->line3().toStdString(),
            "Cannot read the control token file " + s.control.tokenFile + ".");
  UniqueFd probe;
  EXPECT_FALSE(test::ConnectLoopback(probe, s.control.port, 1000));
}

}  // namespace
}  // namespace qv
