// Settings → Recording: whether every unit the stream sends also goes to local files, how they
// are named and how often a new one begins.
//
//   RecordingDlg dialog(values, this);
//   if (dialog.exec() == QDialog::Accepted) dialog.TakeOver(values);
//
// TakeOver does nothing unless the dialog was accepted.
#pragma once

#include <QDialog>

#include "settings/settings.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace qv {

class RecordingDlg : public QDialog {
  Q_OBJECT

 public:
  explicit RecordingDlg(const RecordingSettings& values, QWidget* parent = nullptr);

  // After OK: the switch, the pattern (blanks around it dropped; empty: the default) and the
  // split. False, leaving the target alone, unless the dialog was accepted.
  bool TakeOver(RecordingSettings& target) const;

  QCheckBox* enabledBox() const { return enabled_; }
  QLineEdit* patternEdit() const { return pattern_; }
  QSpinBox* splitBox() const { return split_; }

 private:
  void EnableFields();

  QCheckBox* enabled_ = nullptr;
  QLineEdit* pattern_ = nullptr;
  QSpinBox* split_ = nullptr;
};

}  // namespace qv
