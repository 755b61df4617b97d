#include "ui/output_edit_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "encoder/encoder_preset.h"
#include "product/product.h"
#include "session/stream_request.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"
#include "ui/field_messages.h"
#include "ui/group_box.h"
#include "ui/length_limit.h"
#include "ui/message_box.h"

namespace qv {

namespace {

// Dialog-unit geometry: the frames and rows of the main window's lower boxes, so the fields
// sit where an operator knows them from.
constexpr int kDialogWidthDu = 256;
constexpr int kDialogHeightDu = 187;
constexpr int kLabelLeftDu = 13;
constexpr int kFieldLeftDu = 51;
// Rows in the Destination Server frame, 16 units apart as in the main window.
constexpr int kServerFrameTopDu = 84;
constexpr int kServerRowDu = kServerFrameTopDu + 10;
constexpr int kRowStepDu = 16;

const QString kGroupPlaceholder = QStringLiteral("a group drawn at each ENCODE");
const QString kSdpPlaceholder = QStringLiteral("the SDP file's default place");

QString Q(const std::string& text) { return QString::fromStdString(text); }
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A whole signed 32-bit number, blanks around it allowed; nothing else (as the main window's
// Port field reads it).
std::optional<int32_t> ParseInteger(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  bool ok = false;
  const int value = trimmed.toInt(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

bool HasControlCharacter(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) {
    return c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
  });
}

}  // namespace

std::optional<QString> OutputEditDlg::NameProblem(const QString& name, const std::vector<std::string>& others) {
  if (name.isEmpty()) return QStringLiteral("Please enter a name for the output.");
  if (HasControlCharacter(name)) {
    return QStringLiteral("The output name must not contain control characters (line breaks, tabs and the like).");
  }
  if (name.size() > kNameLimit) return kLengthMessage.arg(kNameLimit);
  // The headless front end's --output-password-file NAME=FILE ends the name at its first '=',
  // so such an output could get no password there.
  if (name.contains(QLatin1Char('='))) return QStringLiteral("The output name must not contain \"=\".");
  if (name.compare(Q(kMainOutputName), Qt::CaseInsensitive) == 0) {
    return QStringLiteral("\"%1\" is the name of output 1, the main window's destination. "
                          "Please enter another name.")
        .arg(Q(kMainOutputName));
  }
  for (const std::string& other : others) {
    if (name.compare(Q(other), Qt::CaseInsensitive) == 0) {
      return QStringLiteral("Another output is already named \"%1\". Please enter another name.").arg(Q(other));
    }
  }
  return std::nullopt;
}

OutputEditDlg::OutputEditDlg(const OutputSettings& values, std::vector<std::string> otherNames, Environment env,
                             QWidget* parent)
    : QDialog(parent),
      env_(std::move(env)),
      v_(values),
      otherNames_(std::move(otherNames)),
      ports_(TraitsOf(values.destination.method).family) {
  setWindowTitle(values.name.empty() ? QStringLiteral("New Output") : QStringLiteral("Output %1").arg(Q(values.name)));
  // As the main window shows a stored destination: its scheme and file name ending in place.
  RewriteForDestination(v_.destination);
  BuildControls();
  PushFields();
  EnableFields();
}

void OutputEditDlg::BuildControls() {
  const DialogUnits du = DialogUnits::ForFont(font());
  setFixedSize(du.X(kDialogWidthDu), du.Y(kDialogHeightDu));
  auto* panel = new QWidget(this);
  panel->setGeometry(rect());

  // Frames first, so the controls lie above them.
  auto frame = [&](const QString& caption, int y, int h) {
    auto* box = new GroupBox(caption, panel);
    box->setGeometry(du.Rect(7, y, 242, h));
    return box;
  };
  frame(QStringLiteral("Output"), 4, 46);
  frame(QStringLiteral("Encoder Parameters"), 52, 30);
  frame(QStringLiteral("Destination Server"), kServerFrameTopDu, 76);

  auto combo = [&](int x, int y, int w, const QString& accessibleName) {
    return PlaceCombo(panel, du, x, y, w, accessibleName);
  };
  auto edit = [&](int x, int y, int w) { return PlaceEdit(panel, du, x, y, w); };
  // One label column for all three frames, as wide as its widest label, as in the main window.
  int labelWidth = 0;
  for (const char* text : {"Output Name", "Server", "URL", "Filename", "User"}) {
    labelWidth = std::max(labelWidth, fontMetrics().horizontalAdvance(QString::fromUtf8(text)));
  }
  const int fieldLeft = std::max(du.X(kFieldLeftDu), du.X(kLabelLeftDu) + labelWidth + du.X(3));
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
  };
  auto label = [&](const QString& text, QWidget* buddy, int x, int y, int w) {
    PlaceLabel(panel, du, text, x, y, w, 10, buddy);
  };

  // Creation order is the tab order: top to bottom, then the buttons.
  c_.name = fromColumn(edit(kFieldLeftDu, 15, 189));
  columnLabel(QStringLiteral("Output &Name"), c_.name, 17);
  c_.name->setToolTip(QStringLiteral("What the status lines and the Outputs list call this output (up to %1 "
                                     "characters; \"%2\" is the main window's destination)")
                          .arg(kNameLimit)
                          .arg(Q(kMainOutputName)));
  new LengthLimit(kNameLimit, c_.name);  // the field owns it
  c_.sendTitles = new QCheckBox(QStringLiteral("Send &titles"), panel);
  c_.sendTitles->setGeometry(QRect(fieldLeft, du.Y(33), du.X(70), du.Y(10)));
  c_.sendTitles->setToolTip(QStringLiteral("The now-playing titles go to this output too (SHOUTcast and Icecast2)"));
  c_.record = new QCheckBox(QStringLiteral("Re&cord"), panel);
  c_.record->setGeometry(QRect(fieldLeft + du.X(80), du.Y(33), du.X(70), du.Y(10)));
  c_.record->setToolTip(QStringLiteral("What this output sends is recorded as well (Settings \u2192 Recording)"));

  c_.preset = combo(13, 63, 227, QStringLiteral("Encoder preset"));
  FillPresetList(*c_.preset);
  c_.preset->setMaxVisibleItems(std::min(static_cast<int>(kEncoderPresets.size()), 26));
  c_.preset->setToolTip(QStringLiteral("Codec, channels, bitrate and sample rate of this output's stream"));

  const int row = kServerRowDu;
  c_.destination = fromColumn(combo(kFieldLeftDu, row, 95, QStringLiteral("Server")));
  FillServerList(*c_.destination);
  columnLabel(QStringLiteral("Ser&ver"), c_.destination, row + 2);
  c_.rtpType = combo(165, row, 75, QStringLiteral("RTP"));
  c_.rtpType->addItem(QStringLiteral("Generic MPEG"));
  c_.rtpType->setToolTip(QStringLiteral("RTP payload format of the RTSP destinations"));
  label(QStringLiteral("RT&P"), c_.rtpType, 149, row + 2, 15);
  c_.url = fromColumn(edit(kFieldLeftDu, row + kRowStepDu, 132));
  columnLabel(QStringLiteral("&URL"), c_.url, row + kRowStepDu + 2);
  c_.url->setToolTip(QStringLiteral("The server: http://host for SHOUTcast and Icecast2, https://host for Icecast2 "
                                    "over TLS, rtsp://host for RTSP"));
  c_.port = edit(208, row + kRowStepDu, 32);
  label(QStringLiteral("P&ort"), c_.port, 186, row + kRowStepDu + 2, 21);
  c_.port->setToolTip(QStringLiteral("The server's source port (SHOUTcast, Icecast2) or RTSP port"));
  c_.fileName = fromColumn(edit(kFieldLeftDu, row + 2 * kRowStepDu, 189));
  columnLabel(QStringLiteral("F&ilename"), c_.fileName, row + 2 * kRowStepDu + 2);
  c_.fileName->setToolTip(QStringLiteral("Icecast2: the mount point (live.aac); RTSP: the stream's path (live.sdp)"));
  c_.user = fromColumn(edit(kFieldLeftDu, row + 3 * kRowStepDu, 87));
  columnLabel(QStringLiteral("Us&er"), c_.user, row + 3 * kRowStepDu + 2);
  c_.password = edit(160, row + 3 * kRowStepDu, 80);
  c_.password->setEchoMode(QLineEdit::Password);
  label(QStringLiteral("P&ass"), c_.password, 142, row + 3 * kRowStepDu + 2, 17);
  c_.password->setToolTip(QStringLiteral("Kept in the desktop's keyring where there is one, else in the settings file"));

  QDialogButtonBox* buttons = PlaceOkCancelRow(panel, du, 249, kDialogHeightDu - 21);
  c_.ok = buttons->button(QDialogButtonBox::Ok);
  c_.cancel = buttons->button(QDialogButtonBox::Cancel);
  DialogColours::ApplyToDialog(this);

  connect(c_.destination, &QComboBox::currentIndexChanged, this, [this] { ApplyServerType(); });
  connect(c_.ok, &QPushButton::clicked, this, &OutputEditDlg::OnOk);
  connect(c_.cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void OutputEditDlg::PushFields() {
  const QSignalBlocker filling(c_.destination);  // a push only fills; the change handler copies
  c_.name->setText(Q(v_.name));
  c_.preset->setCurrentIndex(c_.preset->findData(CheckedPresetIndex(v_.presetIndex)));
  c_.sendTitles->setChecked(v_.sendTitles);
  c_.record->setChecked(v_.record);
  const DestinationSettings& d = v_.destination;
  shown_ = ClampedDestination(DestinationIndex(d.method));
  c_.destination->setCurrentIndex(DestinationIndex(shown_));
  c_.rtpType->setCurrentIndex(std::clamp(d.rtspType, 0, c_.rtpType->count() - 1));
  if (shown_ == Destination::RtpMulticast) {
    // Where the stream goes is drawn at each start: nothing to type, as in the main window.
    c_.url->clear();
    c_.url->setPlaceholderText(kGroupPlaceholder);
    c_.port->setText(QString::number(TraitsOf(Destination::RtpMulticast).defaultPort));
    c_.fileName->setText(Q(d.sdpFile));
    c_.fileName->setPlaceholderText(kSdpPlaceholder);
  } else {
    c_.url->setPlaceholderText(QString());
    c_.url->setText(Q(d.url));
    c_.port->setText(QString::number(d.port));
    c_.fileName->setPlaceholderText(QString());
    // SHOUTcast takes no file name: the field shows none, v_ keeps the typed one.
    c_.fileName->setText(TraitsOf(shown_).fields.fileName ? Q(d.fileName) : QString());
  }
  c_.user->setText(Q(d.user));
  c_.password->setText(Q(d.password));
}

bool OutputEditDlg::CopyFields() {
  DestinationSettings& d = v_.destination;
  v_.presetIndex = c_.preset->currentIndex() >= 0 ? c_.preset->currentData().toInt() : 0;
  v_.sendTitles = c_.sendTitles->isChecked();
  v_.record = c_.record->isChecked();
  d.method = ClampedDestination(c_.destination->currentIndex());
  d.rtspType = std::max(0, c_.rtpType->currentIndex());
  // What multicast shows in the address fields, and a file name SHOUTcast leaves empty, are
  // not what was typed: v_ keeps that.
  const bool addressShown = shown_ != Destination::RtpMulticast;
  if (addressShown) {
    d.url = c_.url->text().toStdString();
    const std::optional<int32_t> port = ParseInteger(c_.port->text());
    if (!port) {
      Refuse(c_.port, kIntegerMessage);
      return false;
    }
    d.port = *port;
    if (TraitsOf(shown_).fields.fileName) d.fileName = c_.fileName->text().toStdString();
  }
  d.user = c_.user->text().toStdString();
  d.password = c_.password->text().toStdString();
  return true;
}

void OutputEditDlg::ApplyServerType() {
  CopyFields();  // a failing field keeps its value in v_, which the push below shows again
  RewriteForDestination(v_.destination);
  v_.destination.port = ports_.Switch(TraitsOf(v_.destination.method).family, v_.destination.port);
  v_.name = c_.name->text().toStdString();  // the push fills every field, the name too
  PushFields();
  EnableFields();
}

void OutputEditDlg::EnableFields() {
  const DestinationFields& uses = TraitsOf(ClampedDestination(c_.destination->currentIndex())).fields;
  c_.url->setEnabled(uses.url);
  c_.port->setEnabled(uses.port);
  c_.user->setEnabled(uses.user);
  c_.password->setEnabled(uses.password);
  c_.fileName->setEnabled(uses.fileName);
  c_.rtpType->setEnabled(uses.rtpFormat);
  // Titles reach the destinations that take them.
  c_.sendTitles->setEnabled(uses.title);
}

void OutputEditDlg::ShowMessage(const QString& text) {
  if (env_.showMessage) {
    env_.showMessage(text);
    return;
  }
  ShowMessageBox(this, QMessageBox::Warning, QString::fromUtf8(kMainCaption), text);
}

void OutputEditDlg::Refuse(QLineEdit* field, const QString& message) {
  ShowMessage(message);
  field->setFocus();
  field->selectAll();
}

void OutputEditDlg::OnOk() {
  // Blanks around a name cannot be seen in a status line.
  const QString name = c_.name->text().trimmed();
  if (const std::optional<QString> problem = NameProblem(name, otherNames_)) {
    Refuse(c_.name, *problem);
    return;
  }
  if (!CopyFields()) return;
  // The checks ENCODE makes, now, where the field can still be mended.
  const DestinationSettings typed = v_.destination;
  if (const std::optional<DestinationRefusal> refusal = CheckDestination(v_.destination)) {
    v_.destination = typed;
    Refuse(refusal->field == DestinationField::Url    ? c_.url
           : refusal->field == DestinationField::Port ? c_.port
                                                      : c_.user,
           refusal->message);
    return;
  }
  v_.name = name.toStdString();
  accept();
}

bool OutputEditDlg::TakeOver(OutputSettings& target) const {
  if (result() != QDialog::Accepted) return false;
  target = v_;
  return true;
}

}  // namespace qv
