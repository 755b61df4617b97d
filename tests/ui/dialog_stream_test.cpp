// The main window streaming for real: a private sound server whose test input plays a tone, a
// private Icecast2 server, and the window driven through its widgets as an operator would.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ui/encoder_dlg.h"
#include "icecast_server.h"
#include "loopback_peer.h"
#include "metadata/metadata_runner.h"
#include "media_tools.h"
#include "product/product.h"
#include "session/session_timers.h"
#include "sound_server.h"
#include "temp_dir.h"
#include "tone.h"
#include "ui/meter.h"
#include "ui/stats_dlg.h"
#include "ui/status_box.h"

namespace qv {
namespace {

using qv::test::IcecastServer;
using qv::test::SoundServer;

constexpr int kConnectWaitMs = 20000;  // the first capture block alone may take 2 s
constexpr int kMeterWaitMs = 5000;
constexpr int kListenMs = 5000;
constexpr int kRetryWaitMs = 10000;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;  // -6 dB below full scale
constexpr int kRate = 44100;
constexpr int kChannels = 2;
// "aacPlus Stereo 32-kbps 44.1-kHz": captured at 44.1 kHz in stereo.
constexpr int kPreset = 22;

class DialogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = IcecastServer::Unavailable(); !why.empty()) GTEST_FAIL() << why;
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(sound_.Start()) << sound_.Error();
    ASSERT_TRUE(sound_.UseFileInput("tone.raw", qv::test::TonePcm(kRate, kChannels, 100, kToneAmplitude, kToneHz)));
    ASSERT_TRUE(server_.Start()) << server_.ErrorLog();
  }

  SettingsStore Store() const { return SettingsStore((dir_ / "encoder.conf").string()); }

  // Settings for an Icecast2 stream from the test input to the private server.
  Settings IcecastSettings(const std::string& password) {
    const std::vector<SoundDevice> devices = EnumerateSoundDevices();
    int device = -1;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].name == SoundServer::kFileInputDescription) device = static_cast<int>(i);
    }
    EXPECT_GE(device, 0) << "the test input is not in the device list";
    Settings s;
    s.stream.deviceIndex = device;
    s.stream.presetIndex = kPreset;
    s.destination.method = Destination::Icecast2;
    s.destination.url = "http://127.0.0.1";
    s.destination.port = server_.port();
    s.destination.fileName = "live.aac";
    s.destination.password = password;
    s.stream.name = "Dialog stream";
    s.stream.title = "Dialog - Tone";
    return s;
  }

  // The window over the stored settings, with the desktop's sessions and devices; message
  // boxes are recorded instead of shown.
  std::unique_ptr<EncoderDlg> Open(const Settings& stored) {
    EXPECT_TRUE(Store().Save(stored));
    EncoderDlg::Environment env = EncoderDlg::DesktopEnvironment();
    env.showMessage = [this](QMessageBox::Icon, const QString& text) { messages_.push_back(text.toStdString()); };
    env.confirm = [this](const QString& question) {
      questions_.push_back(question.toStdString());
      return confirmAnswer_;
    };
    auto dialog = std::make_unique<EncoderDlg>(Store(), env);
    EXPECT_TRUE(dialog->Init());
    dialog->show();
    return dialog;
  }

  static bool WaitForLine1(const EncoderDlg& dialog, const QString& text, int timeoutMs) {
    return QTest::qWaitFor([&] { return dialog.controls().status->line1() == text; }, timeoutMs);
  }

  // A listener on the mount, decoded: the tone's share and amplitude in the left channel.
  qv::test::ToneReading Listen() {
    const std::vector<unsigned char> heard = server_.Listen("/live.aac", 1 << 20, kListenMs);
    const auto file = dir_ / "heard.aac";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(heard.data()),
                                                static_cast<std::streamsize>(heard.size()));
    const std::vector<int16_t> pcm = qv::test::DecodeToPcm(file, kRate, kChannels);
    return qv::test::MeasureTone(pcm, kChannels, 0, kRate, kToneHz);
  }

  qv::test::TempDir dir_{"qv-dialog-stream"};
  SoundServer sound_;
  IcecastServer server_;
  std::vector<std::string> messages_;
  std::vector<std::string> questions_;
  bool confirmAnswer_ = true;
};

const QString kCaption = QString::fromUtf8(kMainCaption);

// The dialog's sessions wait what the programs wait (session_timers_test checks those values):
// the shorter timers some tests use never reach the desktop's sessions.
TEST(DialogSessions, TheDesktopsSessionsRunOnTheProgramsTimers) {
  struct : SessionObserver {
    void Notify(Notification) override {}
  } observer;
  const EncoderDlg::Environment env = EncoderDlg::DesktopEnvironment();
  for (const int type : {kStreamShoutcast, kStreamIcecast2, kStreamRtspUnicast, kStreamRtpMulticast, kStreamServeOnly}) {
    const std::unique_ptr<EncoderSession> session = env.createSession(type, observer);
    ASSERT_TRUE(session) << "stream type " << type;
    EXPECT_EQ(session->timers(), SessionTimers{}) << "stream type " << type;
  }
}

TEST_F(DialogStreamTest, EncodeStreamsTheToneAndStopAndExitLeaveTheTypedSettings) {
  auto dialog = Open(IcecastSettings(server_.sourcePassword()));
  const auto& c = dialog->controls();
  // A field typed before ENCODE is what the stream and the saved settings carry.
  c.genre->setText(QStringLiteral("Test tones"));
  QTest::mouseClick(c.encode, Qt::LeftButton);
  EXPECT_EQ(c.encode->text(), "STOP");
  EXPECT_FALSE(c.url->isEnabled());

  ASSERT_TRUE(WaitForLine1(*dialog, "Connected", kConnectWaitMs)) << c.status->line1().toStdString() << " / "
                                                                    << c.status->line2().toStdString();
  EXPECT_EQ(c.status->line3().toStdString(), "http://127.0.0.1:" + std::to_string(server_.port()) + "/live.aac");
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Dialog - Tone (") + QString::fromUtf8(kProductName) + ")");
  EXPECT_TRUE(dialog->connectedFlag());
  EXPECT_FALSE(c.metadataAction->isEnabled());  // no title-source changes while connected

  // The tone peaks at -6 dB: both meters rise well above the floor.
  EXPECT_TRUE(QTest::qWaitFor([&] { return c.leftMeter->level() > -12 && c.rightMeter->level() > -12; }, kMeterWaitMs))
      << c.leftMeter->level() << " " << c.rightMeter->level();
  // About a second after "Connected" the elapsed line takes over line 2.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return c.status->line2().startsWith(QStringLiteral("Encoding (Days, HH:MM:SS) : 0, 00:00:")); }, 3000))
      << c.status->line2().toStdString();

  const qv::test::ToneReading tone = Listen();
  std::printf("[ measured ] listener: tone share %.3f amplitude %.3f over %zu blocks; meters L %d R %d\n",
              tone.toneShare, tone.amplitude, tone.blocks, c.leftMeter->level(), c.rightMeter->level());
  EXPECT_GE(tone.blocks, 20u);
  EXPECT_GT(tone.toneShare, 0.9);
  EXPECT_GT(tone.amplitude, kToneAmplitude * 0.7);
  EXPECT_LT(tone.amplitude, kToneAmplitude * 1.3);
  EXPECT_EQ(IcecastServer::SourceField(server_.FetchStatusJson().value_or(""), "/live.aac", "genre").value_or(""),
            "Test tones");

  // Settings → Statistics: the stream's figures, refreshed every second while it streams.
  c.statisticsAction->trigger();
  StatsDlg* stats = dialog->findChild<StatsDlg*>();
  ASSERT_NE(stats, nullptr);
  EXPECT_TRUE(stats->isVisible());
  const QString sent = stats->ValueText(StatsRow::Sent);
  EXPECT_TRUE(sent.contains(QStringLiteral(" bytes, ")) && !sent.startsWith(QStringLiteral("0 bytes"))) << sent.toStdString();
  EXPECT_TRUE(stats->ValueText(StatsRow::Connected).startsWith(QStringLiteral("0:00:"))) << stats->ValueText(StatsRow::Connected).toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return stats->ValueText(StatsRow::Sent) != sent; }, 3000));
  std::printf("[ measured ] statistics window: %s / bitrate %s\n", stats->ValueText(StatsRow::Sent).toStdString().c_str(),
              stats->ValueText(StatsRow::Bitrate).toStdString().c_str());
  // The programme's loudness as the window shows it: a 1 kHz sine at -6 dBFS in both channels
  // reads -6 LUFS (BS.1770 weighs 1 kHz at unity, and two full-scale channels read 0 LUFS),
  // and its sample peaks -6 dBFS. The tone has played for longer than the 3 s short-term window.
  auto figure = [&](ProgrammeRow row) {
    bool ok = false;
    const double value = stats->ProgrammeText(row).section(QLatin1Char(' '), 0, 0).toDouble(&ok);
    return ok ? value : std::nan("");
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !std::isnan(figure(ProgrammeRow::Range)); }, 5000))
      << stats->ProgrammeText(ProgrammeRow::Range).toStdString();
  std::printf("[ measured ] programme: momentary %s, short-term %s, integrated %s, range %s, peaks %s\n",
              stats->ProgrammeText(ProgrammeRow::Momentary).toStdString().c_str(),
              stats->ProgrammeText(ProgrammeRow::ShortTerm).toStdString().c_str(),
              stats->ProgrammeText(ProgrammeRow::Integrated).toStdString().c_str(),
              stats->ProgrammeText(ProgrammeRow::Range).toStdString().c_str(),
              stats->ProgrammeText(ProgrammeRow::Peak).toStdString().c_str());
  for (const ProgrammeRow row : {ProgrammeRow::Momentary, ProgrammeRow::ShortTerm, ProgrammeRow::Integrated}) {
    EXPECT_NEAR(figure(row), -6.0, 0.5) << stats->ProgrammeText(row).toStdString();
    EXPECT_TRUE(stats->ProgrammeText(row).endsWith(QStringLiteral(" LUFS")));
  }
  EXPECT_LT(figure(ProgrammeRow::Range), 1.0);  // a steady tone hardly varies
  const QStringList peaks = stats->ProgrammeText(ProgrammeRow::Peak).split(QLatin1Char(' '));
  ASSERT_EQ(peaks.size(), 4) << stats->ProgrammeText(ProgrammeRow::Peak).toStdString();
  EXPECT_NEAR(peaks[0].toDouble(), -6.0, 0.2);
  EXPECT_NEAR(peaks[2].toDouble(), -6.0, 0.2);
  EXPECT_EQ(peaks[3], QStringLiteral("dBFS"));
  EXPECT_EQ(stats->ProgrammeText(ProgrammeRow::Silence), QStringLiteral("none"));
  EXPECT_EQ(stats->ProgrammeText(ProgrammeRow::Clipping), QStringLiteral("none"));

  QTest::mouseClick(c.encode, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return stats->ValueText(StatsRow::Connected) == QStringLiteral("Not streaming"); }, 3000));
  stats->close();
  EXPECT_FALSE(dialog->streaming());
  EXPECT_EQ(c.encode->text(), "ENCODE");
  EXPECT_EQ(dialog->windowTitle(), kCaption);
  EXPECT_TRUE(WaitForLine1(*dialog, "Disconnected", 2000));
  EXPECT_EQ(c.leftMeter->level(), Meter::kFloorDb);
  EXPECT_TRUE(c.url->isEnabled());
  EXPECT_TRUE(c.metadataAction->isEnabled());

  c.name->setText(QStringLiteral("Renamed stream"));
  QTest::mouseClick(c.exit, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  const Settings saved = Store().Load();
  EXPECT_EQ(saved.stream.name, "Renamed stream");
  EXPECT_EQ(saved.stream.genre, "Test tones");
  EXPECT_EQ(saved.destination.port, server_.port());
  EXPECT_EQ(saved.destination.password, server_.sourcePassword());
  EXPECT_EQ(saved.destination.method, Destination::Icecast2);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(DialogStreamTest, EncodeOnStartStreamsWithoutAClickAndTheCloseButtonStopsIt) {
  Settings s = IcecastSettings(server_.sourcePassword());
  s.stream.encodeOnStart = true;
  auto dialog = Open(s);
  ASSERT_TRUE(WaitForLine1(*dialog, "Connected", kConnectWaitMs)) << dialog->controls().status->line1().toStdString();
  EXPECT_TRUE(server_.WaitForSourceField("/live.aac", "server_name", "Dialog stream", 5000).has_value());
  // The close button asks first; No keeps the broadcast going.
  confirmAnswer_ = false;
  dialog->close();
  EXPECT_TRUE(dialog->streaming());
  EXPECT_TRUE(dialog->isVisible());
  confirmAnswer_ = true;
  dialog->close();
  EXPECT_EQ(questions_, std::vector<std::string>(2, "Stop the stream and exit?"));
  EXPECT_FALSE(dialog->streaming());
  EXPECT_TRUE(Store().Load().stream.encodeOnStart);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(DialogStreamTest, ARefusedPasswordShowsTheRetryLineAndWhyUntilStop) {
  auto dialog = Open(IcecastSettings("wrong-password"));
  const auto& c = dialog->controls();
  QTest::mouseClick(c.encode, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return c.status->line2() == QStringLiteral("Retrying: HTTP over TCP connection failed."); }, kRetryWaitMs))
      << c.status->line1().toStdString() << " / " << c.status->line2().toStdString();
  // Under it, in its colour, why: the server's own refusal.
  EXPECT_EQ(c.status->line3(), QStringLiteral("The server refused the password."));
  EXPECT_EQ(c.status->line3Colour(), StatusBox::kRetryText);
  EXPECT_FALSE(dialog->connectedFlag());
  EXPECT_TRUE(dialog->streaming());
  QTest::mouseClick(c.encode, Qt::LeftButton);
  // Between two attempts line 1 already reads "Disconnected" (beside the retry line), so the
  // wait is for both lines as STOP leaves them.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return c.status->line1() == QStringLiteral("Disconnected") && c.status->line2().isEmpty(); }, 2000))
      << c.status->line1().toStdString() << " / " << c.status->line2().toStdString();
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(DialogStreamTest, TheTitleFileReachesTheListenersTheTitleFieldAndTheCaption) {
  Settings s = IcecastSettings(server_.sourcePassword());
  s.metadata.enabled = true;
  s.metadata.source = 0;
  s.metadata.fileLocation = (dir_ / "title.txt").string();
  s.metadata.pollIntervalSeconds = 1;
  auto dialog = Open(s);
  const auto& c = dialog->controls();
  QTest::mouseClick(c.encode, Qt::LeftButton);
  ASSERT_TRUE(WaitForLine1(*dialog, "Connected", kConnectWaitMs));
  for (const std::string title : {"First Band - First Song", "Second Band - Second Song"}) {
    std::ofstream(s.metadata.fileLocation + ".new") << title << "\r\n";
    std::filesystem::rename(s.metadata.fileLocation + ".new", s.metadata.fileLocation);
    // One poll a second; the server shows a change about a second later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.title->text().toStdString() == title; }, 5000)) << title;
    // The caption follows when the session confirms the hand-over.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return dialog->windowTitle().toStdString() == title + " (" + kProductName + ")"; }, 2000))
        << dialog->windowTitle().toStdString();
    EXPECT_EQ(server_.WaitForSourceField("/live.aac", "title", title, 5000).value_or(""), title);
  }
  QTest::mouseClick(c.encode, Qt::LeftButton);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(DialogStreamTest, AFailingAutomationServerDisablesTitlesTheStreamGoesOnAndExitSavesThat) {
  qv::test::RefusingPort refusing;
  Settings s = IcecastSettings(server_.sourcePassword());
  s.metadata.enabled = true;
  s.metadata.source = 3;
  s.metadata.otsDjServer = "127.0.0.1";
  s.metadata.otsDjPort = refusing.port();
  s.metadata.pollIntervalSeconds = 1;
  auto dialog = Open(s);
  const auto& c = dialog->controls();
  QTest::mouseClick(c.encode, Qt::LeftButton);
  ASSERT_TRUE(WaitForLine1(*dialog, "Connected", kConnectWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !messages_.empty(); }, 10000));
  EXPECT_EQ(messages_, std::vector<std::string>{std::string(MetadataFailureText(MetadataFailure::OtsDj))});
  EXPECT_FALSE(dialog->members().metadata.enabled);
  // The stream itself goes on.
  QTest::qWait(1500);
  EXPECT_EQ(c.status->line1(), "Connected");
  EXPECT_TRUE(dialog->streaming());
  QTest::mouseClick(c.exit, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(dialog->streaming());
  EXPECT_FALSE(Store().Load().metadata.enabled);
}

}  // namespace
}  // namespace qv
