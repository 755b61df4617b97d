// The programme's alarms as the window shows them: Settings → Alarms driven through its
// widgets (what it opens with, what its switches grey, what OK keeps and the settings file then
// holds, what Cancel leaves), and the alarms a session reports: in status line 3 and in the
// caption, how long each stays, and what STOP and the next ENCODE leave of them.
#include "ui/alarms_dlg.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "product/product.h"
#include "session/session_event.h"
#include "temp_dir.h"
#include "ui/dialog_units.h"
#include "ui/encoder_dlg.h"
#include "ui/group_box.h"
#include "ui/stats_dlg.h"
#include "ui/status_box.h"

namespace qv {

void PrintTo(const AlarmConfig& a, std::ostream* os) {
  *os << "{loudness " << a.loudness << ", true peak " << a.truePeak << ", silence " << a.silenceAlarm << " below "
      << a.silenceThreshold << " for " << a.silenceSeconds << " s, clipping " << a.clippingAlarm << ", on silence '"
      << a.onSilence << "', on sound '" << a.onSound << "'}";
}

namespace {

using std::chrono::milliseconds;
using Controls = AlarmsDlg::Controls;

// Every value other than the defaults, within the ranges.
AlarmConfig Edited() {
  AlarmConfig a;
  a.loudness = false;
  a.truePeak = true;
  a.silenceThreshold = -62;
  a.silenceSeconds = 90;
  a.silenceAlarm = true;
  a.clippingAlarm = false;
  a.onSilence = "notify-send \"Dead air\"";
  a.onSound = "/usr/local/bin/on-air --back";
  return a;
}

// What the dialog shows, read back from its widgets.
AlarmConfig Shown(const Controls& c) {
  AlarmConfig a;
  a.loudness = c.loudness->isChecked();
  a.truePeak = c.truePeak->isChecked();
  a.silenceAlarm = c.silenceAlarm->isChecked();
  a.silenceThreshold = c.threshold->value();
  a.silenceSeconds = c.time->value();
  a.onSilence = c.onSilence->text().toStdString();
  a.onSound = c.onSound->text().toStdString();
  a.clippingAlarm = c.clippingAlarm->isChecked();
  return a;
}

void Retype(QLineEdit* field, const QString& text) {
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Delete);
  QTest::keyClicks(field, text);
}

// Types a value into a spin box as an operator does: select all, type, leave the field.
void Retype(QSpinBox* box, int value) {
  box->setFocus();
  box->selectAll();
  QTest::keyClicks(box, QString::number(value));
  QTest::keyClick(box, Qt::Key_Tab);
}

TEST(AlarmsDlg, OpensWithTheValuesItIsGivenAndOutOfRangeOnesAsTheDefaults) {
  AlarmConfig handEdited;  // a settings file edited by hand past the ranges
  handEdited.silenceThreshold = -200;
  handEdited.silenceSeconds = 2;
  AlarmConfig fallback;
  const struct {
    const char* what;
    AlarmConfig given;
    AlarmConfig shown;
  } rows[] = {
      {"the defaults", AlarmConfig{}, AlarmConfig{}},
      {"every value changed", Edited(), Edited()},
      {"out of range", handEdited, fallback},
  };
  for (const auto& row : rows) {
    AlarmsDlg dialog(row.given);
    EXPECT_EQ(Shown(dialog.controls()), row.shown) << row.what;
  }
}

// The switches grey what they switch off, and the threshold's unit follows what is measured.
TEST(AlarmsDlg, TheSwitchesGreyTheirFieldsAndTheUnitFollowsTheLoudnessSwitch) {
  const struct {
    bool loudness;
    bool silence;
  } rows[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.loudness ? "loudness on" : "loudness off") +
                 (row.silence ? ", silence alarm on" : ", silence alarm off"));
    AlarmsDlg dialog(AlarmConfig{});
    const Controls& c = dialog.controls();
    // Clicked from the defaults (both on), as an operator would.
    if (!row.loudness) c.loudness->click();
    if (!row.silence) c.silenceAlarm->click();
    EXPECT_EQ(c.truePeak->isEnabled(), row.loudness);
    EXPECT_EQ(c.truePeakNote->isEnabled(), row.loudness);
    for (const QWidget* w : std::initializer_list<const QWidget*>{c.thresholdLabel, c.threshold, c.thresholdUnit,
                                                                  c.timeLabel, c.time, c.onSilenceLabel, c.onSilence,
                                                                  c.onSoundLabel, c.onSound}) {
      EXPECT_EQ(w->isEnabled(), row.silence) << w->accessibleName().toStdString();
    }
    for (const QWidget* w : std::initializer_list<const QWidget*>{c.loudness, c.silenceAlarm, c.clippingAlarm, c.ok,
                                                                  c.cancel}) {
      EXPECT_TRUE(w->isEnabled()) << w->accessibleName().toStdString();
    }
    EXPECT_EQ(c.thresholdUnit->text(), row.loudness ? "LUFS" : "dBFS");
    EXPECT_EQ(c.threshold->toolTip().contains("LUFS"), row.loudness);
  }
}

// OK refuses a command line the runner could not split, with the field ready to mend, and takes
// it once mended.
TEST(AlarmsDlg, OkRefusesACommandThatCannotBeRead) {
  std::vector<QString> messages;
  AlarmsDlg dialog(AlarmConfig{}, nullptr, [&messages](const QString& text) { messages.push_back(text); });
  dialog.show();
  const Controls& c = dialog.controls();
  c.onSilence->setText(QStringLiteral("/usr/local/bin/notify \"Dead air"));
  c.onSound->setText(QStringLiteral("notify back"));
  QTest::mouseClick(c.ok, Qt::LeftButton);
  EXPECT_EQ(messages, std::vector<QString>{AlarmsDlg::kCommandMessage});
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(c.onSilence->selectedText(), c.onSilence->text()) << "the field is ready to mend";

  c.onSilence->setText(QStringLiteral("/usr/local/bin/notify \"Dead air\""));
  c.onSound->setText(QStringLiteral("notify back\\"));
  QTest::mouseClick(c.ok, Qt::LeftButton);
  EXPECT_EQ(messages.size(), 2u) << "the second field is checked too";
  c.onSound->setText(QStringLiteral("notify back"));
  QTest::mouseClick(c.ok, Qt::LeftButton);
  EXPECT_EQ(messages.size(), 2u);
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  AlarmConfig taken;
  ASSERT_TRUE(dialog.TakeOver(taken));
  EXPECT_EQ(taken.onSilence, "/usr/local/bin/notify \"Dead air\"");
}

TEST(AlarmsDlg, FixedSizeInDialogUnitsWithNoControlsOverlapping) {
  AlarmsDlg dialog(Edited());
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  std::vector<QWidget*> placed;
  for (QWidget* w : dialog.findChildren<QWidget*>()) {
    // Frames hold controls; the panel itself and the fields' own parts are not placed here.
    if (qobject_cast<GroupBox*>(w) || w->parentWidget() == &dialog || w->parentWidget()->parentWidget() != &dialog) {
      continue;
    }
    placed.push_back(w);
  }
  ASSERT_EQ(placed.size(), 15u);
  for (size_t i = 0; i < placed.size(); ++i) {
    EXPECT_TRUE(dialog.rect().contains(placed[i]->geometry())) << placed[i]->accessibleName().toStdString();
    // Every label shows its whole text, both units of the threshold included; every switch
    // has the room its box and text need.
    if (const auto* label = qobject_cast<const QLabel*>(placed[i])) {
      const QString text = label == dialog.controls().thresholdUnit ? AlarmsDlg::ThresholdUnit(false) : label->text();
      EXPECT_LE(label->fontMetrics().horizontalAdvance(QString(text).remove(QLatin1Char('&'))),
                label->contentsRect().width())
          << text.toStdString();
    } else if (const auto* check = qobject_cast<const QCheckBox*>(placed[i])) {
      EXPECT_GE(check->width(), check->sizeHint().width()) << check->text().toStdString();
    }
    for (size_t j = i + 1; j < placed.size(); ++j) {
      EXPECT_FALSE(placed[i]->geometry().intersects(placed[j]->geometry()))
          << placed[i]->metaObject()->className() << " '" << placed[i]->accessibleName().toStdString() << "' and "
          << placed[j]->metaObject()->className() << " '" << placed[j]->accessibleName().toStdString() << "'";
    }
  }
  // Each frame holds the controls that lie on it.
  for (const GroupBox* frame : dialog.findChildren<GroupBox*>()) {
    for (const QWidget* w : placed) {
      const QRect r = w->geometry();
      if (r.top() > frame->geometry().top() && r.top() < frame->geometry().bottom()) {
        EXPECT_TRUE(frame->geometry().contains(r)) << frame->caption().toStdString() << " / "
                                                   << w->accessibleName().toStdString();
      }
    }
  }
}

// Connections that give up at once: nothing is sent anywhere, and the window counts the stream
// as running until STOP.
class GivingUpKind : public OutputKind {
 public:
  ConnectResult Connect(Output&) override { return ConnectResult(ConnectOutcome::GiveUp); }
  void NotifyConnectionLost(Output&, std::string) override {}
};

class AlarmsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  SettingsStore Store() const { return SettingsStore((dir_ / "encoder.conf").string()); }

  static Settings Icecast() {
    Settings s;
    s.destination.method = Destination::Icecast2;
    s.destination.url = "http://radio.example.net";
    s.destination.port = 8000;
    s.destination.fileName = "live.aac";
    return s;
  }

  // The window over `stored`; its settings boxes are run by runDialog_, its sessions give up
  // at their connect and hand the test their observer.
  std::unique_ptr<EncoderDlg> Open(const Settings& stored, milliseconds clippingLineTime = milliseconds(10000)) {
    EXPECT_TRUE(Store().Save(stored));
    EncoderDlg::Environment env;
    env.enumerateDevices = [] { return std::vector<SoundDevice>{{"Test input", "alsa:qvtest"}}; };
    env.createSession = [this](int, SessionObserver& observer) -> std::unique_ptr<EncoderSession> {
      bridge_ = &observer;
      auto session = std::make_unique<EncoderSession>(
          observer, SessionTimers{},
          SessionSeams{[](const StreamParams&) { return std::make_unique<GivingUpKind>(); }, {}, {}});
      started_ = session.get();
      return session;
    };
    env.showMessage = [this](QMessageBox::Icon, const QString& text) { messages_.push_back(text.toStdString()); };
    env.runDialog = [this](QDialog& box) {
      EXPECT_TRUE(runDialog_) << "a box opened unasked";
      return runDialog_ ? runDialog_(box) : false;
    };
    env.confirm = [](const QString&) { return true; };
    env.clippingLineTime = clippingLineTime;
    auto dialog = std::make_unique<EncoderDlg>(Store(), env);
    EXPECT_TRUE(dialog->Init());
    return dialog;
  }

  // ENCODE, and the wait for the session's own step, after which it posts nothing more until
  // STOP: what a test plays cannot land among it.
  void Encode(EncoderDlg& dialog) {
    dialog.controls().encode->click();
    ASSERT_TRUE(dialog.streaming()) << (messages_.empty() ? "" : messages_.front());
    const QString connecting = QString::fromUtf8(SessionStepText(SessionStep::Connecting).data());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.controls().status->line1() == connecting; }, 5000));
  }

  // Plays a notification of the running session and waits until the window has taken it.
  void Play(EncoderDlg& dialog, const Notification& n) {
    ASSERT_NE(bridge_, nullptr);
    bool taken = false;
    bridge_->Notify(n);
    // Queued behind it on the window's thread: runs once the window has handled it.
    QMetaObject::invokeMethod(&dialog, [&taken] { taken = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return taken; }, 5000));
  }

  qv::test::TempDir dir_{"qv-alarms"};
  std::function<bool(QDialog&)> runDialog_;
  SessionObserver* bridge_ = nullptr;
  EncoderSession* started_ = nullptr;
  std::vector<std::string> messages_;
};

// OK keeps the box's values (Exit saves them, read back through the store) and hands them to
// the next ENCODE; Cancel changes nothing; the item is greyed while streaming.
TEST_F(AlarmsWindowTest, SettingsAlarmsKeepsWhatOkTakesSavesItAndHandsItToTheNextEncode) {
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "OK" : "Cancel");
    auto dialog = Open(Icecast());
    const auto& c = dialog->controls();
    runDialog_ = [accept](QDialog& box) {
      auto& alarms = dynamic_cast<AlarmsDlg&>(box);
      const Controls& a = alarms.controls();
      box.show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
      EXPECT_EQ(Shown(a), AlarmConfig{});  // what a first run stores
      a.loudness->click();
      a.truePeak->setChecked(true);  // greyed, but kept for when loudness is on again
      Retype(a.threshold, -62);
      Retype(a.time, 90);
      Retype(a.onSilence, QStringLiteral("  notify-send \"Dead air\" "));
      Retype(a.onSound, QStringLiteral("/usr/local/bin/on-air --back"));
      a.clippingAlarm->click();
      (accept ? a.ok : a.cancel)->click();
      return box.result() == QDialog::Accepted;
    };
    ASSERT_TRUE(c.alarmsAction->isEnabled());
    c.alarmsAction->trigger();
    runDialog_ = nullptr;
    const AlarmConfig expected = accept ? Edited() : AlarmConfig{};
    EXPECT_EQ(dialog->members().alarms, expected);

    Encode(*dialog);
    ASSERT_NE(started_, nullptr);
    EXPECT_EQ(started_->params().alarms, expected);
    EXPECT_FALSE(c.alarmsAction->isEnabled());
    c.encode->click();  // STOP
    EXPECT_TRUE(c.alarmsAction->isEnabled());

    c.exitAction->trigger();
    EXPECT_EQ(Store().Load().alarms, expected);
  }
}

// The silence alarm in line 3, in the alarm colour, and in front of the caption while it
// stands; "Sound is back" in its place until line 3's next news; STOP and a new ENCODE clean.
TEST_F(AlarmsWindowTest, TheSilenceAlarmShowsInLineThreeAndTheCaptionUntilSoundIsBack) {
  auto dialog = Open(Icecast());
  const auto& c = dialog->controls();
  Encode(*dialog);
  Play(*dialog, Notification::Status(SessionStep::Connected));
  Play(*dialog, Notification::Title("Morning Show"));
  const QString destination = QStringLiteral("http://radio.example.net:8000/live.aac");
  const QString caption = QStringLiteral("Morning Show (") + QString::fromUtf8(kProductName) + ")";
  ASSERT_EQ(c.status->line3(), destination);
  ASSERT_EQ(dialog->windowTitle(), caption);

  Play(*dialog, Notification::Alarm(AlarmKind::Silence, milliseconds(30400)));
  EXPECT_EQ(c.status->line3(), "Silence on input for 30 s.  |  " + destination);
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kRetryText);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Silence on input for 30 s. \u2014 ") + caption);
  // Line 1 keeps the connection's state.
  EXPECT_EQ(c.status->line1(), "Connected");
  // A title sent meanwhile goes behind the alarm, which stays in front.
  Play(*dialog, Notification::Title("News"));
  EXPECT_EQ(dialog->windowTitle(),
            QStringLiteral("Silence on input for 30 s. \u2014 News (") + QString::fromUtf8(kProductName) + ")");

  Play(*dialog, Notification::Alarm(AlarmKind::SoundBack, milliseconds(72000)));
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("News (") + QString::fromUtf8(kProductName) + ")");
  EXPECT_EQ(c.status->line3(), "Sound is back after 1 min 12 s.  |  " + destination);
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kNormalText);
  // Line 3's next news takes its place.
  Play(*dialog, Notification::Recording(RecordingStatus::Recording, "/srv/rec/a.aac"));
  EXPECT_EQ(c.status->line3(), destination + "  |  Recording to /srv/rec/a.aac");

  // A silence standing at STOP is gone with it, and the next stream starts clean.
  Play(*dialog, Notification::Alarm(AlarmKind::Silence, milliseconds(30000)));
  ASSERT_TRUE(dialog->windowTitle().startsWith("Silence on input"));
  c.encode->click();  // STOP
  EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(kMainCaption));
  Encode(*dialog);
  EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(kMainCaption));
  Play(*dialog, Notification::Status(SessionStep::Connected));
  EXPECT_EQ(c.status->line3(), destination);
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kNormalText);
  c.encode->click();  // STOP
}

// "Input clipping." shows in the alarm colour for its time, then line 3 is what it was; the
// caption is left alone. The window's time is shortened; waiting for the line to go needs no
// exact timing.
TEST_F(AlarmsWindowTest, ClippingShowsInLineThreeForItsTimeAndThenLineThreeComesBack) {
  auto dialog = Open(Icecast(), milliseconds(1500));
  const auto& c = dialog->controls();
  Encode(*dialog);
  Play(*dialog, Notification::Status(SessionStep::Connected));
  Play(*dialog, Notification::Server(ServerStatus::Failed, "The RTSP server could not start: port 8554 is in use."));
  const QString before = c.status->line3();
  ASSERT_TRUE(before.startsWith("The RTSP server could not start")) << before.toStdString();
  const QString title = dialog->windowTitle();

  const auto sent = std::chrono::steady_clock::now();
  Play(*dialog, Notification::Alarm(AlarmKind::Clipping, milliseconds(10000)));
  EXPECT_EQ(c.status->line3(), "Input clipping.  |  " + before);
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kRetryText);
  EXPECT_EQ(dialog->windowTitle(), title);
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.status->line3() == before; }, 10000)) << c.status->line3().toStdString();
  // Not before its time (the timer may be a few percent early, never much more).
  EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(1400));
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kRetryText);  // the server's failure still stands

  // Once more, then STOP before its time is up: nothing of it comes back with the next stream.
  Play(*dialog, Notification::Alarm(AlarmKind::Clipping, milliseconds(10000)));
  ASSERT_TRUE(c.status->line3().startsWith("Input clipping."));
  c.encode->click();  // STOP
  Encode(*dialog);
  Play(*dialog, Notification::Status(SessionStep::Connected));
  EXPECT_EQ(c.status->line3(), "http://radio.example.net:8000/live.aac");
  c.encode->click();  // STOP
}

// The statistics window reads the programme's rows from the running session, with the alarm
// settings it started with: what they switched off reads "off", the rest "—" until measured.
TEST_F(AlarmsWindowTest, TheStatisticsWindowShowsTheRunningSessionsProgrammeRows) {
  Settings s = Icecast();
  s.alarms.loudness = false;
  s.alarms.clippingAlarm = false;
  auto dialog = Open(s);
  const auto& c = dialog->controls();
  c.statisticsAction->trigger();
  auto* stats = dialog->findChild<StatsDlg*>();
  ASSERT_NE(stats, nullptr);
  auto shown = [&] {
    std::vector<std::string> texts;
    for (size_t i = 0; i < kProgrammeRowCount; ++i) {
      texts.push_back(stats->ProgrammeText(static_cast<ProgrammeRow>(i)).toStdString());
    }
    return texts;
  };
  const std::string dash = "\xE2\x80\x94";
  EXPECT_EQ(shown(), std::vector<std::string>(kProgrammeRowCount, dash));
  Encode(*dialog);
  const std::vector<std::string> running = {"off", "off", "off", "off", "off", dash, "off"};
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == running; }, 5000)) << ::testing::PrintToString(shown());
  c.encode->click();  // STOP
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == std::vector<std::string>(kProgrammeRowCount, dash); }, 5000))
      << ::testing::PrintToString(shown());
  stats->close();
}

}  // namespace
}  // namespace qv
