#include "ui/alarms_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <initializer_list>
#include <utility>

#include "product/product.h"
#include "session/alarm_commands.h"
#include "settings/settings.h"
#include "ui/message_box.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"
#include "ui/group_box.h"

namespace qv {

namespace {

// Dialog-unit size of the window.
constexpr int kDialogWidthDu = 240;
constexpr int kDialogHeightDu = 208;
// The fields of the silence frame start right of their widest label.
constexpr int kLabelLeftDu = 25;
constexpr int kFieldLeftDu = 80;
constexpr int kFieldsRightDu = 225;
constexpr int kSpinWidthDu = 40;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Both commands' tooltips. What a command finds in its environment is the help's to list: one
// place to keep it right.
QString CommandTip(const char* when) {
  return QStringLiteral("Run when %1, without a shell: the line is split into words at blanks, and double "
                        "quotes keep blanks inside a word. Its environment says what happened (Help "
                        "\u2192 Contents, Alarms). Empty: no command.")
      .arg(QString::fromUtf8(when));
}

}  // namespace

QString AlarmsDlg::ThresholdUnit(bool loudness) {
  return loudness ? QStringLiteral("LUFS") : QStringLiteral("dBFS");
}

AlarmsDlg::AlarmsDlg(const AlarmConfig& values, QWidget* parent, std::function<void(const QString&)> showMessage)
    : QDialog(parent), showMessage_(std::move(showMessage)) {
  setWindowTitle(QStringLiteral("Alarms"));
  BuildControls();
  PushFields(values);
  EnableControls();
}

void AlarmsDlg::BuildControls() {
  const DialogUnits du = DialogUnits::ForFont(font());
  setFixedSize(du.X(kDialogWidthDu), du.Y(kDialogHeightDu));
  auto* panel = new QWidget(this);
  panel->setGeometry(rect());

  auto frame = [&](const QString& caption, int y, int h) {
    auto* box = new GroupBox(caption, panel);
    box->setGeometry(du.Rect(7, y, kDialogWidthDu - 14, h));
    return box;
  };
  auto check = [&](const QString& text, int x, int y) {
    auto* box = new QCheckBox(text, panel);
    box->setGeometry(du.Rect(x, y, kFieldsRightDu - x, 10));
    return box;
  };
  auto label = [&](const QString& text, int x, int y, int w, QWidget* buddy) {
    return PlaceLabel(panel, du, text, x, y, w, 8, buddy);
  };
  auto spin = [&](int x, int y, int min, int max) {
    auto* box = new QSpinBox(panel);
    box->setGeometry(du.Rect(x, y, kSpinWidthDu, 12));
    box->setRange(min, max);
    return box;
  };

  // Frames first, so the controls lie above them.
  frame(QStringLiteral("Loudness"), 4, 50);
  c_.silenceFrame = frame(QStringLiteral("Silence"), 58, 96);
  frame(QStringLiteral("Clipping"), 158, 26);

  // Creation order is the tab order: top to bottom, then the buttons.
  c_.loudness = check(QStringLiteral("&Measure loudness (EBU R128)"), 15, 16);
  c_.loudness->setToolTip(QStringLiteral("Momentary, short-term and integrated loudness, the loudness range and "
                                         "the peaks, shown in Settings \u2192 Statistics. Off: only the "
                                         "peaks of each block are looked at, for the alarms."));
  c_.truePeak = check(QStringLiteral("&True peaks (4\u00d7 oversampled, dBTP)"), 25, 28);
  c_.truePeak->setToolTip(QStringLiteral("The peaks between the samples too, as a listener's decoder may make "
                                         "them. Off: the samples' own peaks (dBFS)."));
  c_.truePeakNote = new QLabel(QStringLiteral("Costs about a third of the encoding's processor time."), panel);
  c_.truePeakNote->setGeometry(du.Rect(37, 39, kFieldsRightDu - 37, 8));

  c_.silenceAlarm = check(QStringLiteral("&Silence alarm"), 15, 70);
  c_.silenceAlarm->setToolTip(QStringLiteral("Says so in the status box and the title bar when the input stays "
                                             "below the threshold for the time set, and when sound is back"));
  c_.threshold = spin(kFieldLeftDu, 84, kMinSilenceThreshold, kMaxSilenceThreshold);
  c_.thresholdLabel = label(QStringLiteral("T&hreshold"), kLabelLeftDu, 86, kFieldLeftDu - kLabelLeftDu - 3, c_.threshold);
  c_.thresholdUnit = label(QString(), kFieldLeftDu + kSpinWidthDu + 3, 86, 30, nullptr);
  c_.time = spin(kFieldLeftDu, 100, kMinSilenceSeconds, kMaxSilenceSeconds);
  c_.time->setSuffix(QStringLiteral(" s"));
  c_.time->setToolTip(QStringLiteral("How long the input stays below the threshold before the alarm (%1 to %2 s)")
                          .arg(kMinSilenceSeconds)
                          .arg(kMaxSilenceSeconds));
  c_.timeLabel = label(QStringLiteral("&After"), kLabelLeftDu, 102, kFieldLeftDu - kLabelLeftDu - 3, c_.time);
  c_.onSilence = PlaceEdit(panel, du, kFieldLeftDu, 116, kFieldsRightDu - kFieldLeftDu);
  c_.onSilence->setPlaceholderText(QStringLiteral("no command"));
  c_.onSilence->setToolTip(CommandTip("the silence alarm goes off"));
  c_.onSilenceLabel =
      label(QStringLiteral("On si&lence"), kLabelLeftDu, 118, kFieldLeftDu - kLabelLeftDu - 3, c_.onSilence);
  c_.onSound = PlaceEdit(panel, du, kFieldLeftDu, 132, kFieldsRightDu - kFieldLeftDu);
  c_.onSound->setPlaceholderText(QStringLiteral("no command"));
  c_.onSound->setToolTip(CommandTip("sound is back after the alarm"));
  c_.onSoundLabel = label(QStringLiteral("On so&und"), kLabelLeftDu, 134, kFieldLeftDu - kLabelLeftDu - 3, c_.onSound);

  c_.clippingAlarm = check(QStringLiteral("&Clipping alarm"), 15, 170);
  c_.clippingAlarm->setToolTip(QStringLiteral("Says so in the status box for a while when the input keeps "
                                              "reaching full scale, at most once a minute"));

  QDialogButtonBox* buttons = PlaceOkCancelRow(panel, du, kDialogWidthDu - 7, kDialogHeightDu - 20);
  c_.ok = buttons->button(QDialogButtonBox::Ok);
  c_.cancel = buttons->button(QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &AlarmsDlg::OnOk);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  for (QCheckBox* box : {c_.loudness, c_.silenceAlarm}) {
    connect(box, &QCheckBox::toggled, this, &AlarmsDlg::EnableControls);
  }
  DialogColours::ApplyToDialog(this);
}

void AlarmsDlg::PushFields(const AlarmConfig& values) {
  c_.loudness->setChecked(values.loudness);
  c_.truePeak->setChecked(values.truePeak);
  c_.silenceAlarm->setChecked(values.silenceAlarm);
  // A hand-edited value out of range shows as the default the stream would use.
  c_.threshold->setValue(CheckedSilenceThreshold(values.silenceThreshold));
  c_.time->setValue(CheckedSilenceSeconds(values.silenceSeconds));
  c_.onSilence->setText(Q(values.onSilence));
  c_.onSound->setText(Q(values.onSound));
  c_.clippingAlarm->setChecked(values.clippingAlarm);
}

void AlarmsDlg::EnableControls() {
  const bool loudness = c_.loudness->isChecked();
  c_.truePeak->setEnabled(loudness);
  c_.truePeakNote->setEnabled(loudness);
  const bool silence = c_.silenceAlarm->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{c_.thresholdLabel, c_.threshold, c_.thresholdUnit, c_.timeLabel,
                                                    c_.time, c_.onSilenceLabel, c_.onSilence, c_.onSoundLabel,
                                                    c_.onSound}) {
    w->setEnabled(silence);
  }
  c_.thresholdUnit->setText(ThresholdUnit(loudness));
  c_.threshold->setToolTip(
      loudness ? QStringLiteral("The input counts as silent while its short-term loudness (the last 3 s) is "
                                "below this, in LUFS (%1 to %2)")
                     .arg(kMinSilenceThreshold)
                     .arg(kMaxSilenceThreshold)
               : QStringLiteral("The input counts as silent while the peaks of both channels are below this, "
                                "in dBFS (%1 to %2)")
                     .arg(kMinSilenceThreshold)
                     .arg(kMaxSilenceThreshold));
}

void AlarmsDlg::OnOk() {
  for (QLineEdit* field : {c_.onSilence, c_.onSound}) {
    if (SplitCommandLine(field->text().trimmed().toStdString())) continue;
    if (showMessage_) {
      showMessage_(kCommandMessage);
    } else {
      ShowMessageBox(this, QMessageBox::Warning, QString::fromUtf8(kMainCaption), kCommandMessage);
    }
    field->setFocus();
    field->selectAll();
    return;
  }
  accept();
}

bool AlarmsDlg::TakeOver(AlarmConfig& target) const {
  if (result() != QDialog::Accepted) return false;
  target.loudness = c_.loudness->isChecked();
  target.truePeak = c_.truePeak->isChecked();
  target.silenceAlarm = c_.silenceAlarm->isChecked();
  target.silenceThreshold = c_.threshold->value();
  target.silenceSeconds = c_.time->value();
  target.onSilence = c_.onSilence->text().trimmed().toStdString();
  target.onSound = c_.onSound->text().trimmed().toStdString();
  target.clippingAlarm = c_.clippingAlarm->isChecked();
  return true;
}

}  // namespace qv
