#include "ui/metadata_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>

#include "metadata/serial_reader.h"
#include "product/product.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"
#include "ui/field_messages.h"
#include "ui/group_box.h"
#include "ui/length_limit.h"
#include "ui/message_box.h"

namespace qv {

namespace {

const QString kNoFileMessage = QStringLiteral("Please specify metadata file location");
const QString kNoServerMessage = QStringLiteral("Please specify metadata server location");
// Under the title file's path, in the help's words.
const QString kFileNote = QStringLiteral("Removed once read: write it again for each song.");
// In the source frame for HTTP push, which has no fields: where its titles come from, and what
// must be on for them to come at all.
const QString kPushNote = QStringLiteral(
    "Titles come from POST /title on the control port. "
    "Switch the control port on in Settings \u2192 Remote Control.");
// Beside COM while it holds no port number.
const QString kComRangeNote = QStringLiteral("(1 to 16)");

// Dialog-unit size of the window.
constexpr int kDialogWidthDu = 291;
constexpr int kDialogHeightDu = 199;

// Which fields each source uses, by its place in the list. `file` covers Location and the file
// field, `com` and `device` their label and field, `server` the server, ":" and port, `poll`
// the poll-interval row, `push` the note on pushed titles. The serial source is line-driven:
// nothing to poll; pushed titles come by themselves and have no fields at all.
struct SourceRow {
  bool file, frame, com, device, server, poll, push;
};

constexpr SourceRow kSourceRows[] = {
    {true, false, false, false, false, true, false},   // File
    {false, false, false, false, false, true, false},  // Media Player (MPRIS)
    {false, true, true, true, false, false, false},    // Serial - Simian
    {false, true, false, false, true, true, false},    // HTTP - OtsDJ
    {false, true, false, false, false, false, true},   // HTTP push
};
constexpr int kSourceCount = static_cast<int>(std::size(kSourceRows));

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A whole signed 32-bit number, blanks around it allowed; nothing else.
std::optional<int32_t> ParseInteger(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok, 10);
  return ok ? std::optional<int32_t>(value) : std::nullopt;
}

// Digits only (no sign), small enough for the stored 32-bit value.
std::optional<int32_t> ParseUnsigned(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || !trimmed.front().isDigit()) return std::nullopt;
  bool ok = false;
  const qulonglong value = trimmed.toULongLong(&ok, 10);
  if (!ok || value > static_cast<qulonglong>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(value);
}

QString ChooseMetadataFile(QWidget* parent) {
  // Save-style, so the operator can also name a file the playout system has not written yet.
  QFileDialog chooser(parent, QStringLiteral("Metadata File Location"));
  chooser.setAcceptMode(QFileDialog::AcceptSave);
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setDefaultSuffix(QStringLiteral("txt"));
  chooser.setNameFilters({QStringLiteral("Metadata Files (*.txt)"), QStringLiteral("All Files (*)")});
  chooser.setOption(QFileDialog::DontConfirmOverwrite, false);
  if (chooser.exec() != QDialog::Accepted) return {};
  return chooser.selectedFiles().value(0);
}

}  // namespace

MetadataDlg::MetadataDlg(const MetadataSettings& values, Environment env, QWidget* parent)
    : QDialog(parent), env_(std::move(env)), v_(values) {
  setWindowTitle(QStringLiteral("Metadata Settings"));
  BuildControls();
  PushFields();
  ApplySource();
  EnableSourceControls();
}

void MetadataDlg::BuildControls() {
  const DialogUnits du = DialogUnits::ForFont(font());
  setFixedSize(du.X(kDialogWidthDu), du.Y(kDialogHeightDu));
  auto* panel = new QWidget(this);
  panel->setGeometry(rect());

  auto frame = [&](const QString& caption, int x, int y, int w, int h) {
    auto* box = new GroupBox(caption, panel);
    box->setGeometry(du.Rect(x, y, w, h));
    return box;
  };
  // An etched line, as the frames draw theirs: dark above light.
  auto line = [&](int x, int y, int w) {
    auto* rule = new QFrame(panel);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    rule->setGeometry(du.X(x), du.Y(y), du.X(w), 2);
    QPalette p = rule->palette();
    p.setColor(QPalette::Dark, QColor(51, 51, 51));
    p.setColor(QPalette::Light, QColor(150, 150, 150));
    rule->setPalette(p);
    return rule;
  };
  auto label = [&](const QString& text, int x, int y, int w, QWidget* buddy = nullptr) {
    return PlaceLabel(panel, du, text, x, y, w, 8, buddy);
  };
  auto edit = [&](int x, int y, int w) { return PlaceEdit(panel, du, x, y, w); };

  // Frames and headings first, so the controls lie above them.
  label(QStringLiteral("Artist - Title"), 7, 3, 43);
  line(51, 7, 234);
  c_.sourceFrame = frame(QString(), 69, 39, 215, 44);
  label(QStringLiteral("Announce"), 7, 89, 34);
  line(42, 94, 241);
  frame(QStringLiteral("Directory Listing"), 69, 99, 215, 27);
  frame(QStringLiteral("Stream URL"), 69, 130, 215, 37);

  // Creation order is the tab order: the switch and the source, that source's fields left to
  // right and top to bottom, the poll interval they share, the announce fields, the buttons.
  c_.enabled = new QCheckBox(QStringLiteral("&Enabled"), panel);
  c_.enabled->setGeometry(du.Rect(7, 18, 41, 10));
  c_.enabled->setToolTip(QStringLiteral("Send the playing track's artist and title to the listeners"));

  c_.source = new QComboBox(panel);
  c_.source->setGeometry(du.X(69), du.Y(16), du.X(215), std::max(du.Y(12), c_.source->sizeHint().height()));
  for (const char* item : {"File", "Media Player (MPRIS)", "Serial - Simian", "HTTP - OtsDJ", "HTTP push"}) {
    c_.source->addItem(QString::fromUtf8(item));
  }
  c_.source->setAccessibleName(QStringLiteral("Title source"));
  c_.source->setToolTip(QStringLiteral("Where the artist and title of the playing track come from"));

  c_.location = new QPushButton(QStringLiteral("&Location"), panel);
  c_.location->setGeometry(du.Rect(7, 42, 50, 14));
  c_.location->setToolTip(QStringLiteral("Choose the text file the playout system writes the artist and title to"));
  c_.fileLocation = new QPlainTextEdit(panel);
  c_.fileLocation->setGeometry(du.Rect(69, 43, 215, 32));
  c_.fileLocation->setReadOnly(true);
  // Read-only, but the path can still be reached, selected and copied from the keyboard.
  c_.fileLocation->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  c_.fileLocation->setTabChangesFocus(true);
  // A path has no spaces to break at: it wraps anywhere rather than run out of sight.
  c_.fileLocation->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  c_.fileLocation->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  c_.fileLocation->setAccessibleName(QStringLiteral("Metadata file"));
  c_.fileLocation->setToolTip(QStringLiteral("The file read for the artist and title; choose it with Location"));
  // The encoder takes the file away once it has read the title: an operator who watches the
  // folder must not think the file got lost.
  c_.fileNote = label(kFileNote, 69, 77, 215);

  // The device row lines up under the port number it overrides, labels against their fields.
  c_.comPort = edit(168, 55, 21);
  c_.comLabel = label(QStringLiteral("C&OM"), 147, 56, 16, c_.comPort);
  c_.comLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  c_.comPort->setToolTip(QStringLiteral("Serial port number, 1-16: COM 1 is /dev/ttyS0"));
  // "COM 1" alone names no device on this system: the note beside it does.
  c_.comNote = label(QString(), 193, 56, 82);
  c_.serialDevice = edit(168, 69, 107);
  c_.deviceLabel = label(QStringLiteral("&Device"), 135, 70, 28, c_.serialDevice);
  c_.deviceLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  c_.serialDevice->setToolTip(
      QStringLiteral("Leave empty to use /dev/ttyS<COM-1>; or name a device such as /dev/ttyUSB0"));

  c_.server = edit(107, 56, 127);
  c_.serverLabel = label(QStringLiteral("&Server"), 79, 57, 23, c_.server);
  new LengthLimit(kServerLimit, c_.server);
  c_.server->setToolTip(QStringLiteral("The OtsDJ server's host name or address, without http://"));
  c_.port = edit(251, 56, 24);
  c_.portLabel = label(QStringLiteral(":"), 238, 58, 8, c_.port);
  c_.portLabel->setAlignment(Qt::AlignCenter);
  c_.port->setAccessibleName(QStringLiteral("Server port"));
  c_.port->setToolTip(QStringLiteral("The OtsDJ server's web port"));

  // In the frame the serial and server fields use, where the eye looks for a source's fields.
  c_.pushNote = new QLabel(kPushNote, panel);
  c_.pushNote->setGeometry(du.Rect(79, 47, 196, 32));
  c_.pushNote->setWordWrap(true);
  c_.pushNote->setToolTip(QStringLiteral("Playout software sends each new title to this encoder's control port, "
                                         "for example: curl --data-urlencode \"title=Artist - Title\" "
                                         "http://127.0.0.1:8080/title"));

  c_.pollInterval = edit(7, 72, 24);
  c_.pollLabel = label(QStringLiteral("&Poll every"), 7, 62, 55, c_.pollInterval);
  c_.pollUnit = label(QStringLiteral("seconds"), 34, 74, 28);
  c_.pollInterval->setAccessibleName(QStringLiteral("Poll every (seconds)"));
  c_.pollInterval->setToolTip(QStringLiteral("How often the title is read again, in seconds (1-3600)"));

  c_.directoryListing = new QCheckBox(QStringLiteral("E&nable"), panel);
  c_.directoryListing->setGeometry(du.Rect(79, 110, 37, 10));
  c_.directoryListing->setAccessibleName(QStringLiteral("Enable directory listing"));
  c_.directoryListing->setToolTip(QStringLiteral("List the stream in the server's public directory"));
  c_.streamUrl = edit(79, 144, 196);
  c_.streamUrl->setAccessibleName(QStringLiteral("Stream URL"));
  c_.streamUrl->setToolTip(QStringLiteral("The web address announced with the stream"));

  QDialogButtonBox* buttons = PlaceOkCancelRow(panel, du, 284, 178);
  c_.ok = buttons->button(QDialogButtonBox::Ok);
  c_.cancel = buttons->button(QDialogButtonBox::Cancel);

  DialogColours::ApplyToDialog(this);

  connect(c_.enabled, &QCheckBox::clicked, this, &MetadataDlg::OnEnabledClicked);
  connect(c_.source, &QComboBox::currentIndexChanged, this, &MetadataDlg::OnSourceChanged);
  connect(c_.location, &QPushButton::clicked, this, &MetadataDlg::OnLocation);
  connect(c_.comPort, &QLineEdit::textChanged, this, &MetadataDlg::UpdateComNote);
  connect(c_.serialDevice, &QLineEdit::textChanged, this, &MetadataDlg::UpdateComNote);
  connect(c_.ok, &QPushButton::clicked, this, &MetadataDlg::OnOk);
  connect(c_.cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void MetadataDlg::PushFields() {
  const QSignalBlocker filling(c_.source);  // the handler would copy fields not filled yet
  // A source outside the list selects nothing and stays the member's until one is chosen.
  c_.source->setCurrentIndex(v_.source >= 0 && v_.source < kSourceCount ? v_.source : -1);
  c_.enabled->setChecked(v_.enabled);
  c_.fileLocation->setPlainText(Q(v_.fileLocation));
  c_.comPort->setText(QString::number(v_.comPort));
  c_.serialDevice->setText(Q(v_.serialDevice));
  c_.server->setText(Q(v_.otsDjServer));
  c_.port->setText(QString::number(v_.otsDjPort));
  c_.pollInterval->setText(QString::number(v_.pollIntervalSeconds));
  c_.directoryListing->setChecked(v_.directoryListing);
  c_.streamUrl->setText(Q(v_.streamUrl));
}

bool MetadataDlg::CopyFields(bool report) {
  // The fields without a check first; the file location is no field: Location sets the member.
  v_.enabled = c_.enabled->isChecked();
  if (c_.source->currentIndex() >= 0) v_.source = c_.source->currentIndex();
  // Blanks around a device path cannot be seen and would only make the open fail.
  v_.serialDevice = c_.serialDevice->text().trimmed().toStdString();
  v_.directoryListing = c_.directoryListing->isChecked();
  v_.streamUrl = c_.streamUrl->text().toStdString();

  // Then the checked fields in order, hidden ones too: a value the operator cannot see now
  // is still stored and used once its source is chosen.
  bool allTaken = true;
  // True when the copy ends here.
  auto refuse = [&](QLineEdit* field, const QString& message) {
    allTaken = false;
    if (!report) return false;
    ShowMessage(message);
    field->setFocus();
    field->selectAll();
    return true;
  };
  const std::optional<int32_t> com = ParseInteger(c_.comPort->text());
  if (!com) {
    if (refuse(c_.comPort, kIntegerMessage)) return false;
  } else if (*com < kMinComPort || *com > kMaxComPort) {
    if (refuse(c_.comPort, kRangeMessage.arg(kMinComPort).arg(kMaxComPort))) return false;
  } else {
    v_.comPort = *com;
  }
  if (c_.server->text().size() > kServerLimit) {
    if (refuse(c_.server, kLengthMessage.arg(kServerLimit))) return false;
  } else {
    v_.otsDjServer = c_.server->text().toStdString();
  }
  if (const std::optional<int32_t> port = ParseUnsigned(c_.port->text())) {
    v_.otsDjPort = *port;
  } else if (refuse(c_.port, kPositiveMessage)) {
    return false;
  }
  const std::optional<int32_t> poll = ParseInteger(c_.pollInterval->text());
  if (poll && *poll >= kMinPollIntervalSeconds && *poll <= kMaxPollIntervalSeconds) {
    v_.pollIntervalSeconds = *poll;
  } else if (refuse(c_.pollInterval, kRangeMessage.arg(kMinPollIntervalSeconds).arg(kMaxPollIntervalSeconds))) {
    return false;
  }
  return allTaken;
}

void MetadataDlg::ApplySource() {
  if (v_.source < 0 || v_.source >= kSourceCount) return;
  const SourceRow& row = kSourceRows[v_.source];
  for (QWidget* w : std::initializer_list<QWidget*>{c_.location, c_.fileLocation, c_.fileNote}) {
    w->setVisible(row.file);
  }
  c_.sourceFrame->setVisible(row.frame);
  for (QWidget* w : std::initializer_list<QWidget*>{c_.comLabel, c_.comPort, c_.comNote}) w->setVisible(row.com);
  for (QWidget* w : std::initializer_list<QWidget*>{c_.deviceLabel, c_.serialDevice}) w->setVisible(row.device);
  for (QWidget* w : std::initializer_list<QWidget*>{c_.serverLabel, c_.server, c_.portLabel, c_.port}) {
    w->setVisible(row.server);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{c_.pollLabel, c_.pollInterval, c_.pollUnit}) {
    w->setVisible(row.poll);
  }
  c_.pushNote->setVisible(row.push);
}

void MetadataDlg::EnableSourceControls() {
  for (QWidget* w : std::initializer_list<QWidget*>{
           c_.source, c_.location, c_.fileLocation, c_.fileNote, c_.sourceFrame, c_.comLabel, c_.comPort,
           c_.comNote, c_.deviceLabel, c_.serialDevice, c_.serverLabel, c_.server, c_.portLabel, c_.port,
           c_.pollLabel, c_.pollInterval, c_.pollUnit, c_.pushNote}) {
    w->setEnabled(v_.enabled);
  }
}

void MetadataDlg::UpdateComNote() {
  // As OK will take the fields: a device named (blanks around it dropped) wins over the number.
  const std::string device = c_.serialDevice->text().trimmed().toStdString();
  const std::optional<int32_t> com = ParseInteger(c_.comPort->text());
  const bool usable = !device.empty() || (com && *com >= kMinComPort && *com <= kMaxComPort);
  const QString path = usable ? QString::fromStdString(SerialDevicePath(com.value_or(kMinComPort), device)) : QString();
  // A long device name (a fixed one under /dev/serial/by-id/) keeps its start and end.
  const QString shown = usable ? QStringLiteral("(%1)").arg(path) : kComRangeNote;
  c_.comNote->setText(c_.comNote->fontMetrics().elidedText(shown, Qt::ElideMiddle, c_.comNote->width()));
  c_.comNote->setToolTip(path);
  c_.comPort->setAccessibleDescription(path);
}

void MetadataDlg::ShowMessage(const QString& text) {
  if (env_.showMessage) {
    env_.showMessage(text);
    return;
  }
  ShowMessageBox(this, QMessageBox::Warning, QString::fromUtf8(kMainCaption), text);
}

void MetadataDlg::OnEnabledClicked() {
  CopyFields(false);
  EnableSourceControls();
}

void MetadataDlg::OnSourceChanged() {
  CopyFields(false);
  ApplySource();
}

void MetadataDlg::OnLocation() {
  const QString path = env_.chooseFile ? env_.chooseFile(this) : ChooseMetadataFile(this);
  if (path.isEmpty()) return;
  v_.fileLocation = path.toStdString();
  c_.fileLocation->setPlainText(path);
}

void MetadataDlg::OnOk() {
  if (!CopyFields(true)) return;
  if (v_.enabled && v_.source == MetadataSettings::kFile && v_.fileLocation.empty()) {
    ShowMessage(kNoFileMessage);
    c_.location->setFocus();
    return;
  }
  if (v_.enabled && v_.source == MetadataSettings::kOtsDj && QString::fromStdString(v_.otsDjServer).trimmed().isEmpty()) {
    ShowMessage(kNoServerMessage);
    c_.server->setFocus();
    return;
  }
  accept();
}

bool MetadataDlg::TakeOver(MetadataSettings& target) const {
  if (result() != QDialog::Accepted) return false;
  target.directoryListing = v_.directoryListing;
  target.streamUrl = v_.streamUrl;
  target.enabled = v_.enabled;
  // A disabled source is not in use: what the operator left in its fields is not taken.
  if (!v_.enabled) return true;
  target.source = v_.source;
  switch (v_.source) {
    case MetadataSettings::kFile:
      target.fileLocation = v_.fileLocation;
      target.pollIntervalSeconds = v_.pollIntervalSeconds;
      break;
    case MetadataSettings::kMediaPlayer:
      target.pollIntervalSeconds = v_.pollIntervalSeconds;
      break;
    case MetadataSettings::kSerial:
      target.comPort = v_.comPort;
      target.serialDevice = v_.serialDevice;
      break;
    case MetadataSettings::kOtsDj:
      target.otsDjServer = v_.otsDjServer;
      target.otsDjPort = v_.otsDjPort;
      target.pollIntervalSeconds = v_.pollIntervalSeconds;
      break;
    case MetadataSettings::kHttpPush:  // nothing of its own
    default:
      break;
  }
  return true;
}

}  // namespace qv
