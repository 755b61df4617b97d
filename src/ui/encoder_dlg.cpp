#include "ui/encoder_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTimerEvent>
#include <QValidator>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "desktop/mpris_title.h"
#include "product/product.h"
#include "rtp/sdp_file_place.h"
#include "session/destination.h"
#include "session/server_address.h"
#include "session/session_factory.h"
#include "session/status_parts.h"
#include "session/stream_request.h"
#include "settings/control_token.h"
#include "settings/stream_setup.h"
#include "ui/about_dlg.h"
#include "ui/alarms_dlg.h"
#include "ui/artwork.h"
#include "ui/dialog_colours.h"
#include "ui/destination_fields.h"
#include "ui/dialog_units.h"
#include "ui/field_messages.h"
#include "ui/group_box.h"
#include "ui/length_limit.h"
#include "ui/link_label.h"
#include "ui/metadata_dlg.h"
#include "ui/message_box.h"
#include "ui/meter.h"
#include "ui/output_edit_dlg.h"
#include "ui/outputs_dlg.h"
#include "ui/recording_dlg.h"
#include "ui/remote_control_dlg.h"
#include "ui/rtsp_server_dlg.h"
#include "ui/stats_dlg.h"
#include "ui/status_box.h"
#include "ui/upgrade_dlg.h"

namespace qv {

namespace {

const QString kEncodeText = QStringLiteral("ENCODE");
const QString kStopText = QStringLiteral("STOP");
const QString kNoDeviceEntry = QStringLiteral("No sound device.");
const QString kNoDeviceMessage = QStringLiteral("No sound devices found");
const QString kStopAndExitQuestion = QStringLiteral("Stop the stream and exit?");
const QString kGroupPlaceholder = QStringLiteral("a group drawn at each ENCODE");

// Dialog-unit geometry of the window's client area.
constexpr int kWindowWidthDu = 396;
constexpr int kWindowHeightDu = 319;
// Rows the open preset list shows before it scrolls.
constexpr int kMaxVisiblePresets = 26;
// The note under the Pass field ends where the field ends, and is never wider than the row of
// fields it sits under.
constexpr int kPasswordPlaceMaxWidthDu = 189;
// A row of its own inside the frame: under the fields (which end at 262), above the frame's
// bottom edge (274).
constexpr int kPasswordPlaceTopDu = 263;
constexpr int kPasswordPlaceHeightDu = 9;
// The fields of the two lower frames start right of their widest label, at 51 at the least.
constexpr int kLabelLeftDu = 13;
constexpr int kFieldLeftDu = 51;
constexpr int kFieldsRightDu = 240;

QString Q(const std::string& text) { return QString::fromStdString(text); }
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The group out of the connected multicast stream's destination text
// ("Multicast Address: 239.1.2.3:5004").
QString MulticastGroupOf(const QString& destination) {
  const QString address = destination.section(QLatin1Char(' '), -1);
  return address.left(address.lastIndexOf(QLatin1Char(':')));
}

// A whole signed 32-bit number, blanks around it allowed; nothing else.
std::optional<int32_t> ParseInteger(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  bool ok = false;
  const int value = trimmed.toInt(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

int LevelToInt(float value) {
  // Truncation toward zero; anything far outside the scale (or not a number) is silence.
  if (!std::isfinite(value)) return -100;
  return static_cast<int>(std::clamp(value, -1000.0f, 1000.0f));
}

QString DefaultHelpPath() {
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {dir + QStringLiteral("/help/index.html"),
                                   dir + QStringLiteral("/../share/quorvalet-encoder/help/index.html")}) {
    if (QFileInfo::exists(candidate)) return QDir::cleanPath(candidate);
  }
  return {};
}

// ENCODE refused for half a login of the built-in RTSP server: which half is missing, and
// the words the server's own box uses.
QString ServeLoginMessage(bool userMissing) {
  return (userMissing ? QStringLiteral("The RTSP server has a password but no user:")
                      : QStringLiteral("The RTSP server has a user but no password:")) +
         QStringLiteral("\nevery player could listen without logging in.\n\n") + kLoginMessage +
         QStringLiteral("\n(Settings \u2192 RTSP Server)");
}

}  // namespace

std::string PresetNote(const EncoderPreset& preset) {
  const char* codec = preset.codec == kCodecAac ? "AAC-LC"
                      : preset.channelMode == kChannelModeParametricStereo ? "HE-AAC v2 (SBR and parametric stereo)"
                                                                           : "HE-AAC (SBR)";
  const char* channels = preset.channels == 1 ? "mono" : "stereo";
  char rate[16];
  std::snprintf(rate, sizeof rate, "%g", preset.sampleRate / 1000.0);
  // What one listener's connection carries in an hour, in decimal megabytes; the headers of
  // the units add about 2 % more.
  const long megabytesPerHour = std::lround(preset.bitrate / 8.0 * 3600 / 1e6);
  return std::string(codec) + ", " + channels + ", captured at " + rate + " kHz\n" +
         std::to_string(preset.bitrate / 1000) + " kbit/s: about " + std::to_string(megabytesPerHour) +
         " MB an hour for each listener";
}

QString ElapsedText(std::chrono::seconds elapsed) { return QString::fromStdString(EncodingTimeText(elapsed)); }

// Moves every notification of one session onto the window's thread, tagged with the session's
// generation; the window drops those of a session it has already stopped.
class EncoderDlg::SessionBridge : public SessionObserver {
 public:
  SessionBridge(EncoderDlg* dialog, uint64_t generation) : dialog_(dialog), generation_(generation) {}
  void Notify(Notification n) override {
    QMetaObject::invokeMethod(
        dialog_, [dialog = dialog_, generation = generation_, n = std::move(n)] { dialog->OnNotification(generation, n); },
        Qt::QueuedConnection);
  }

 private:
  EncoderDlg* dialog_;
  uint64_t generation_;
};

EncoderDlg::Environment EncoderDlg::DesktopEnvironment() {
  Environment env;
  env.enumerateDevices = EnumerateSoundDevices;
  // The dialog's sessions run on the programs' timers.
  env.createSession = [](int streamType, SessionObserver& observer) { return CreateSession(streamType, observer); };
  env.openUrl = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
  env.helpPath = DefaultHelpPath;
  env.keyring = PasswordKeyring();
  return env;
}

EncoderDlg::EncoderDlg(SettingsStore store, Environment environment, QWidget* parent)
    : QMainWindow(parent), store_(std::move(store)), env_(std::move(environment)) {
  // A fixed dialog: title bar, system menu, minimise and close; no maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  SetCaption(QString::fromUtf8(kMainCaption));
  setWindowIcon(ProgramIcon());
  clippingTimer_.setSingleShot(true);
  connect(&clippingTimer_, &QTimer::timeout, this, &EncoderDlg::OnClippingLineTimeout);
  BuildControls();
  BuildMenus();
  ApplyColours();
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

EncoderDlg::~EncoderDlg() {
  // The control port first: its threads post to this window.
  control_.Stop();
  // A window destroyed without being closed still ends its stream before it goes.
  metadata_.Stop();
  if (session_) session_->StopSession();
}

void EncoderDlg::BuildControls() {
  auto* panel = new QWidget(this);
  setCentralWidget(panel);
  const DialogUnits du = DialogUnits::ForFont(font());
  panel->setFixedSize(du.X(kWindowWidthDu), du.Y(kWindowHeightDu));

  // Frames first, so the controls lie above them.
  auto frame = [&](const QString& caption, int x, int y, int w, int h) {
    auto* box = new GroupBox(caption, panel);
    box->setGeometry(du.Rect(x, y, w, h));
    return box;
  };
  frame(QStringLiteral("Sound Device"), 7, 4, 242, 35);
  frame(QStringLiteral("Encoder Parameters"), 7, 40, 242, 64);
  frame(QStringLiteral("Stream Description"), 7, 104, 242, 87);
  frame(QStringLiteral("Destination Server"), 7, 192, 242, 82);
  frame(QString(), 256, 4, 134, 168);

  auto combo = [&](int x, int y, int w, const QString& accessibleName) {
    return PlaceCombo(panel, du, x, y, w, accessibleName);
  };
  auto edit = [&](int x, int y, int w) { return PlaceEdit(panel, du, x, y, w); };
  // The labels' column is as wide as the widest of them, so no label runs into its field
  // whatever the font; the fields keep their right edges.
  int labelWidth = 0;
  for (const char* text : {"Name", "Description", "Title", "Genre", "Server", "URL", "Filename", "User"}) {
    labelWidth = std::max(labelWidth, fontMetrics().horizontalAdvance(QString::fromUtf8(text)));
  }
  const int fieldLeft = std::max(du.X(kFieldLeftDu), du.X(kLabelLeftDu) + labelWidth + du.X(3));
  // A field of the label column: from fieldLeft to where the table's field ends.
  auto fromColumn = [&](auto* field) {
    const QRect r = field->geometry();
    field->setGeometry(fieldLeft, r.y(), r.right() + 1 - fieldLeft, r.height());
    return field;
  };
  auto columnLabel = [&](const QString& text, QWidget* buddy, int y) {
    auto* l = new QLabel(text, panel);
    l->setGeometry(du.X(kLabelLeftDu), du.Y(y), fieldLeft - du.X(kLabelLeftDu), du.Y(10));
    l->setBuddy(buddy);
    buddy->setAccessibleName(QString(text).remove(QLatin1Char('&')));
    return l;
  };
  // The label left of a field names it for screen readers and gives it a mnemonic.
  auto label = [&](const QString& text, QWidget* buddy, int x, int y, int w) {
    return PlaceLabel(panel, du, text, x, y, w, 10, buddy);
  };

  // Creation order is the tab order: top to bottom, then the buttons.
  c_.device = combo(13, 18, 227, QStringLiteral("Sound device"));
  c_.device->setToolTip(QStringLiteral("The sound input to stream: a sound server source (monitors of outputs too) "
                                       "or an ALSA device"));
  c_.preset = combo(13, 52, 227, QStringLiteral("Encoder preset"));
  FillPresetList(*c_.preset);
  // The whole list while it fits a screen comfortably; beyond that, it scrolls.
  c_.preset->setMaxVisibleItems(std::min(static_cast<int>(kEncoderPresets.size()), kMaxVisiblePresets));
  c_.preset->setToolTip(QStringLiteral("Codec, channels, bitrate and sample rate of the stream"));
  // What the chosen preset means for the stream, under the list.
  c_.presetNote = new QLabel(panel);
  c_.presetNote->setGeometry(du.Rect(15, 69, 225, 30));
  c_.presetNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  c_.presetNote->setAccessibleName(QStringLiteral("Preset"));
  connect(c_.preset, &QComboBox::currentIndexChanged, this, [this] { ShowPresetNote(); });

  c_.name = fromColumn(edit(kFieldLeftDu, 116, 189));
  columnLabel(QStringLiteral("&Name"), c_.name, 118);
  c_.description = fromColumn(edit(kFieldLeftDu, 135, 189));
  columnLabel(QStringLiteral("&Description"), c_.description, 137);
  c_.title = fromColumn(edit(kFieldLeftDu, 154, 189));
  columnLabel(QStringLiteral("&Title"), c_.title, 156);
  c_.title->setToolTip(QStringLiteral("The now-playing title sent to SHOUTcast and Icecast2 listeners"));
  c_.genre = fromColumn(edit(kFieldLeftDu, 172, 189));
  columnLabel(QStringLiteral("&Genre"), c_.genre, 174);

  // The destination's rows sit 16 units apart (the table's 17-18), which leaves the note
  // under Pass a row of its own inside the frame; a row's fields share one top.
  // The list reaches a little further right than the table's 138, so "RTSP/RTP - Multicast"
  // still fits once the label column has pushed its left edge on; RTP and its list follow.
  c_.destination = fromColumn(combo(kFieldLeftDu, 202, 95, QStringLiteral("Server")));
  FillServerList(*c_.destination);  // its positions are the destinations' values
  columnLabel(QStringLiteral("Ser&ver"), c_.destination, 204);
  c_.rtpType = combo(165, 202, 75, QStringLiteral("RTP"));
  c_.rtpType->addItem(QStringLiteral("Generic MPEG"));
  c_.rtpType->setToolTip(QStringLiteral("RTP payload format of the RTSP destinations"));
  label(QStringLiteral("RT&P"), c_.rtpType, 149, 204, 15);
  c_.url = fromColumn(edit(kFieldLeftDu, 218, 132));
  columnLabel(QStringLiteral("&URL"), c_.url, 220);
  // The TLS settings ("TLS CA File", "TLS Insecure") live in the settings file only: the
  // window's fixed layout has no room for them.
  c_.url->setToolTip(QStringLiteral("The server: http://host for SHOUTcast and Icecast2, https://host for Icecast2 "
                                    "over TLS, rtsp://host for RTSP"));
  c_.port = edit(208, 218, 32);
  label(QStringLiteral("P&ort"), c_.port, 186, 220, 21);
  c_.port->setToolTip(QStringLiteral("The server's source port (SHOUTcast, Icecast2) or RTSP port"));
  c_.fileName = fromColumn(edit(kFieldLeftDu, 234, 189));
  columnLabel(QStringLiteral("F&ilename"), c_.fileName, 236);
  c_.fileName->setToolTip(QStringLiteral("Icecast2: the mount point (live.aac); RTSP: the stream's path (live.sdp)"));
  c_.user = fromColumn(edit(kFieldLeftDu, 250, 87));
  columnLabel(QStringLiteral("Us&er"), c_.user, 252);
  c_.password = edit(160, 250, 80);
  c_.password->setEchoMode(QLineEdit::Password);
  label(QStringLiteral("P&ass"), c_.password, 142, 252, 17);
  // Where the password is kept, on a row of its own right under the field's right end;
  // ShowPasswordPlace fits its width to the text.
  c_.passwordPlace = new QLabel(panel);
  c_.passwordPlace->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  c_.passwordPlace->setContentsMargins(du.X(1), 0, du.X(1), 0);
  c_.passwordPlace->setAccessibleName(QStringLiteral("Password kept"));
  ShowPasswordPlace(SettingsStore::PasswordPlace::SettingsFile);  // until the settings are loaded

  new LengthLimit(kNameLimit, c_.name);  // the field owns it
  new LengthLimit(kDescriptionLimit, c_.description);  // the field owns it
  new LengthLimit(kTitleLimit, c_.title);  // the field owns it
  new LengthLimit(kGenreLimit, c_.genre);  // the field owns it

  c_.status = new StatusBox(panel);
  c_.status->setGeometry(du.Rect(7, 279, 242, 33));
  c_.status->setAccessibleName(QStringLiteral("Status"));

  c_.leftMeter = new Meter(panel);
  c_.leftMeter->setGeometry(du.Rect(299, 39, 9, 101));
  c_.leftMeter->setAccessibleName(QStringLiteral("Left level"));
  c_.rightMeter = new Meter(panel);
  c_.rightMeter->setGeometry(du.Rect(341, 39, 9, 101));
  c_.rightMeter->setAccessibleName(QStringLiteral("Right level"));
  // The scale between the meters: linear, 0 dB at their top, -30 dB at their bottom.
  const struct {
    const char* text;
    int y;
  } kScale[] = {{"_ 0 _", 32}, {"_ -6 _", 51}, {"_ -12 _", 71}, {"_ -18 _", 91}, {"_ -24 _", 112}, {"_ -30 _", 131}};
  for (const auto& mark : kScale) {
    auto* l = new QLabel(QString::fromUtf8(mark.text), panel);
    l->setGeometry(du.Rect(308, mark.y, 33, 10));
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }
  for (const auto& [text, x, w] : {std::tuple{"L", 299, 9}, std::tuple{"dB", 308, 33}, std::tuple{"R", 341, 9}}) {
    auto* l = new QLabel(QString::fromUtf8(text), panel);
    l->setGeometry(du.Rect(x, 155, w, 10));
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }

  auto* picture = new Decoration(panel);
  picture->setGeometry(du.Rect(257, 177, 133, 95));

  c_.encodeOnStart = new QCheckBox(QStringLiteral("Encode on Sta&rt"), panel);
  c_.encodeOnStart->setGeometry(du.Rect(257, 282, 67, 10));
  c_.encodeOnStart->setToolTip(QStringLiteral("Start streaming as soon as the program starts"));
  c_.encode = new QPushButton(kEncodeText, panel);
  // As high as Exit and level with it.
  c_.encode->setGeometry(du.Rect(257, 297, 50, 15));
  c_.exit = new QPushButton(QStringLiteral("Exit"), panel);
  c_.exit->setGeometry(du.Rect(338, 297, 50, 15));

  connect(c_.encode, &QPushButton::clicked, this, &EncoderDlg::OnEncodeButton);
  connect(c_.exit, &QPushButton::clicked, this, &EncoderDlg::OnExit);
  connect(c_.destination, &QComboBox::currentIndexChanged, this, [this] { ApplyServerType(); });
  connect(c_.device, &QComboBox::currentIndexChanged, this, [this] { CopyFields(); });
  connect(c_.preset, &QComboBox::currentIndexChanged, this, [this] { CopyFields(); });

  // Enter and Escape never close the window or press a button, whichever field has the focus.
  installEventFilter(this);
  for (QWidget* child : panel->findChildren<QWidget*>()) child->installEventFilter(this);
}

void EncoderDlg::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  c_.exitAction = file->addAction(QStringLiteral("E&xit"), this, &EncoderDlg::OnExit);

  QMenu* settings = menuBar()->addMenu(QStringLiteral("&Settings"));
  c_.metadataAction = settings->addAction(QStringLiteral("&Metadata"), this, &EncoderDlg::OpenMetadataSettings);
  c_.rtspServerAction =
      settings->addAction(QStringLiteral("&RTSP Server..."), this, &EncoderDlg::OpenRtspServerSettings);
  c_.recordingAction = settings->addAction(QStringLiteral("Re&cording..."), this, &EncoderDlg::OpenRecordingSettings);
  // Open while streaming too: the list then shows each output's state.
  c_.outputsAction = settings->addAction(QStringLiteral("&Outputs..."), this, &EncoderDlg::OpenOutputsSettings);
  c_.alarmsAction = settings->addAction(QStringLiteral("&Alarms..."), this, &EncoderDlg::OpenAlarmsSettings);
  // Open while streaming too: the port runs for the program, not for one stream.
  c_.remoteControlAction =
      settings->addAction(QStringLiteral("Remote Co&ntrol..."), this, &EncoderDlg::OpenRemoteControlSettings);
  c_.statisticsAction = settings->addAction(QStringLiteral("S&tatistics"), this, &EncoderDlg::OpenStatistics);
  c_.metersAction = settings->addAction(QStringLiteral("M&eters On/Off"), this, &EncoderDlg::ToggleMeters);
  c_.metersAction->setCheckable(true);
  connect(settings, &QMenu::aboutToShow, this, &EncoderDlg::UpdateMenus);

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  c_.helpAction = help->addAction(QStringLiteral("&Contents"), this, &EncoderDlg::OpenHelp);
  c_.helpAction->setShortcut(QKeySequence::HelpContents);
  c_.helpAction->setShortcutContext(Qt::WindowShortcut);
  addAction(c_.helpAction);  // F1 works while the menu is closed
  c_.aboutAction = help->addAction(QStringLiteral("&About"), this, [this] { AboutDlg(this).exec(); });
  help->addSeparator();
  c_.upgradeAction = help->addAction(QStringLiteral("&Upgrade"), this, [this] { UpgradeDlg(this).exec(); });
  UpdateMenus();
}

void EncoderDlg::ApplyColours() {
  // Labels, frames and the checkbox: light text on the slate background; every other control
  // a light grey field, a darker grey while disabled.
  DialogColours::ApplyToPanel(centralWidget());
  for (QWidget* control : std::initializer_list<QWidget*>{
           c_.device, c_.preset, c_.name, c_.description, c_.title, c_.genre, c_.destination, c_.rtpType, c_.url,
           c_.port, c_.fileName, c_.user, c_.password, c_.encode, c_.exit}) {
    DialogColours::ApplyToControl(control);
  }
  // The menus keep the desktop's look.
  menuBar()->setPalette(QApplication::palette(menuBar()));
}

bool EncoderDlg::Init() {
  connected_ = false;
  devices_ = env_.enumerateDevices ? env_.enumerateDevices() : std::vector<SoundDevice>{};
  const QSignalBlocker filling(c_.device);  // the fields are not filled yet: nothing to copy
  for (const SoundDevice& device : devices_) c_.device->addItem(Q(device.name));
  if (devices_.empty()) {
    c_.device->addItem(kNoDeviceEntry);
    ShowMessage(QMessageBox::Warning, kNoDeviceMessage);
    return false;
  }

  const KeyringLoad loaded =
      LoadWithKeyring(store_, env_.keyring ? &*env_.keyring : nullptr, static_cast<int>(devices_.size()));
  m_ = loaded.settings;
  ShowPasswordPlace(loaded.place);
  ports_ = FamilyPorts(TraitsOf(m_.destination.method).family);
  PushFields();
  ApplyServerType();
  UpdateMenus();
  StartControlPort(false);
  if (m_.stream.encodeOnStart) {
    // Once the window shows and the event loop runs, as if ENCODE had been clicked.
    QMetaObject::invokeMethod(this, [this] { if (!session_) Encode(); }, Qt::QueuedConnection);
  }
  return true;
}

void EncoderDlg::PushFields() {
  // The lists' change handlers copy the fields; a push only fills them.
  std::vector<std::unique_ptr<QSignalBlocker>> blockers;
  for (QObject* o : std::initializer_list<QObject*>{c_.device, c_.preset, c_.destination, c_.rtpType}) {
    blockers.push_back(std::make_unique<QSignalBlocker>(o));
  }
  c_.device->setCurrentIndex(std::clamp(m_.stream.deviceIndex, 0, std::max(0, c_.device->count() - 1)));
  c_.preset->setCurrentIndex(c_.preset->findData(std::clamp(m_.stream.presetIndex, 0, kPresetCount - 1)));
  c_.name->setText(Q(m_.stream.name));
  c_.description->setText(Q(m_.stream.description));
  c_.title->setText(Q(m_.stream.title));
  c_.genre->setText(Q(m_.stream.genre));
  const Destination shown = ClampedDestination(DestinationIndex(m_.destination.method));
  c_.destination->setCurrentIndex(DestinationIndex(shown));
  c_.rtpType->setCurrentIndex(std::clamp(m_.destination.rtspType, 0, c_.rtpType->count() - 1));
  shownDestination_ = shown;
  c_.url->setPlaceholderText(QString());
  if (shown == Destination::RtpMulticast) {
    ShowMulticastPlace();
  } else {
    c_.url->setText(Q(m_.destination.url));
    c_.port->setText(QString::number(m_.destination.port));
    // SHOUTcast takes no file name: the field shows none, the member keeps the typed one.
    c_.fileName->setText(TraitsOf(shown).fields.fileName ? Q(m_.destination.fileName) : QString());
  }
  c_.user->setText(Q(m_.destination.user));
  c_.password->setText(Q(m_.destination.password));
  c_.encodeOnStart->setChecked(m_.stream.encodeOnStart);
  c_.metersAction->setChecked(m_.stream.metersOn);
  ShowPresetNote();
}

void EncoderDlg::ShowPresetNote() {
  const int index = c_.preset->currentIndex() >= 0 ? c_.preset->currentData().toInt() : 0;
  c_.presetNote->setText(Q(PresetNote(kEncoderPresets[static_cast<size_t>(std::clamp(index, 0, kPresetCount - 1))])));
}

bool EncoderDlg::CopyFields() {
  // A text field with a limit: taken when within it, else the message and the focus.
  auto text = [&](QLineEdit* field, int limit, std::string& member) {
    if (limit > 0 && field->text().size() > limit) {
      ShowMessage(QMessageBox::Warning, kLengthMessage.arg(limit));
      field->setFocus();
      field->selectAll();
      return false;
    }
    member = field->text().toStdString();
    return true;
  };
  m_.stream.deviceIndex = std::max(0, c_.device->currentIndex());
  m_.stream.presetIndex = c_.preset->currentIndex() >= 0 ? c_.preset->currentData().toInt() : 0;
  if (!text(c_.name, kNameLimit, m_.stream.name)) return false;
  if (!text(c_.description, kDescriptionLimit, m_.stream.description)) return false;
  if (!text(c_.title, kTitleLimit, m_.stream.title)) return false;
  if (!text(c_.genre, kGenreLimit, m_.stream.genre)) return false;
  m_.destination.method = ClampedDestination(c_.destination->currentIndex());
  m_.destination.rtspType = std::max(0, c_.rtpType->currentIndex());
  // What multicast shows in the address fields, and a file name SHOUTcast leaves empty, are
  // not what was typed: the members keep that.
  const bool addressShown = shownDestination_ != Destination::RtpMulticast;
  if (addressShown) {
    if (!text(c_.url, 0, m_.destination.url)) return false;
    const std::optional<int32_t> port = ParseInteger(c_.port->text());
    if (!port) {
      ShowMessage(QMessageBox::Warning, kIntegerMessage);
      c_.port->setFocus();
      c_.port->selectAll();
      return false;
    }
    m_.destination.port = *port;
  }
  if (addressShown && (!shownDestination_ || TraitsOf(*shownDestination_).fields.fileName)) {
    if (!text(c_.fileName, 0, m_.destination.fileName)) return false;
  }
  if (!text(c_.user, 0, m_.destination.user)) return false;
  if (!text(c_.password, 0, m_.destination.password)) return false;
  m_.stream.encodeOnStart = c_.encodeOnStart->isChecked();
  return true;
}

void EncoderDlg::ApplyServerType() {
  CopyFields();  // a failing field keeps its member, which the push below shows again
  RewriteForDestination(m_.destination);
  // "Port" holds the selected family's port; the other family's waits in memory.
  m_.destination.port = ports_.Switch(TraitsOf(m_.destination.method).family, m_.destination.port);
  PushFields();
  EnableSettingsControls(!session_);
  UpdateMenus();
}

void EncoderDlg::EnableSettingsControls(bool enable) {
  const DestinationFields& uses = TraitsOf(ClampedDestination(c_.destination->currentIndex())).fields;
  for (QWidget* w : std::initializer_list<QWidget*>{c_.device, c_.destination, c_.preset, c_.name}) {
    w->setEnabled(enable);
  }
  c_.description->setEnabled(enable && uses.description);
  // The title stays open while an HTTP-family stream runs: it is what the listeners see.
  // The payload format is the stream's too: closed while it runs, like the other fields.
  c_.rtpType->setEnabled(enable && uses.rtpFormat);
  c_.title->setEnabled(uses.title || FurtherOutputsTakeTitles());
  c_.url->setEnabled(enable && uses.url);
  c_.port->setEnabled(enable && uses.port);
  c_.user->setEnabled(enable && uses.user);
  c_.password->setEnabled(enable && uses.password);
  c_.passwordPlace->setEnabled(c_.password->isEnabled());
  c_.fileName->setEnabled(enable && uses.fileName);
  c_.genre->setEnabled(enable && uses.genre);
}

void EncoderDlg::UpdateMenus() {
  // Title sources serve SHOUTcast and Icecast2 only; their settings stay put while connected.
  c_.metadataAction->setEnabled(
      (IsHttpFamily(ClampedDestination(c_.destination->currentIndex())) || FurtherOutputsTakeTitles()) && !connected_);
  // The server starts with the stream and keeps its port and login until STOP.
  c_.rtspServerAction->setEnabled(!session_);
  c_.recordingAction->setEnabled(!session_);
  // A running stream measures and alarms as ENCODE set it up.
  c_.alarmsAction->setEnabled(!session_);
  c_.metersAction->setChecked(m_.stream.metersOn);
  // Whatever changed the menus may change whether pushed titles are taken.
  RefreshControl();
}

bool EncoderDlg::FurtherOutputsTakeTitles() const {
  return std::any_of(m_.outputs.begin(), m_.outputs.end(), [](const OutputSettings& output) {
    return output.sendTitles && TraitsOf(output.destination.method).fields.title;
  });
}

void EncoderDlg::ShowMessage(QMessageBox::Icon icon, const QString& text) {
  if (env_.showMessage) {
    env_.showMessage(icon, text);
    return;
  }
  ShowMessageBox(this, icon, QString::fromUtf8(kMainCaption), text);
}

// --- streaming ---------------------------------------------------------------------------

void EncoderDlg::OnEncodeButton() {
  if (session_) {
    Stop();
  } else {
    Encode();
  }
}

void EncoderDlg::Encode() {
  CopyFields();  // a failing field keeps its member: the stream starts with what the members hold
  if (m_.serve.enabled && m_.serve.user.empty() != m_.serve.password.empty()) {
    // Half a login (a hand-edited file, or a password that went missing) would start the
    // server open to every player while the operator believes it closed; the headless front
    // end refuses it too. Nothing starts: the box opens at the missing field.
    ShowMessage(QMessageBox::Warning, ServeLoginMessage(m_.serve.user.empty()));
    OpenRtspServerSettingsAt(m_.serve.user.empty() ? LoginField::User : LoginField::Password);
    return;
  }
  if (!CheckServerFields()) return;
  if (!CheckOutputs()) return;
  EnableSettingsControls(false);
  c_.encode->setEnabled(false);

  const std::string deviceKey =
      devices_.at(static_cast<size_t>(std::clamp<int>(m_.stream.deviceIndex, 0, static_cast<int>(devices_.size()) - 1))).key;
  const StreamSetup setup = MakeStreamSetup(m_, deviceKey);
  const StreamRequest& values = setup.request;
  std::optional<StreamParams> params = BuildStreamParams(values);
  // The statistics window may be opened at any time while streaming.
  if (params) params->countListeners = true;

  ++generation_;
  bridge_ = std::make_unique<SessionBridge>(this, generation_);
  if (params && env_.createSession) session_ = env_.createSession(params->type, *bridge_);
  if (!session_) {
    // Nothing started: the window goes back to idle, so the operator can try again.
    bridge_.reset();
    c_.encode->setEnabled(true);
    EnableSettingsControls(true);
    KeepFocusOnEncode();
    ShowMessage(QMessageBox::Critical, Q(kOutOfResourcesText));
    return;
  }
  session_->StartSession(*params);
  ClearAlarms();
  further_.clear();
  for (const OutputSettings& output : m_.outputs) {
    FurtherOutput& added = further_.emplace_back();
    added.name = Q(output.name);
    added.state = QStringLiteral("Starting");
  }
  captionOutput_ = SIZE_MAX;
  if (outputsDlg_) {
    outputsDlg_->SetStreaming(true);
    for (size_t i = 0; i < further_.size(); ++i) outputsDlg_->SetState(i, further_[i].state);
  }
  c_.encode->setText(kStopText);
  c_.encode->setEnabled(true);
  KeepFocusOnEncode();
  pushTitles_ = setup.titleSource && setup.titleSource->source == MetadataSource::HttpPush;
  UpdateMenus();
  if (setup.titleSource) StartMetadata(*setup.titleSource);
}

bool EncoderDlg::CheckServerFields() {
  const DestinationSettings typed = m_.destination;
  if (const std::optional<DestinationRefusal> refusal = CheckDestination(m_.destination)) {
    // Nothing starts; the field says why.
    ShowMessage(QMessageBox::Warning, refusal->message);
    QLineEdit* field = refusal->field == DestinationField::Url    ? c_.url
                       : refusal->field == DestinationField::Port ? c_.port
                                                                  : c_.user;
    field->setFocus();
    field->selectAll();
    return false;
  }
  if (m_.destination.url != typed.url || m_.destination.port != typed.port) {
    // A port typed into the address went where the stream takes its port from: the fields
    // show the move.
    c_.url->setText(Q(m_.destination.url));
    c_.port->setText(QString::number(m_.destination.port));
  }
  return true;
}

bool EncoderDlg::CheckOutputs() {
  for (size_t i = 0; i < m_.outputs.size(); ++i) {
    OutputSettings& output = m_.outputs[i];
    std::vector<std::string> others;
    for (size_t j = 0; j < i; ++j) others.push_back(m_.outputs[j].name);
    // A hand-edited file may hold what the editor would have refused.
    std::optional<QString> problem = OutputEditDlg::NameProblem(Q(output.name).trimmed(), others);
    if (!problem) {
      if (const std::optional<DestinationRefusal> refusal = CheckDestination(output.destination)) {
        problem = refusal->message;
      }
    }
    if (problem) {
      ShowMessage(QMessageBox::Warning, QStringLiteral("Output %1 (%2) cannot start:\n\n%3\n(Settings \u2192 Outputs)")
                                            .arg(i + 2)
                                            .arg(Q(output.name), *problem));
      return false;
    }
  }
  return true;
}

void EncoderDlg::ShowMulticastPlace() {
  c_.url->setText(multicastGroup_);
  c_.url->setPlaceholderText(kGroupPlaceholder);
  c_.port->setText(QString::number(TraitsOf(Destination::RtpMulticast).defaultPort));
  c_.fileName->setText(Q(ResolveSdpFilePlace(m_.destination.sdpFile, SdpFileEnvironment::OfProcess()).path));
  c_.fileName->setCursorPosition(0);
}

void EncoderDlg::KeepFocusOnEncode() {
  QWidget* focus = focusWidget();
  if (focus == nullptr || focus == c_.exit || focus == c_.encode || !focus->isEnabled()) c_.encode->setFocus();
}

void EncoderDlg::StartMetadata(const MetadataConfig& config) {
  metadataSource_ = config.source;

  MetadataRunner::Callbacks callbacks;
  const uint64_t generation = generation_;
  callbacks.onTitle = [this, generation](std::optional<std::string> title) {
    QMetaObject::invokeMethod(this, [this, generation, title = std::move(title)] { OnMetadataTitle(generation, title); },
                              Qt::QueuedConnection);
  };
  callbacks.onFailure = [this, generation](MetadataFailure failure) {
    QMetaObject::invokeMethod(this, [this, generation, failure] { OnMetadataFailure(generation, failure); },
                              Qt::QueuedConnection);
  };
  callbacks.queryPlayer = [](Event& stop) { return QueryPlayerTitle(&stop); };
  if (!metadata_.Start(config, std::move(callbacks))) {
    m_.metadata.enabled = false;
    ShowMessage(QMessageBox::Warning, config.source == MetadataSource::SerialSimian
                                          ? Q(MetadataFailureText(MetadataFailure::ComPort))
                                          : Q(kOutOfResourcesText));
  }
}

void EncoderDlg::OnMetadataTitle(uint64_t generation, const std::optional<std::string>& title) {
  if (generation != generation_ || !session_) return;
  const std::string text = TitleToHandOver(metadataSource_, title, m_.stream.title);
  session_->SetSessionTitle(text);
  c_.title->setText(Q(text));
}

void EncoderDlg::OnMetadataFailure(uint64_t generation, MetadataFailure failure) {
  if (generation != generation_ || !session_) return;
  // No more polls; the stream goes on without titles, and the cleared switch is what is saved.
  metadata_.Stop();
  m_.metadata.enabled = false;
  ShowMessage(QMessageBox::Warning, Q(MetadataFailureText(failure)));
}

void EncoderDlg::OpenStatistics() {
  if (!statsDlg_) {
    statsDlg_ = new StatsDlg(
        [this]() -> std::optional<std::vector<OutputStatus>> {
          if (!session_) return std::nullopt;
          return session_->ReadOutputs();
        },
        [this]() -> std::optional<ProgrammeView> {
          if (!session_) return std::nullopt;
          return ProgrammeView{session_->params().alarms, session_->ReadProgramme()};
        },
        this);
    statsDlg_->setAttribute(Qt::WA_DeleteOnClose);
  }
  statsDlg_->show();
  statsDlg_->raise();
  statsDlg_->activateWindow();
}

void EncoderDlg::OpenMetadataSettings() {
  MetadataDlg::Environment env;
  if (env_.showMessage) env.showMessage = [this](const QString& text) { env_.showMessage(QMessageBox::Warning, text); };
  if (env_.chooseMetadataFile) env.chooseFile = env_.chooseMetadataFile;
  MetadataDlg dialog(m_.metadata, env, this);
  const bool accepted = env_.runDialog ? env_.runDialog(dialog) : dialog.exec() == QDialog::Accepted;
  if (!accepted || !dialog.TakeOver(m_.metadata)) return;
  // A source already running (the stream still connecting) reads these at its next poll.
  metadata_.UpdateLocations(m_.metadata.fileLocation, m_.metadata.otsDjServer, m_.metadata.otsDjPort);
  RefreshControl();  // between streams, HTTP push takes titles from now on, or no longer
}

void EncoderDlg::OpenRemoteControlSettings() {
  RemoteControlDlg::Environment env;
  if (env_.showMessage) env.showMessage = [this](const QString& text) { env_.showMessage(QMessageBox::Warning, text); };
  ControlSettings values = m_.control;
  values.port = CheckedControlPort(values.port);
  RemoteControlDlg dialog(values, env, this);
  const bool accepted = env_.runDialog ? env_.runDialog(dialog) : dialog.exec() == QDialog::Accepted;
  if (!accepted || !dialog.TakeOver(values)) return;
  const bool changed = values != m_.control;
  m_.control = values;
  // The same settings again start a port that could not start before (a port since freed).
  if (changed || (m_.control.enabled && !controlRunning_)) StartControlPort(true);
}

void EncoderDlg::StartControlPort(bool askedNow) {
  control_.Stop();
  controlRunning_ = false;
  controlLine_.clear();
  if (m_.control.enabled) {
    ControlConfig config;
    config.address = m_.control.address;
    config.port = CheckedControlPort(m_.control.port);
    std::string error;
    const std::optional<std::string> token = ChooseControlToken(std::nullopt, m_.control.tokenFile, error);
    if (!token) {
      controlLine_ = Q(error) + QLatin1Char('.');
    } else {
      config.token = *token;
      ControlHooks hooks;
      hooks.view = [this] { return controlSnapshot_.View(); };
      hooks.levels = [this] { return controlSnapshot_.Levels(); };
      hooks.pushTitle = [this](std::string title) {
        if (!controlSnapshot_.TakesPushedTitles()) return false;
        QMetaObject::invokeMethod(this, [this, title = std::move(title)] { OnPushedTitle(title); },
                                  Qt::QueuedConnection);
        return true;
      };
      const ControlStartResult result = control_.Start(config, std::move(hooks));
      controlRunning_ = result == ControlStartResult::Started;
      if (!controlRunning_) controlLine_ = RemoteControlDlg::StartFailureText(result, Q(config.address), config.port);
    }
    if (!controlLine_.isEmpty() && askedNow) ShowMessage(QMessageBox::Warning, controlLine_);
  }
  ShowLine3(false);
  c_.status->update();
  RefreshControl();
}

void EncoderDlg::RefreshControl() {
  if (!controlRunning_) return;
  ControlView view;
  view.streaming = session_ != nullptr;
  view.statusLines = {c_.status->line1().toStdString(), c_.status->line2().toStdString(),
                      c_.status->line3().toStdString()};
  if (session_) {
    view.outputs = session_->ReadOutputs();
    view.programme = session_->ReadProgramme();
  }
  view.title = lastTitle_;
  // A stream takes pushed titles as ENCODE set it up; between streams, the settings say.
  controlSnapshot_.Set(std::move(view), session_ ? pushTitles_ : TakesPushedTitles(m_));
}

void EncoderDlg::OnPushedTitle(const std::string& title) {
  if (session_) {
    if (!pushTitles_) return;  // stopped and started again with another source meanwhile
    const std::string text = TitleToHandOver(MetadataSource::HttpPush, title, m_.stream.title);
    session_->SetSessionTitle(text);
    c_.title->setText(Q(text));
    return;
  }
  if (!TakesPushedTitles(m_)) return;
  // Between streams the Title field takes it: the next ENCODE starts with it.
  m_.stream.title = title;
  c_.title->setText(Q(title));
  lastTitle_ = title;
  RefreshControl();
}

void EncoderDlg::OpenRtspServerSettings() { OpenRtspServerSettingsAt(std::nullopt); }

void EncoderDlg::OpenRtspServerSettingsAt(std::optional<LoginField> focus) {
  if (session_) return;  // greyed while streaming: the running server keeps what it started with
  // The box opens with the port and the player count a stream would use.
  ServeSettings values = m_.serve;
  values.port = CheckedServeRtspPort(values.port);
  values.maxPlayers = CheckedServeMaxPlayers(values.maxPlayers);
  RtspServerDlg::Environment env;
  if (env_.showMessage) env.showMessage = [this](const QString& text) { env_.showMessage(QMessageBox::Warning, text); };
  RtspServerDlg dialog(values, env, this);
  if (focus) (*focus == LoginField::User ? dialog.controls().user : dialog.controls().password)->setFocus();
  const bool accepted = env_.runDialog ? env_.runDialog(dialog) : dialog.exec() == QDialog::Accepted;
  if (!accepted || !dialog.TakeOver(values)) return;
  m_.serve = values;
}

void EncoderDlg::OpenAlarmsSettings() {
  if (session_) return;  // greyed while streaming: the running stream keeps what it began with
  AlarmsDlg dialog(m_.alarms, this);
  const bool accepted = env_.runDialog ? env_.runDialog(dialog) : dialog.exec() == QDialog::Accepted;
  if (accepted) dialog.TakeOver(m_.alarms);
}

void EncoderDlg::OpenRecordingSettings() {
  if (session_) return;  // greyed while streaming: a recording keeps what it began with
  RecordingDlg dialog(m_.recording, this);
  const bool accepted = env_.runDialog ? env_.runDialog(dialog) : dialog.exec() == QDialog::Accepted;
  if (accepted) dialog.TakeOver(m_.recording);
}

void EncoderDlg::OpenOutputsSettings() {
  OutputsDlg::Environment env;
  if (env_.showMessage) env.showMessage = [this](const QString& text) { env_.showMessage(QMessageBox::Warning, text); };
  env.runDialog = env_.runDialog;
  OutputsDlg dialog(m_.outputs, env, this);
  dialog.SetStreaming(session_ != nullptr);
  for (size_t i = 0; i < further_.size(); ++i) dialog.SetState(i, further_[i].state);
  outputsDlg_ = &dialog;
  const bool accepted = env_.runDialog ? env_.runDialog(dialog) : dialog.exec() == QDialog::Accepted;
  outputsDlg_ = nullptr;
  // While a stream runs the list cannot change: the running outputs keep what they began with.
  if (!accepted || session_ || !dialog.TakeOver(m_.outputs)) return;
  // An output that takes titles opens the title and its sources to a main destination that
  // takes none.
  EnableSettingsControls(true);
  UpdateMenus();
}

void EncoderDlg::Stop() {
  c_.encode->setEnabled(false);
  connected_ = false;
  elapsedTimer_.stop();
  pushTitles_ = false;
  metadata_.Stop();  // a poll under way is abandoned
  if (session_) {
    // Bounded: the stop event cuts every wait of the session short.
    session_->StopSession();
    session_.reset();
    bridge_.reset();
  }
  ++generation_;  // whatever the stopped session left in the queue is dropped
  destinationLine_.clear();
  serverLine_.clear();
  recordingLine_.clear();
  serverFailed_ = false;
  recordingFailed_ = false;
  retryCause_.clear();
  further_.clear();
  ClearAlarms();
  captionOutput_ = SIZE_MAX;
  if (outputsDlg_) outputsDlg_->SetStreaming(false);
  if (!multicastGroup_.isEmpty()) {
    multicastGroup_.clear();
    if (shownDestination_ == Destination::RtpMulticast) ShowMulticastPlace();
  }
  EmptyMeters();
  c_.encode->setText(kEncodeText);
  c_.encode->setEnabled(true);
  SetCaption(QString::fromUtf8(kMainCaption));
  EnableSettingsControls(true);
  KeepFocusOnEncode();
  UpdateMenus();
  QMetaObject::invokeMethod(
      this,
      [this] {
        c_.status->ShowDisconnected();
        // The control port's failure is no stream's: it stays.
        if (!controlLine_.isEmpty()) ShowLine3();
        RefreshControl();
      },
      Qt::QueuedConnection);
}

void EncoderDlg::OnNotification(uint64_t generation, const Notification& n) {
  if (generation != generation_ || !session_) return;
  if (n.event == SessionEvent::TitleSent) lastTitle_ = n.text;
  HandleNotification(n);
  // The meters keep the snapshot's levels themselves (ShowLevels).
  if (n.event != SessionEvent::Levels) RefreshControl();
}

void EncoderDlg::HandleNotification(const Notification& n) {
  // The meters and the session's end are the whole stream's, whichever output an event names;
  // so is the built-in server's start, which line 3 shows with output 1's path. A further
  // output's own path there is its own news, not line 3's.
  // The programme's alarms are the one sound input's.
  const bool perOutput = n.event != SessionEvent::Levels && n.event != SessionEvent::SessionError &&
                         n.event != SessionEvent::Alarm && (n.event != SessionEvent::ServerStatus || n.output > 0);
  if (n.output > 0 && perOutput) {
    OnFurtherOutput(n);
    return;
  }
  switch (n.event) {
    case SessionEvent::Levels:
      levelCopy_ = n.levels;
      ShowLevels(levelCopy_);
      break;
    case SessionEvent::SessionStatus:
      OnStatus(n);
      break;
    case SessionEvent::ConnectionLost:
      retryCause_ = Q(n.text);
      OnConnectionLost(Q(ConnectionLostText(n.family, n.cause)));
      break;
    case SessionEvent::Warning:
      // Stays beside "Connected" until a retry line replaces it.
      c_.status->SetLine2(Q(n.text), StatusBox::kRetryText);
      c_.status->update();
      break;
    case SessionEvent::InputLost:
      retryCause_.clear();  // the retry line says it all
      OnConnectionLost(Q(kInputLostText));
      break;
    case SessionEvent::SessionError:
      Stop();
      ShowMessage(QMessageBox::Critical, Q(SessionErrorText(n.error)));
      break;
    case SessionEvent::ServerStatus:
      // The address players open, or why the server is not there; beside the destination.
      serverLine_ = Q(n.text);
      serverFailed_ = n.server != ServerStatus::Serving;
      ShowLine3();
      c_.status->update();
      break;
    case SessionEvent::RecordingStatus:
      recordingLine_ = Q(RecordingStatusText(n.recording, n.text));
      recordingFailed_ = n.recording == RecordingStatus::Stopped;
      ShowLine3();
      c_.status->update();
      break;
    case SessionEvent::Alarm:
      OnAlarm(n);
      break;
    case SessionEvent::TitleSent:
      captionOutput_ = 0;
      SetCaption(Q(n.text) + QStringLiteral(" (") + QString::fromUtf8(kProductName) + QStringLiteral(")"));
      break;
  }
}

QString EncoderDlg::OutputTag(const Notification& n) const {
  const QString name = !n.outputName.empty() ? Q(n.outputName) : further_[n.output - 1].name;
  return QLatin1Char('[') + name + QStringLiteral("] ");
}

void EncoderDlg::OnFurtherOutput(const Notification& n) {
  if (n.output > further_.size()) return;  // not an output of this stream
  FurtherOutput& output = further_[n.output - 1];
  switch (n.event) {
    case SessionEvent::SessionStatus:
      output.connected = n.step == SessionStep::Connected;
      output.state = Q(SessionStepText(n.step));
      break;
    case SessionEvent::ConnectionLost:
      output.connected = false;
      output.state = Q(ConnectionLostText(n.family, n.cause));
      if (!n.text.empty()) output.state += QLatin1Char(' ') + Q(n.text);
      break;
    case SessionEvent::InputLost:
      output.connected = false;
      output.state = Q(kInputLostText);
      break;
    case SessionEvent::Warning:
      // Where output 1's warnings show, named.
      c_.status->SetLine2(OutputTag(n) + Q(n.text), StatusBox::kRetryText);
      return;
    case SessionEvent::RecordingStatus:
      output.recordingLine = OutputTag(n) + Q(RecordingStatusText(n.recording, n.text));
      output.recordingFailed = n.recording == RecordingStatus::Stopped;
      break;
    case SessionEvent::TitleSent:
      if (n.output > captionOutput_) return;
      captionOutput_ = n.output;
      SetCaption(OutputTag(n) + Q(n.text) + QStringLiteral(" (") + QString::fromUtf8(kProductName) +
                 QStringLiteral(")"));
      return;
    case SessionEvent::Levels:
    case SessionEvent::Alarm:
    case SessionEvent::SessionError:
    case SessionEvent::ServerStatus:
      return;  // the whole stream's: OnNotification's
  }
  if (outputsDlg_) outputsDlg_->SetState(n.output - 1, output.state);
  ShowLine3();
  c_.status->update();
}

void EncoderDlg::OnStatus(const Notification& n) {
  const bool wasConnected = connected_;
  if (n.step == SessionStep::Connected) {
    connected_ = true;
    retryCause_.clear();
    streamStart_ = std::chrono::steady_clock::now();
    if (!elapsedTimer_.isActive()) elapsedTimer_.start(kElapsedPeriodMs, this);
    destinationLine_ = Q(DestinationText(m_.destination.method, m_.destination.url, m_.destination.port, m_.destination.fileName, n.text));
    if (m_.destination.method == Destination::RtpMulticast) {
      // Where players find the stream's description (the Warning line says why when nowhere).
      destinationLine_ += n.playerAddress.empty() ? QStringLiteral("  |  no SDP file")
                                                  : QStringLiteral("  |  SDP file: ") + Q(n.playerAddress);
      multicastGroup_ = MulticastGroupOf(Q(n.text));
      if (shownDestination_ == Destination::RtpMulticast) ShowMulticastPlace();
    }
    ShowLine3();
  } else {
    connected_ = false;
    // The count of connected outputs goes down with output 1.
    if (wasConnected && !further_.empty()) ShowLine3();
  }
  c_.status->SetLine1(Q(SessionStepText(n.step)), StatusBox::kNormalText);
  UpdateMenus();
}

QString EncoderDlg::StatusLine3() const {
  StatusParts parts;
  parts.silence = silenceLine_.toStdString();
  parts.clipping = clippingLine_.toStdString();
  parts.soundBack = soundBackLine_.toStdString();
  parts.retryCause = retryCause_.toStdString();
  parts.control = controlLine_.toStdString();
  parts.server = serverLine_.toStdString();
  parts.recording = recordingLine_.toStdString();
  parts.destination = destinationLine_.toStdString();
  parts.connected = connected_;
  parts.serverFailed = serverFailed_;
  parts.recordingFailed = recordingFailed_;
  for (const FurtherOutput& output : further_) {
    parts.further.push_back({output.connected, output.recordingLine.toStdString(), output.recordingFailed});
  }
  return Q(qv::StatusLine3(parts));
}

void EncoderDlg::ShowLine3(bool news) {
  if (news) soundBackLine_.clear();
  const bool failure = serverFailed_ || recordingFailed_ || !silenceLine_.isEmpty() || !clippingLine_.isEmpty() ||
                       !controlLine_.isEmpty() ||
                       std::any_of(further_.begin(), further_.end(), [](const FurtherOutput& o) { return o.recordingFailed; });
  c_.status->SetLine3(StatusLine3(), failure ? std::optional<QColor>(StatusBox::kRetryText) : std::nullopt);
}

void EncoderDlg::OnAlarm(const Notification& n) {
  switch (n.alarm) {
    case AlarmKind::Silence:
      silenceLine_ = Q(n.text);
      soundBackLine_.clear();
      break;
    case AlarmKind::SoundBack:
      silenceLine_.clear();
      soundBackLine_ = Q(n.text);
      break;
    case AlarmKind::Clipping:
      clippingLine_ = Q(n.text);
      clippingTimer_.start(env_.clippingLineTime);
      break;
  }
  ShowLine3(false);
  c_.status->update();
  ShowCaption();
}

void EncoderDlg::OnClippingLineTimeout() {
  clippingLine_.clear();
  ShowLine3(false);
  c_.status->update();
}

void EncoderDlg::ClearAlarms() {
  clippingTimer_.stop();
  silenceLine_.clear();
  clippingLine_.clear();
  soundBackLine_.clear();
  ShowCaption();
}

void EncoderDlg::SetCaption(const QString& caption) {
  caption_ = caption;
  ShowCaption();
}

void EncoderDlg::ShowCaption() {
  // In front, where a taskbar that cuts the caption short still shows it.
  setWindowTitle(silenceLine_.isEmpty() ? caption_ : silenceLine_ + QStringLiteral(" \u2014 ") + caption_);
}

void EncoderDlg::OnConnectionLost(const QString& retryLine) {
  elapsedTimer_.stop();
  EmptyMeters();
  c_.status->ShowDisconnected();
  connected_ = false;
  // Under the retry line, in its colour: why the attempt failed, and the built-in server's
  // and the recording's news, which go on without the destination.
  ShowLine3();
  c_.status->SetLine2(retryLine, StatusBox::kRetryText);
  UpdateMenus();
}

void EncoderDlg::timerEvent(QTimerEvent* event) {
  if (event->timerId() != elapsedTimer_.timerId()) {
    QMainWindow::timerEvent(event);
    return;
  }
  // A monotonic clock: setting the system time does not jump the elapsed line.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - streamStart_);
  c_.status->SetLine2(ElapsedText(elapsed), StatusBox::kNormalText);
  // Once a second while connected: the figures and the encoding time.
  RefreshControl();
}

void EncoderDlg::ShowLevels(const LevelRecord& levels) {
  controlSnapshot_.SetLevels(levels);
  c_.leftMeter->SetLevels(LevelToInt(levels.leftPeak), LevelToInt(levels.leftHold));
  c_.rightMeter->SetLevels(LevelToInt(levels.rightPeak), LevelToInt(levels.rightHold));
}

void EncoderDlg::EmptyMeters() {
  controlSnapshot_.SetLevels(LevelRecord{});
  c_.leftMeter->SetLevels(-100, -100);
  c_.rightMeter->SetLevels(-100, -100);
}

void EncoderDlg::ToggleMeters() {
  m_.stream.metersOn = !m_.stream.metersOn;
  if (session_) session_->SetMetersOn(m_.stream.metersOn);
  EmptyMeters();
  UpdateMenus();
}

// --- help, closing -----------------------------------------------------------------------

void EncoderDlg::OpenHelp() {
  const QString path = env_.helpPath ? env_.helpPath() : QString();
  std::optional<LinkLabel::OpenError> failure;
  if (path.isEmpty()) {
    failure = LinkLabel::OpenError::FileNotFound;
  } else if (!env_.openUrl || !env_.openUrl(QUrl::fromLocalFile(path))) {
    failure = LinkLabel::OpenError::NoApplication;
  }
  if (failure) {
    QApplication::beep();
    ShowMessage(QMessageBox::Warning, QStringLiteral("Unable to open hyperlink:\n\n") + LinkLabel::OpenErrorText(*failure));
  }
}

void EncoderDlg::OnExit() {
  if (!ConfirmExit()) return;
  if (!CopyFields()) return;  // the window stays open on the failing field
  CloseWithoutAsking();  // asked already
}

void EncoderDlg::CloseWithoutAsking() {
  exitConfirmed_ = true;
  close();
  exitConfirmed_ = false;  // a close the window refused asks again next time
}

bool EncoderDlg::ConfirmExit() {
  if (!session_) return true;
  if (env_.confirm) return env_.confirm(kStopAndExitQuestion);
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(kMainCaption), kStopAndExitQuestion,
                  QMessageBox::Yes | QMessageBox::No, this);
  // A stray Enter or Space must not end a broadcast.
  box.setDefaultButton(QMessageBox::No);
  DialogColours::ApplyToDialog(&box);
  return box.exec() == QMessageBox::Yes;
}

void EncoderDlg::SaveSettings() {
  // With a keyring that answers, the password goes there and the file keeps none.
  const KeyringSave result = SaveWithKeyring(store_, env_.keyring ? &*env_.keyring : nullptr, m_);
  ShowPasswordPlace(result.place);
  if (!result.saved) {
    ShowMessage(QMessageBox::Warning,
                QStringLiteral("Unable to save the settings to %1.").arg(Q(store_.FilePath())));
  }
}

void EncoderDlg::ShowPasswordPlace(SettingsStore::PasswordPlace place) {
  const bool keyring = place == SettingsStore::PasswordPlace::Keyring;
  const QString note =
      keyring ? QStringLiteral("Password kept in the keyring") : QStringLiteral("Password kept in the settings file");
  const QString why =
      keyring ? QStringLiteral("The password is kept in the desktop's keyring (service quorvalet-encoder), "
                               "not in the settings file.")
              : QStringLiteral("The password is kept in the settings file, obfuscated with the file's cipher "
                               "and a key built into the program, not encrypted: anyone who can read the file "
                               "can recover it. A desktop keyring keeps it safer: where the desktop has one, "
                               "the password moves there when the settings are saved.");
  c_.passwordPlace->setText(note);
  c_.passwordPlace->setToolTip(why);
  c_.password->setToolTip(why);
  c_.password->setAccessibleDescription(why);
  // As wide as the text, so that the frame's edge shows on either side of it.
  const DialogUnits du = DialogUnits::ForFont(font());
  const int width = std::min(du.X(kPasswordPlaceMaxWidthDu), c_.passwordPlace->sizeHint().width());
  c_.passwordPlace->setGeometry(c_.password->geometry().right() + 1 - width, du.Y(kPasswordPlaceTopDu), width,
                                du.Y(kPasswordPlaceHeightDu));
}

void EncoderDlg::closeEvent(QCloseEvent* event) {
  // The title bar's close button ends a live stream only when the operator says so.
  if (!closing_ && !exitConfirmed_ && session_ && !ConfirmExit()) {
    event->ignore();
    return;
  }
  if (!closing_) {
    closing_ = true;
    // The title-bar close takes the members as they are; Exit has copied the fields first.
    SaveSettings();
    if (session_) Stop();
    control_.Stop();
    controlRunning_ = false;
  }
  event->accept();
}

bool EncoderDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace qv
