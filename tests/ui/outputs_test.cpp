// Several outputs from one sound input, as the window shows them: Settings → Outputs and its
// editor driven through their widgets, what the settings file then holds (passwords in the
// keyring included), the list while a stream runs, ENCODE's checks of each output, the status
// box's count of connected outputs and the statistics window's columns.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTreeWidget>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoder/encoder_preset.h"
#include "preset_index.h"
#include "private_keyring.h"
#include "product/product.h"
#include "scoped_variable.h"
#include "platform/event.h"
#include "session/output.h"
#include "session/output_kind.h"
#include "session/stream_request.h"
#include "stored_password.h"
#include "temp_dir.h"
#include "ui/encoder_dlg.h"
#include "ui/output_edit_dlg.h"
#include "ui/outputs_dlg.h"
#include "ui/stats_dlg.h"
#include "ui/status_box.h"

namespace qv {

void PrintTo(const OutputSettings& o, std::ostream* os) {
  *os << "{'" << o.name << "' method " << DestinationIndex(o.destination.method) << " '" << o.destination.url << "':"
      << o.destination.port << " file '" << o.destination.fileName << "' user '" << o.destination.user << "' pass "
      << o.destination.password.size() << " bytes, preset " << o.presetIndex << ", titles " << o.sendTitles
      << ", record " << o.record << "}";
}

namespace {

const char* const kMobilePreset = "aacPlus Mono 24-kbps 44.1-kHz";
const char* const kPartnerPreset = "AAC Stereo 128-kbps 48-kHz";

// Connections that reach nothing and wait until the session calls them off (STOP), so nothing
// is sent anywhere and the window counts the stream as running. Each output posts its
// "Connecting" before it enters: once every output has entered, the session posts nothing more
// of its own, and what a test plays through the window's observer cannot land among it.
class WaitingKind : public OutputKind {
 public:
  // Longer than any test holds a stream; STOP ends the wait at once.
  static constexpr int kHoldMs = 60000;
  explicit WaitingKind(std::atomic<int>& entered) : entered_(entered) {}
  ConnectResult Connect(Output& output) override {
    ++entered_;
    WaitForEvent(output.stopEvent(), kHoldMs);
    return ConnectResult(ConnectOutcome::GiveUp);
  }
  void NotifyConnectionLost(Output&, std::string) override {}

 private:
  std::atomic<int>& entered_;
};

class OutputsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  SettingsStore Store() const { return SettingsStore((dir_ / "encoder.conf").string()); }

  // The window over `stored`, its message boxes recorded, its settings boxes run by the test:
  // the Outputs list by onList, each editor by the next of editors (both return what exec()
  // would: whether the box was accepted).
  std::unique_ptr<EncoderDlg> Open(const Settings& stored) {
    EXPECT_TRUE(Store().Save(stored));
    EncoderDlg::Environment env;
    env.enumerateDevices = [] { return std::vector<SoundDevice>{{"Test input", "alsa:qvtest"}}; };
    env.createSession = [this](int, SessionObserver& observer) -> std::unique_ptr<EncoderSession> {
      bridge_ = &observer;
      ++sessions_;
      entered_ = 0;
      return std::make_unique<EncoderSession>(
          observer, SessionTimers{},
          SessionSeams{[this](const StreamParams&) { return std::make_unique<WaitingKind>(entered_); }, {}, {}});
    };
    env.showMessage = [this](QMessageBox::Icon, const QString& text) { messages_.push_back(text.toStdString()); };
    env.runDialog = [this](QDialog& box) {
      // Shown, as exec() would, so clicks land on rows and the focus can be seen.
      box.show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
      if (auto* list = dynamic_cast<OutputsDlg*>(&box)) {
        EXPECT_TRUE(onList_) << "the Outputs list opened unasked";
        return onList_ ? onList_(*list) : false;
      }
      if (auto* editor = dynamic_cast<OutputEditDlg*>(&box)) {
        EXPECT_FALSE(editors_.empty()) << "an editor opened unasked";
        if (editors_.empty()) return false;
        const auto step = std::move(editors_.front());
        editors_.pop_front();
        return step(*editor);
      }
      ADD_FAILURE() << "another box opened";
      return false;
    };
    env.keyring = keyring_;
    env.confirm = [](const QString&) { return true; };
    auto dialog = std::make_unique<EncoderDlg>(Store(), env);
    EXPECT_TRUE(dialog->Init());
    return dialog;
  }

  // Settings → Outputs with `onList` running the list.
  void OpenOutputs(EncoderDlg& dialog, std::function<bool(OutputsDlg&)> onList) {
    onList_ = std::move(onList);
    ASSERT_TRUE(dialog.controls().outputsAction->isEnabled());
    dialog.controls().outputsAction->trigger();
    onList_ = nullptr;
    EXPECT_TRUE(editors_.empty()) << "an editor the test expected did not open";
  }

  // ENCODE, then the wait until the session's outputs (output 1 and `further` more) have all
  // posted what they post of their own.
  void Encode(EncoderDlg& dialog, size_t further) {
    dialog.controls().encode->click();
    ASSERT_TRUE(dialog.streaming()) << (messages_.empty() ? "" : messages_.front());
    ASSERT_TRUE(QTest::qWaitFor([&] { return entered_ == static_cast<int>(further + 1); }, 10000)) << entered_;
  }

  // A notification of the running session, as it would post it.
  void Play(Notification n, size_t output = 0, const std::string& name = {}) {
    ASSERT_NE(bridge_, nullptr);
    n.output = output;
    n.outputName = name;
    bridge_->Notify(std::move(n));
  }

  qv::test::TempDir dir_{"qv-outputs"};
  // The settings file, the SDP file's default place and the recordings all go to the test's folder.
  const test::ScopedVariable home_{"HOME", dir_.path().c_str()};
  const test::ScopedVariable state_{"XDG_STATE_HOME", (dir_ / "state").c_str()};
  std::vector<std::string> messages_;
  std::function<bool(OutputsDlg&)> onList_;
  std::deque<std::function<bool(OutputEditDlg&)>> editors_;
  SessionObserver* bridge_ = nullptr;
  int sessions_ = 0;
  std::atomic<int> entered_{0};
  std::optional<PasswordKeyring> keyring_;
};

// What an operator types into the editor.
struct Typed {
  const char* name;
  int destination;  // the Server list's position
  const char* url;
  const char* port;
  const char* fileName;
  const char* user;
  const char* password;
  const char* preset;
  bool sendTitles;
  bool record;
};

void Retype(QLineEdit* field, const char* text) {
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Delete);
  QTest::keyClicks(field, QString::fromUtf8(text));
}

// Fills the editor as typed and presses OK; accepted when the checks passed.
bool TypeAndOk(OutputEditDlg& editor, const Typed& t) {
  const auto& c = editor.controls();
  Retype(c.name, t.name);
  c.destination->setCurrentIndex(t.destination);
  Retype(c.url, t.url);
  Retype(c.port, t.port);
  if (c.fileName->isEnabled()) Retype(c.fileName, t.fileName);
  if (c.user->isEnabled()) Retype(c.user, t.user);
  Retype(c.password, t.password);
  c.preset->setCurrentIndex(c.preset->findText(QString::fromUtf8(t.preset)));
  if (c.sendTitles->isChecked() != t.sendTitles) c.sendTitles->click();
  if (c.record->isChecked() != t.record) c.record->click();
  c.ok->click();
  return editor.result() == QDialog::Accepted;
}

// What the settings keep of what was typed.
OutputSettings Kept(const Typed& t) {
  OutputSettings o;
  o.name = t.name;
  o.destination.method = *DestinationFromIndex(t.destination);
  o.destination.url = t.url;
  o.destination.port = std::stoi(t.port);
  o.destination.fileName = t.fileName;
  o.destination.user = t.user;
  o.destination.password = t.password;
  o.presetIndex = test::PresetIndex(t.preset);
  o.sendTitles = t.sendTitles;
  o.record = t.record;
  return o;
}

// The list's rows as the operator reads them: name | destination | preset | state.
std::vector<std::string> Rows(const OutputsDlg& list) {
  std::vector<std::string> rows;
  const QTreeWidget* tree = list.controls().list;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QStringList cells;
    for (int column = 0; column < OutputsDlg::kColumnCount; ++column) cells << tree->topLevelItem(i)->text(column);
    rows.push_back(cells.join(QStringLiteral(" | ")).toStdString());
  }
  return rows;
}

void Select(OutputsDlg& list, int row) {
  QTreeWidget* tree = list.controls().list;
  tree->setCurrentItem(tree->topLevelItem(row));
}

bool Ok(OutputsDlg& list) {
  list.controls().ok->click();
  return list.result() == QDialog::Accepted;
}

Settings IcecastMain() {
  Settings s;
  s.destination.method = Destination::Icecast2;
  s.destination.url = "http://main.example.net";
  s.destination.port = 8000;
  s.destination.fileName = "live.aac";
  return s;
}

// Titles reach SHOUTcast and Icecast2 only: the box is greyed for the RTSP one, which keeps its
// default.
const Typed kMobile{"mobile", 3, "http://ice.example.net", "8010", "/mobile.aac", "", "mobile secret",
                    kMobilePreset, false, false};
const Typed kPartner{"partner", 0, "rtsp://partner.example.net", "554", "feed.sdp", "station", "rtsp secret",
                     kPartnerPreset, true, true};

OutputSettings Output(const Typed& t) { return Kept(t); }

TEST_F(OutputsTest, AddEditAndRemoveThroughTheWidgetsAndTheFileHoldsAGroupForEach) {
  auto dialog = Open(IcecastMain());
  editors_.push_back([](OutputEditDlg& editor) { return TypeAndOk(editor, kMobile); });
  editors_.push_back([](OutputEditDlg& editor) { return TypeAndOk(editor, kPartner); });
  OpenOutputs(*dialog, [](OutputsDlg& list) {
    const auto& c = list.controls();
    EXPECT_TRUE(Rows(list).empty());
    EXPECT_TRUE(c.add->isEnabled());
    EXPECT_FALSE(c.edit->isEnabled());
    EXPECT_FALSE(c.remove->isEnabled());
    c.add->click();
    c.add->click();
    EXPECT_EQ(Rows(list), (std::vector<std::string>{
                              std::string("mobile | Icecast2 | ") + kMobilePreset + " | Not streaming",
                              std::string("partner | RTSP/RTP - Unicast | ") + kPartnerPreset + " | Not streaming"}));
    return Ok(list);
  });
  ASSERT_EQ(dialog->members().outputs, (std::vector<OutputSettings>{Kept(kMobile), Kept(kPartner)}));

  // Saved as the other settings are: each output in a group of its own, the main keys as before.
  dialog->controls().exitAction->trigger();
  {
    QSettings file(QString::fromStdString(Store().FilePath()), QSettings::IniFormat);
    EXPECT_EQ(file.value("Output 2/Output Name").toString(), "mobile");
    EXPECT_EQ(file.value("Output 3/Output Name").toString(), "partner");
    EXPECT_EQ(file.value("Output 3/User").toString(), "station");
    EXPECT_EQ(file.value("Encoder Settings/URL").toString(), "http://main.example.net");
  }
  EXPECT_EQ(Store().Load().outputs, (std::vector<OutputSettings>{Kept(kMobile), Kept(kPartner)}));

  // The next start shows them; Edit opens the output's fields, Remove takes one out.
  auto again = Open(Store().Load());
  editors_.push_back([](OutputEditDlg& editor) {
    const auto& c = editor.controls();
    EXPECT_EQ(c.name->text(), "mobile");
    EXPECT_EQ(c.destination->currentText(), "Icecast2");
    EXPECT_EQ(c.url->text(), "http://ice.example.net");
    EXPECT_EQ(c.port->text(), "8010");
    EXPECT_EQ(c.fileName->text(), "/mobile.aac");
    EXPECT_EQ(c.password->text(), "mobile secret");
    EXPECT_EQ(c.preset->currentText(), kMobilePreset);
    Retype(c.port, "8020");
    c.ok->click();
    return editor.result() == QDialog::Accepted;
  });
  OpenOutputs(*again, [](OutputsDlg& list) {
    const auto& c = list.controls();
    Select(list, 0);
    EXPECT_TRUE(c.edit->isEnabled());
    c.edit->click();
    Select(list, 1);
    c.remove->click();
    EXPECT_EQ(Rows(list).size(), 1u);
    return Ok(list);
  });
  OutputSettings edited = Kept(kMobile);
  edited.destination.port = 8020;
  EXPECT_EQ(again->members().outputs, std::vector<OutputSettings>{edited});
  again->controls().exitAction->trigger();
  QSettings file(QString::fromStdString(Store().FilePath()), QSettings::IniFormat);
  EXPECT_EQ(file.value("Output 2/Port").toInt(), 8020);
  EXPECT_FALSE(file.childGroups().contains("Output 3"));
  EXPECT_TRUE(messages_.empty());
}

// Cancel in the list drops every change made in it, an editor's Cancel that editor's changes.
TEST_F(OutputsTest, CancelDiscardsTheEdits) {
  Settings stored = IcecastMain();
  stored.outputs = {Output(kMobile), Output(kPartner)};
  auto dialog = Open(stored);
  editors_.push_back([](OutputEditDlg& editor) {
    Retype(editor.controls().name, "renamed");
    editor.controls().cancel->click();
    return editor.result() == QDialog::Accepted;
  });
  editors_.push_back([](OutputEditDlg& editor) {
    Typed backup = kMobile;
    backup.name = "backup";
    return TypeAndOk(editor, backup);
  });
  OpenOutputs(*dialog, [](OutputsDlg& list) {
    const auto& c = list.controls();
    Select(list, 0);
    c.edit->click();  // cancelled
    EXPECT_EQ(list.controls().list->topLevelItem(0)->text(OutputsDlg::kNameColumn), "mobile");
    c.remove->click();
    c.add->click();
    EXPECT_EQ(Rows(list).size(), 2u);
    c.cancel->click();
    return list.result() == QDialog::Accepted;
  });
  EXPECT_EQ(dialog->members().outputs, stored.outputs);
}

// The editor's checks at OK, through its fields: the name's, then the port's and the
// address's as the main window makes them. A refusal leaves it open at the field to mend.
TEST_F(OutputsTest, TheEditorRefusesWhatCouldNotNameOrReachAnOutput) {
  const std::string longest(OutputEditDlg::kNameLimit, 'x');
  const std::string tooLong(OutputEditDlg::kNameLimit + 1, 'x');
  enum Field { kNone, kName, kUrl, kPort };
  struct Row {
    const char* what;
    std::string name;  // put in the field as a hand-edited setting would be, not typed
    const char* url;
    const char* port;
    const char* message;  // null: accepted
    Field focus;
  };
  const Row rows[] = {
      {"empty", "", "http://ice.example.net", "8000", "Please enter a name for the output.", kName},
      {"blanks only", "   ", "http://ice.example.net", "8000", "Please enter a name for the output.", kName},
      {"output 1's name", "Main", "http://ice.example.net", "8000",
       "\"main\" is the name of output 1, the main window's destination. Please enter another name.", kName},
      {"another output's, in other case", "MOBILE", "http://ice.example.net", "8000",
       "Another output is already named \"mobile\". Please enter another name.", kName},
      {"a tab", "low\tbitrate", "http://ice.example.net", "8000",
       "The output name must not contain control characters (line breaks, tabs and the like).", kName},
      {"a line break", "low\nbitrate", "http://ice.example.net", "8000",
       "The output name must not contain control characters (line breaks, tabs and the like).", kName},
      {"an equals sign", "low=bitrate", "http://ice.example.net", "8000", "The output name must not contain \"=\".",
       kName},
      {"one character too many", tooLong, "http://ice.example.net", "8000",
       "Please enter no more than 32 characters.", kName},
      {"the longest", longest, "http://ice.example.net", "8000", nullptr, kNone},
      {"blanks around it", "  backup  ", "http://ice.example.net", "8000", nullptr, kNone},
      {"a port that is no number", "backup", "http://ice.example.net", "80a0", "Please enter an integer.", kPort},
      {"port 0", "backup", "http://ice.example.net", "0", "Please enter an integer between 1 and 65535.", kPort},
      {"no host", "backup", "http://", "8000", "Please enter the server's address, such as http://radio.example.net.",
       kUrl},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> shown;
    OutputSettings values;
    values.destination.method = Destination::Icecast2;
    OutputEditDlg editor(values, {"mobile", "partner"},
                         {[&shown](const QString& text) { shown.push_back(text.toStdString()); }});
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    const auto& c = editor.controls();
    c.name->setText(QString::fromStdString(row.name));
    Retype(c.url, row.url);
    Retype(c.port, row.port);
    c.ok->click();
    if (row.message == nullptr) {
      EXPECT_TRUE(shown.empty()) << shown.front();
      EXPECT_EQ(editor.result(), QDialog::Accepted);
      OutputSettings taken;
      ASSERT_TRUE(editor.TakeOver(taken));
      EXPECT_EQ(QString::fromStdString(taken.name), QString::fromStdString(row.name).trimmed());
      continue;
    }
    EXPECT_EQ(shown, std::vector<std::string>{row.message});
    EXPECT_NE(editor.result(), QDialog::Accepted);
    EXPECT_TRUE(editor.isVisible());
    QLineEdit* focus = row.focus == kName ? c.name : row.focus == kUrl ? c.url : c.port;
    EXPECT_EQ(editor.focusWidget(), focus);
  }

  // Typing stops at the limit.
  OutputEditDlg editor(OutputSettings{}, {});
  QTest::keyClicks(editor.controls().name, QString(OutputEditDlg::kNameLimit + 8, QLatin1Char('y')));
  EXPECT_EQ(editor.controls().name->text().size(), OutputEditDlg::kNameLimit);
}

// The editor's destination fields behave as the main window's: switching the Server list
// rewrites the address and file name the same way, keeps each family's port and opens the
// same fields.
TEST_F(OutputsTest, TheEditorsDestinationFieldsFollowTheServerListAsTheMainWindowsDo) {
  Settings start = IcecastMain();
  start.destination.method = Destination::RtspPush;
  start.destination.url = "rtsp://host";
  start.destination.port = 554;
  start.destination.fileName = "live.aac";
  auto main = Open(start);
  OutputSettings values;
  values.destination = start.destination;
  OutputEditDlg editor(values, {});
  const auto& m = main->controls();
  const auto& e = editor.controls();
  struct Pair {
    const char* what;
    QWidget* mainField;
    QWidget* editorField;
  };
  const Pair pairs[] = {{"url", m.url, e.url},         {"port", m.port, e.port},
                        {"user", m.user, e.user},      {"password", m.password, e.password},
                        {"file", m.fileName, e.fileName}, {"rtp", m.rtpType, e.rtpType}};
  // Titles reach an output where the main window's Title field is open.
  const struct {
    int destination;
    const char* port;  // then typed into both, unless null
  } steps[] = {{2, nullptr}, {0, nullptr}, {2, "8010"}, {3, nullptr}, {1, nullptr}, {3, nullptr}, {0, nullptr}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.destination);
    m.destination->setCurrentIndex(step.destination);
    e.destination->setCurrentIndex(step.destination);
    if (step.port != nullptr) {
      Retype(m.port, step.port);
      Retype(e.port, step.port);
    }
    for (const Pair& pair : pairs) {
      SCOPED_TRACE(pair.what);
      EXPECT_EQ(pair.editorField->isEnabled(), pair.mainField->isEnabled());
    }
    EXPECT_EQ(e.sendTitles->isEnabled(), m.title->isEnabled());
    if (step.destination != 1) {  // multicast shows where its stream goes instead
      EXPECT_EQ(e.url->text(), m.url->text());
      EXPECT_EQ(e.port->text(), m.port->text());
      EXPECT_EQ(e.fileName->text(), m.fileName->text());
    }
  }
}

// Titles reach the outputs that take them: an Icecast2 output that is to get them opens the
// Title field and the title sources' box beside an RTSP main destination, which takes none.
TEST_F(OutputsTest, AnOutputThatTakesTitlesOpensTheTitleAndItsSources) {
  Settings stored = IcecastMain();
  stored.destination.method = Destination::RtspPush;
  stored.destination.url = "rtsp://main.example.net";
  stored.destination.port = 554;
  stored.outputs = {Output(kPartner), Output(kMobile)};
  stored.outputs[1].sendTitles = true;
  auto dialog = Open(stored);
  const auto& c = dialog->controls();
  EXPECT_TRUE(c.title->isEnabled());
  EXPECT_TRUE(c.metadataAction->isEnabled());

  editors_.push_back([](OutputEditDlg& editor) {
    EXPECT_TRUE(editor.controls().sendTitles->isEnabled());
    editor.controls().sendTitles->click();
    editor.controls().ok->click();
    return editor.result() == QDialog::Accepted;
  });
  OpenOutputs(*dialog, [](OutputsDlg& list) {
    Select(list, 1);
    list.controls().edit->click();
    return Ok(list);
  });
  ASSERT_FALSE(dialog->members().outputs[1].sendTitles);
  EXPECT_FALSE(c.title->isEnabled());
  EXPECT_FALSE(c.metadataAction->isEnabled());
}

// While a stream runs the list opens to be watched: every output with its state as the
// session reports it, nothing to add, edit or remove. After STOP it can be changed again.
TEST_F(OutputsTest, WhileStreamingTheListShowsEachOutputsStateAndCannotBeChanged) {
  Settings stored = IcecastMain();
  stored.outputs = {Output(kMobile), Output(kPartner)};
  auto dialog = Open(stored);
  const auto& c = dialog->controls();
  Encode(*dialog, 2);
  EXPECT_FALSE(c.rtspServerAction->isEnabled());  // the other boxes close while streaming

  OpenOutputs(*dialog, [this](OutputsDlg& list) {
    const auto& l = list.controls();
    Select(list, 0);
    for (QPushButton* b : {l.add, l.edit, l.remove}) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    auto stateOf = [&](int row) { return l.list->topLevelItem(row)->text(OutputsDlg::kStateColumn).toStdString(); };
    Play(Notification::Status(SessionStep::Connected, "ice"), 1, "mobile");
    Notification lost = Notification::Lost(StreamFamily::Rtp);
    lost.text = "Nothing answers at partner.example.net:554.";
    Play(lost, 2, "partner");
    EXPECT_TRUE(QTest::qWaitFor([&] { return stateOf(0) == "Connected"; }, 5000)) << stateOf(0);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return stateOf(1) == "Retrying: RTP over TCP connection failed. Nothing answers at partner.example.net:554.";
        },
        5000))
        << stateOf(1);
    Play(Notification::InputLost(), 1, "mobile");
    EXPECT_TRUE(QTest::qWaitFor([&] { return stateOf(0) == "Retrying: sound input lost."; }, 5000)) << stateOf(0);
    l.ok->click();
    return list.result() == QDialog::Accepted;
  });
  EXPECT_EQ(dialog->members().outputs, stored.outputs);

  c.encode->click();  // STOP
  editors_.push_back([](OutputEditDlg& editor) {
    editor.controls().cancel->click();
    return false;
  });
  OpenOutputs(*dialog, [](OutputsDlg& list) {
    const auto& l = list.controls();
    EXPECT_EQ(l.list->topLevelItem(0)->text(OutputsDlg::kStateColumn), "Not streaming");
    Select(list, 1);
    EXPECT_TRUE(l.add->isEnabled() && l.edit->isEnabled() && l.remove->isEnabled());
    l.edit->click();
    return false;
  });
}

// ENCODE checks every output as it checks the main destination, and names the one that fails;
// nothing starts.
TEST_F(OutputsTest, EncodeRefusesAnOutputThatCouldNotStartAndNamesIt) {
  struct Row {
    const char* what;
    const char* name;
    const char* url;
    int port;
    const char* message;  // null: the stream starts
  };
  const Row rows[] = {
      {"no host", "mobile", "http://", 8000,
       "Output 3 (mobile) cannot start:\n\nPlease enter the server's address, such as "
       "http://radio.example.net.\n(Settings \u2192 Outputs)"},
      {"port out of range", "mobile", "http://ice.example.net", 70000,
       "Output 3 (mobile) cannot start:\n\nPlease enter an integer between 1 and 65535.\n(Settings \u2192 Outputs)"},
      {"output 1's name, hand-edited", "MAIN", "http://ice.example.net", 8000,
       "Output 3 (MAIN) cannot start:\n\n\"main\" is the name of output 1, the main window's destination. Please "
       "enter another name.\n(Settings \u2192 Outputs)"},
      {"the first output's name again", "Partner", "http://ice.example.net", 8000,
       "Output 3 (Partner) cannot start:\n\nAnother output is already named \"partner\". Please enter another "
       "name.\n(Settings \u2192 Outputs)"},
      {"all well", "mobile", "http://ice.example.net", 8000, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    messages_.clear();
    sessions_ = 0;
    Settings stored = IcecastMain();
    OutputSettings second = Output(kMobile);
    second.name = row.name;
    second.destination.url = row.url;
    second.destination.port = row.port;
    stored.outputs = {Output(kPartner), second};
    auto dialog = Open(stored);
    dialog->controls().encode->click();
    if (row.message == nullptr) {
      EXPECT_TRUE(messages_.empty()) << messages_.front();
      EXPECT_TRUE(dialog->streaming());
      continue;
    }
    EXPECT_EQ(messages_, std::vector<std::string>{row.message});
    EXPECT_FALSE(dialog->streaming());
    EXPECT_EQ(sessions_, 0);
  }
}

// Line 3 ends with how many outputs are connected now; a further output's news never moves
// output 1's lines 1 and 2, and its warnings, recordings and titles carry its name.
TEST_F(OutputsTest, StatusLineThreeCountsTheConnectedOutputsAndTagsTheirLines) {
  Settings stored = IcecastMain();
  stored.outputs = {Output(kMobile), Output(kPartner)};
  auto dialog = Open(stored);
  const auto& c = dialog->controls();
  Encode(*dialog, 2);
  const QString destination = QStringLiteral("http://main.example.net:8000/live.aac");
  auto line3Becomes = [&](const QString& text) {
    return QTest::qWaitFor([&] { return c.status->line3() == text; }, 5000);
  };

  struct Step {
    const char* what;
    Notification n;
    size_t output;
    const char* name;
    QString line3;
  };
  Notification partnerLost = Notification::Lost(StreamFamily::Rtp);
  partnerLost.text = "Nothing answers at partner.example.net:554.";
  const QString mainLostCause = QStringLiteral("The server closed the connection.");
  Notification mainLost = Notification::Lost(StreamFamily::Http);
  mainLost.text = mainLostCause.toStdString();
  const Step steps[] = {
      {"output 1 connects", Notification::Status(SessionStep::Connected), 0, "main",
       destination + "  |  1 of 3 outputs connected"},
      {"mobile connects", Notification::Status(SessionStep::Connected, "ice"), 1, "mobile",
       destination + "  |  2 of 3 outputs connected"},
      {"partner retries", partnerLost, 2, "partner", destination + "  |  2 of 3 outputs connected"},
      {"partner connects", Notification::Status(SessionStep::Connected), 2, "partner",
       destination + "  |  3 of 3 outputs connected"},
      {"partner records", Notification::Recording(RecordingStatus::Recording, "/srv/rec/partner.aac"), 2, "partner",
       destination + "  |  [partner] Recording to /srv/rec/partner.aac  |  3 of 3 outputs connected"},
      {"mobile loses its input", Notification::InputLost(), 1, "mobile",
       destination + "  |  [partner] Recording to /srv/rec/partner.aac  |  2 of 3 outputs connected"},
      {"output 1 retries", mainLost, 0, "main",
       mainLostCause + "  |  [partner] Recording to /srv/rec/partner.aac  |  1 of 3 outputs connected"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const QString line1 = c.status->line1();
    Play(step.n, step.output, step.name);
    EXPECT_TRUE(line3Becomes(step.line3)) << c.status->line3().toStdString();
    if (step.output > 0) {
      EXPECT_EQ(c.status->line1(), line1);
      EXPECT_FALSE(c.status->line2().startsWith("Retrying")) << c.status->line2().toStdString();
    }
  }
  // Output 1's own lines are as they always were.
  EXPECT_EQ(c.status->line2(), "Retrying: HTTP over TCP connection failed.");
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kRetryText);

  Play(Notification::Warning("Warning: the server's certificate is not checked."), 1, "mobile");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return c.status->line2() == "[mobile] Warning: the server's certificate is not checked."; }, 5000))
      << c.status->line2().toStdString();

  // The caption follows the lowest output that sent a title, so titles do not take turns there.
  const QString product = QString::fromUtf8(kProductName);
  Play(Notification::Title("Artist - Song"), 1, "mobile");
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->windowTitle() == "[mobile] Artist - Song (" + product + ")"; }, 5000))
      << dialog->windowTitle().toStdString();
  Play(Notification::Title("Artist - Song"), 0, "main");
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->windowTitle() == "Artist - Song (" + product + ")"; }, 5000))
      << dialog->windowTitle().toStdString();
  Play(Notification::Title("Artist - Other"), 1, "mobile");
  Play(Notification::Warning("after the title"), 1, "mobile");  // in order: the title came first
  EXPECT_TRUE(QTest::qWaitFor([&] { return c.status->line2() == "[mobile] after the title"; }, 5000));
  EXPECT_EQ(dialog->windowTitle(), "Artist - Song (" + product + ")");

  c.encode->click();  // STOP: the count goes with the stream
  EXPECT_TRUE(QTest::qWaitFor([&] { return c.status->line3().isEmpty(); }, 5000)) << c.status->line3().toStdString();
}

// Each output's password goes to the keyring under its own server's entry, the file then holds
// none for it, and the next start reads it back: it is what ENCODE would hand the session.
TEST_F(OutputsTest, OutputPasswordsLiveInTheKeyringAndComeBackAtTheNextStart) {
  test::PrivateKeyring* shared = test::SharedKeyring();
  ASSERT_NE(shared, nullptr) << "no private keyring (dbus-daemon and gnome-keyring-daemon installed?)";
  const test::SessionBusEnvironment environment(shared->address());
  keyring_.emplace();
  static int serial = 0;
  const std::string host = "outputs-" + std::to_string(++serial) + ".test";
  Settings stored = IcecastMain();
  OutputSettings mobile = Output(kMobile);
  mobile.destination.url = "http://" + host;
  stored.outputs = {mobile};
  auto first = Open(stored);  // as a program without a keyring left it: the file holds it
  ASSERT_EQ(first->members().outputs.size(), 1u);
  EXPECT_EQ(first->members().outputs[0].destination.password, "mobile secret");
  first->controls().exitAction->trigger();
  EXPECT_EQ(PasswordKeyring().Read("icecast2 " + host + ":8010").password, "mobile secret");
  {
    QSettings file(QString::fromStdString(Store().FilePath()), QSettings::IniFormat);
    EXPECT_FALSE(file.contains("Output 2/Pass"));
  }
  EXPECT_EQ(Store().Load().outputs[0].destination.password, "");

  EncoderDlg::Environment env;
  env.enumerateDevices = [] { return std::vector<SoundDevice>{{"Test input", "alsa:qvtest"}}; };
  env.keyring = keyring_;
  EncoderDlg again(Store(), env);
  ASSERT_TRUE(again.Init());
  ASSERT_EQ(again.members().outputs.size(), 1u);
  EXPECT_EQ(again.members().outputs[0].destination.password, "mobile secret");
}

// The statistics window: a column for each output, named, and one for all of them; a stream
// to one destination keeps the one unnamed column.
TEST(OutputsStats, AColumnForEachOutputAndTheirSum) {
  StreamStatsSnapshot main;
  main.bytesSent = 1000;
  main.unitsSent = 10;
  main.connected = true;
  main.connectedTime = std::chrono::milliseconds(61000);
  main.totalConnectedTime = std::chrono::milliseconds(61000);
  main.listeners = 3;
  StreamStatsSnapshot mobile;
  mobile.bytesSent = 500;
  mobile.unitsSent = 5;
  mobile.reconnections = 2;
  std::optional<std::vector<OutputStatus>> source =
      std::vector<OutputStatus>{{0, "main", true, main}, {1, "mobile", false, mobile}};
  StatsDlg stats([&] { return source; });
  EXPECT_EQ(stats.ColumnTitles(), (std::vector<QString>{"main", "mobile", "All outputs"}));
  const struct {
    StatsRow row;
    const char* main;
    const char* mobile;
    const char* all;
  } rows[] = {
      {StatsRow::Sent, "1,000 bytes, 10 units", "500 bytes, 5 units", "1,500 bytes, 15 units"},
      {StatsRow::Connected, "0:01:01", "Not connected", "0:01:01"},
      {StatsRow::Reconnections, "0", "2", "2"},
      {StatsRow::Listeners, "3", "\xE2\x80\x94", "3"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(stats.ValueText(row.row, 0), row.main);
    EXPECT_EQ(stats.ValueText(row.row, 1), row.mobile);
    EXPECT_EQ(stats.ValueText(row.row, 2), row.all);
    EXPECT_EQ(stats.ValueText(row.row), row.all);
  }

  // One output: the single column, as a stream to one destination has always shown it.
  source = std::vector<OutputStatus>{{0, "main", true, main}};
  stats.Refresh();
  EXPECT_TRUE(stats.ColumnTitles().empty());
  EXPECT_EQ(stats.ValueText(StatsRow::Sent), "1,000 bytes, 10 units");
  source.reset();
  stats.Refresh();
  EXPECT_EQ(stats.ValueText(StatsRow::Connected), "Not streaming");
}

}  // namespace
}  // namespace qv
