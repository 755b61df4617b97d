/*
 * Lets the operator edit whether sent units are recorded, how the files are named and how often a
 * new one begins. The widgets themselves hold the edits: the constructor fills them from the given
 * values, and TakeOver reads them back once the dialog has been accepted. The check box governs
 * whether the other two fields can be edited.
 */
#include "ui/recording_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include "settings/settings.h"
#include "recording/recording_path.h"
#include "ui/dialog_colours.h"

namespace qv {

RecordingDlg::RecordingDlg(const RecordingValues& values, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Recording"));
  enabled_ = new QCheckBox(QStringLiteral("&Record what is sent"), this);
  enabled_->setChecked(values.enabled);
  enabled_->setToolTip(QStringLiteral("Keep every unit the stream sends in local .aac files: an archive of exactly "
                                      "what listeners heard. Nothing is recorded while the stream reconnects."));

  pattern_ = new QLineEdit(QString::fromStdString(values.pattern), this);
  // The length is passed explicitly, so the default's text need not end in a null character.
  pattern_->setPlaceholderText(QString::fromUtf8(kDefaultRecordingPattern.data(),
                                                 static_cast<qsizetype>(kDefaultRecordingPattern.size())));
  pattern_->setToolTip(QStringLiteral("~/ is your home folder, {name} the stream name, and %Y %m %d %H %M %S the "
                                      "date and time a file begins. Empty: the default shown."));
  pattern_->setMinimumWidth(pattern_->fontMetrics().horizontalAdvance(pattern_->placeholderText()) + 24);

  split_ = new QSpinBox(this);
  // The range must come before the value: a new spin box spans 0 to 99 and would cut a larger
  // split down to 99.
  split_->setRange(0, kMaxRecordSplitMinutes);
  split_->setValue(CheckedRecordSplit(values.splitMinutes));
  split_->setSuffix(QStringLiteral(" min"));
  // Shown in place of the number at the range's minimum, so 0 reads as never splitting.
  split_->setSpecialValueText(QStringLiteral("never (one file)"));

  auto* form = new QFormLayout;
  auto* patternLabel = new QLabel(QStringLiteral("&File names:"), this);
  patternLabel->setBuddy(pattern_);
  auto* splitLabel = new QLabel(QStringLiteral("&New file every:"), this);
  splitLabel->setBuddy(split_);
  form->addRow(patternLabel, pattern_);
  form->addRow(splitLabel, split_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(enabled_);
  layout->addLayout(form);
  layout->addWidget(buttons);

  connect(enabled_, &QCheckBox::toggled, this, &RecordingDlg::EnableFields);
  // The box was set before the signal was connected, so the fields' first state has to be applied
  // by hand.
  EnableFields();
  DialogColours::ApplyToDialog(this);
}

void RecordingDlg::EnableFields() {
  pattern_->setEnabled(enabled_->isChecked());
  split_->setEnabled(enabled_->isChecked());
}

bool RecordingDlg::TakeOver(RecordingValues& target) const {
  if (result() != QDialog::Accepted) return false;
  target.enabled = enabled_->isChecked();
  // An emptied field is stored as an empty string, not as the default its placeholder shows.
  // Pattern and split are taken even with the switch off, since disabled fields keep their
  // contents.
  target.pattern = pattern_->text().trimmed().toStdString();
  target.splitMinutes = split_->value();
  return true;
}

}  // namespace qv
