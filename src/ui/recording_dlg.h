// Settings → Recording: whether every unit the stream sends also goes to local files, how they
// are named and how often a new one begins.
//
//   RecordingDlg dialog(values, this);
//   if (dialog.exec() == QDialog::Accepted) dialog.TakeOver(values);
//
// TakeOver does nothing unless the dialog was accepted.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace qv {

struct RecordingValues {
  bool enabled = false;
  std::string pattern;       // empty: the default pattern
  int32_t splitMinutes = 0;  // 0: one file per stream

  friend bool operator==(const RecordingValues&, const RecordingValues&) = default;
};

class RecordingDlg : public QDialog {
  Q_OBJECT

 public:
  explicit RecordingDlg(const RecordingValues& values, QWidget* parent = nullptr);

  // After OK: the switch, the pattern (blanks around it dropped; empty: the default) and the
  // split. False, leaving the target alone, unless the dialog was accepted.
  bool TakeOver(RecordingValues& target) const;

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
