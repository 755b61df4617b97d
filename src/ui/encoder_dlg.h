// The program's one window: every setting in its field, ENCODE and STOP, the status box, the
// two level meters and the menus. Streams run in a session on their own thread; what the
// session reports reaches this window as queued calls on its own thread, so no worker ever
// touches a widget.
#pragma once

#include <QBasicTimer>
#include <QMainWindow>
#include <QTimer>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/sound_input.h"
#include "control/control_server.h"
#include "desktop/password_keyring.h"
#include "encoder/encoder_preset.h"
#include "metadata/metadata_runner.h"
#include "session/encoder_session.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "ui/control_snapshot.h"
#include "ui/destination_fields.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class Meter;
class OutputsDlg;
class StatsDlg;
class StatusBox;

// "Encoding (Days, HH:MM:SS) : D, HH:MM:SS" for a stream that has run this long.
QString ElapsedText(std::chrono::seconds elapsed);
// The two lines under the preset list: what the codec and the capture are, and what the
// bitrate costs each listener's connection.
std::string PresetNote(const EncoderPreset& preset);

class EncoderDlg : public QMainWindow {
  Q_OBJECT

 public:
  // Field limits, in characters.
  static constexpr int kNameLimit = 200;
  static constexpr int kDescriptionLimit = 200;
  static constexpr int kTitleLimit = 200;
  static constexpr int kGenreLimit = 50;
  static constexpr int kElapsedPeriodMs = 1000;

  // What the window reaches outside itself; tests put their own in.
  struct Environment {
    std::function<std::vector<SoundDevice>()> enumerateDevices;
    std::function<std::unique_ptr<EncoderSession>(int streamType, SessionObserver& observer)> createSession;
    // A message box over the window: waits until it is dismissed.
    std::function<void(QMessageBox::Icon icon, const QString& text)> showMessage;
    std::function<bool(const QUrl& address)> openUrl;
    // The help's start page; empty when none is installed.
    std::function<QString()> helpPath;
    // The settings boxes (title sources, RTSP server): runs one modally, true when it was
    // accepted. Unset: exec().
    std::function<bool(QDialog& dialog)> runDialog;
    // The title file chooser of the title sources' box; unset: the desktop's.
    std::function<QString(QWidget* parent)> chooseMetadataFile;
    // The keyring that keeps the server password when it answers; unset: the settings file
    // keeps it, as on a desktop without a keyring.
    std::optional<PasswordKeyring> keyring;
    // A yes/no question over the window, No the default: true for Yes. Unset: a message box.
    std::function<bool(const QString& question)> confirm;
    // How long "Input clipping." stays in the status box: long enough to be seen by an
    // operator who glances over, short enough not to cover line 3's own news for long.
    std::chrono::milliseconds clippingLineTime{10000};
  };
  // The desktop's own: the sound inputs, real sessions, message boxes, the browser.
  static Environment DesktopEnvironment();

  EncoderDlg(SettingsStore store, Environment environment, QWidget* parent = nullptr);
  ~EncoderDlg() override;

  // Fills the window from the devices and the stored settings. False when there is no sound
  // input: the operator was told and the program ends.
  bool Init();

  // The settings fields' enabled state while idle (true) or streaming (false).
  void EnableSettingsControls(bool enable);
  // After the destination changed: the address and file name rewritten for it, each family's
  // port kept, the fields enabled for it.
  void ApplyServerType();
  // Ends the program without the question a running stream asks first: for SIGINT and SIGTERM,
  // which a person at the window did not send.
  void CloseWithoutAsking();

  // Takes the fields over into the members, in field order. At a field that fails its check,
  // the message shows, the focus goes there and false comes back; the fields before it are
  // taken, the rest keep their members.
  bool CopyFields();

  // The controls, for tests and the screenshot helper.
  struct Controls {
    QComboBox* device = nullptr;
    QComboBox* preset = nullptr;
    QLabel* presetNote = nullptr;
    QLineEdit* name = nullptr;
    QLineEdit* description = nullptr;
    QLineEdit* title = nullptr;
    QLineEdit* genre = nullptr;
    QComboBox* destination = nullptr;
    QComboBox* rtpType = nullptr;
    QLineEdit* url = nullptr;
    QLineEdit* port = nullptr;
    QLineEdit* fileName = nullptr;
    QLineEdit* user = nullptr;
    QLineEdit* password = nullptr;
    // Under the Pass field: "in the keyring" or "in the settings file".
    QLabel* passwordPlace = nullptr;
    StatusBox* status = nullptr;
    Meter* leftMeter = nullptr;
    Meter* rightMeter = nullptr;
    QCheckBox* encodeOnStart = nullptr;
    QPushButton* encode = nullptr;
    QPushButton* exit = nullptr;
    QAction* exitAction = nullptr;
    QAction* metadataAction = nullptr;
    QAction* rtspServerAction = nullptr;
    QAction* statisticsAction = nullptr;
    QAction* recordingAction = nullptr;
    QAction* outputsAction = nullptr;
    QAction* alarmsAction = nullptr;
    QAction* remoteControlAction = nullptr;
    QAction* metersAction = nullptr;
    QAction* helpAction = nullptr;
    QAction* aboutAction = nullptr;
    QAction* upgradeAction = nullptr;
  };
  const Controls& controls() const { return c_; }
  const Settings& members() const { return m_; }
  bool streaming() const { return session_ != nullptr; }
  bool connectedFlag() const { return connected_; }
  bool titleSourceRunning() const { return metadata_.running(); }
  // The port the control port listens on; 0 while it does not run.
  int controlPort() const { return controlRunning_ ? control_.port() : 0; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  class SessionBridge;

  void BuildControls();
  void BuildMenus();
  void ApplyColours();
  void PushFields();
  void ShowPresetNote();
  void ShowMessage(QMessageBox::Icon icon, const QString& text);

  void OnEncodeButton();
  void Encode();
  void Stop();
  void ToggleMeters();
  void UpdateMenus();
  // Some further output is one of the destinations that take titles and is to get them.
  bool FurtherOutputsTakeTitles() const;
  void OpenHelp();
  void OnExit();
  // While a stream runs: asks whether to stop it and exit. True when there is nothing to ask.
  bool ConfirmExit();
  // After ENCODE or STOP: the button keeps the focus it had (disabling it for the start moved
  // the focus on, to Exit), so a second Space press stops what the first one started instead
  // of ending the program.
  void KeepFocusOnEncode();
  // ENCODE's checks of the destination's RTSP user, address and port; at a failure the
  // message shows and the focus goes to the field.
  bool CheckServerFields();
  // The same checks of every further output, and its name's; at a failure the message names
  // the output.
  bool CheckOutputs();
  // The multicast destination's fields say where the stream goes: the group (once drawn), the
  // port and the SDP file.
  void ShowMulticastPlace();
  void SaveSettings();
  // The note under the Pass field, its tooltip and the field's description.
  void ShowPasswordPlace(SettingsStore::PasswordPlace place);

  void StartMetadata(const MetadataConfig& config);
  void OnMetadataTitle(uint64_t generation, const std::optional<std::string>& title);
  void OnMetadataFailure(uint64_t generation, MetadataFailure failure);
  void OpenMetadataSettings();
  void OpenStatistics();
  void OpenRecordingSettings();
  // Settings → Alarms: the loudness measurement and the programme's alarms, for the next ENCODE.
  void OpenAlarmsSettings();
  // Settings → Outputs: the further outputs; while streaming, their states, unchangeable.
  void OpenOutputsSettings();
  // Settings → RTSP Server: the built-in server that runs beside the destination.
  void OpenRtspServerSettings();
  // Settings → Remote Control: the control port, started again with what the box took.
  void OpenRemoteControlSettings();
  // (Re)starts the control port from the members, or stops it when it is switched off. A
  // failure shows in line 3 until the next start; `askedNow` (the operator just pressed OK)
  // says it in a message box too. Nothing else stops.
  void StartControlPort(bool askedNow);
  // The window's state into the control port's snapshot, on each change of what it shows.
  void RefreshControl();
  // A title POST /title brought, on the window's thread: to the running stream when it takes
  // pushed titles, else into the Title field for the next ENCODE.
  void OnPushedTitle(const std::string& title);
  // The same box, with the focus in one of the login's fields when one is given.
  enum class LoginField { User, Password };
  void OpenRtspServerSettingsAt(std::optional<LoginField> focus);

  void OnNotification(uint64_t generation, const Notification& n);
  void HandleNotification(const Notification& n);
  void OnStatus(const Notification& n);
  void OnConnectionLost(const QString& retryLine);
  // A notification about further output n.output: its state and its lines, none of which
  // touch output 1's lines 1 and 2 but for a warning.
  void OnFurtherOutput(const Notification& n);
  // "[name] " in front of a further output's lines.
  QString OutputTag(const Notification& n) const;
  // The status box's third line: the destination, and the built-in server's address beside it.
  QString StatusLine3() const;
  // Line 3 as StatusLine3 gives it, in the alarm colour while it carries a failure or an
  // alarm. News of line 3's own (the destination, the server, a recording, an output) ends
  // the "Sound is back" line; an alarm coming or going is no such news.
  void ShowLine3(bool news = true);
  // A programme alarm: the silence alarm stands until sound is back, clipping shows for a while.
  void OnAlarm(const Notification& n);
  void OnClippingLineTimeout();
  // The caption: the alarm line in front of it while the silence alarm stands.
  void SetCaption(const QString& caption);
  void ShowCaption();
  // STOP and ENCODE: no alarm stands, no alarm line shows.
  void ClearAlarms();
  void EmptyMeters();
  void ShowLevels(const LevelRecord& levels);

  SettingsStore store_;
  Environment env_;
  Controls c_;
  std::vector<SoundDevice> devices_;

  // The settings as the fields last gave them.
  Settings m_;
  // Each destination family's port while the other family is selected.
  FamilyPorts ports_;

  std::unique_ptr<SessionBridge> bridge_;
  std::unique_ptr<EncoderSession> session_;
  // The recording's latest status ("Recording to ..." or why it stopped), beside the destination.
  QString recordingLine_;
  bool recordingFailed_ = false;
  // The built-in server's address, or why it is not there.
  bool serverFailed_ = false;
  // Why the last attempt failed, as the session knows it; shown under the retry line.
  QString retryCause_;
  // The multicast group of the running stream, once it is connected.
  QString multicastGroup_;
  // The destination whose fields the window shows: multicast shows where its stream goes, and
  // a field a destination leaves unused shows empty, while the members keep what was typed.
  // None until the fields were first filled.
  std::optional<Destination> shownDestination_;
  // Exit (button or menu) asked already; the close that follows does not ask again.
  bool exitConfirmed_ = false;
  // Open while the operator keeps it open; it deletes itself when closed.
  QPointer<StatsDlg> statsDlg_;
  // Open while Settings -> Outputs runs, so its state column follows the stream.
  QPointer<OutputsDlg> outputsDlg_;
  // The running stream's further outputs (m_.outputs as ENCODE found them), as their
  // notifications leave them; empty while nothing streams.
  struct FurtherOutput {
    QString name;
    bool connected = false;
    QString state;  // for the Outputs list
    QString recordingLine;
    bool recordingFailed = false;
  };
  std::vector<FurtherOutput> further_;
  // The output whose title the caption shows: only its own or a lower one's replaces it, so
  // the titles several outputs report do not take turns there.
  size_t captionOutput_ = SIZE_MAX;
  // Tells the running session's notifications from those a stopped one left in the queue.
  uint64_t generation_ = 0;
  bool connected_ = false;
  LevelRecord levelCopy_;
  QBasicTimer elapsedTimer_;
  std::chrono::steady_clock::time_point streamStart_;
  bool closing_ = false;
  QString destinationLine_;
  QString serverLine_;
  // The caption without an alarm: the program's, or the last title sent.
  QString caption_;
  // The programme's alarm lines in line 3: the silence alarm while it stands, "Input
  // clipping." while clippingTimer_ runs, "Sound is back after ..." until line 3's next news.
  QString silenceLine_;
  QString clippingLine_;
  QString soundBackLine_;
  QTimer clippingTimer_;
  // The title source of the running HTTP-family stream, if it has one.
  MetadataRunner metadata_;
  MetadataSource metadataSource_ = MetadataSource::File;
  // The running stream's title source is HTTP push: pushed titles go to it.
  bool pushTitles_ = false;
  // The last title a stream was handed, for the control port.
  std::string lastTitle_;
  // The control port, while the program runs and its switch is on; its hooks read only the
  // snapshot (and post pushed titles to this thread).
  ControlSnapshot controlSnapshot_;
  ControlServer control_;
  bool controlRunning_ = false;
  // Why the control port did not start, in line 3 until it does.
  QString controlLine_;
};

}  // namespace qv
