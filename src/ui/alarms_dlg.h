// Settings → Alarms: whether the programme's loudness is measured (and its peaks as true
// peaks), the silence alarm (its threshold, its time and the commands run when it goes off and
// when sound is back) and the clipping alarm.
//
// The dialog edits its own copy. The caller runs it and, only when it was accepted, takes the
// operator's choices over:
//
//   AlarmsDlg dialog(values, this);
//   if (dialog.exec() == QDialog::Accepted) dialog.TakeOver(values);
//
// A running stream keeps the alarms it started with, so the window greys the menu item while
// it streams, as it does Recording's.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "session/programme_watch.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qv {

class GroupBox;

class AlarmsDlg : public QDialog {
  Q_OBJECT

 public:
  // `showMessage` shows why OK was refused; unset, a message box does (tests catch the text).
  explicit AlarmsDlg(const AlarmConfig& values, QWidget* parent = nullptr,
                     std::function<void(const QString&)> showMessage = {});

  // After OK: every switch, the threshold, the time and both commands (blanks around them
  // dropped), greyed ones included, so a switch turned on again later finds what was set.
  // False, leaving the target alone, unless the dialog was accepted.
  bool TakeOver(AlarmConfig& target) const;

  // The unit of the threshold for the loudness switch: the short-term loudness in LUFS, or the
  // peaks in dBFS while loudness is not measured.
  static QString ThresholdUnit(bool loudness);
  // Why OK refuses a command line that cannot be read.
  static inline const QString kCommandMessage =
      QStringLiteral("The command cannot be read: a quote is not closed, or it ends in a lone backslash.");

  // The controls, for tests and pictures.
  struct Controls {
    QCheckBox* loudness = nullptr;
    QCheckBox* truePeak = nullptr;
    QLabel* truePeakNote = nullptr;
    GroupBox* silenceFrame = nullptr;
    QCheckBox* silenceAlarm = nullptr;
    QLabel* thresholdLabel = nullptr;
    QSpinBox* threshold = nullptr;
    QLabel* thresholdUnit = nullptr;
    QLabel* timeLabel = nullptr;
    QSpinBox* time = nullptr;
    QLabel* onSilenceLabel = nullptr;
    QLineEdit* onSilence = nullptr;
    QLabel* onSoundLabel = nullptr;
    QLineEdit* onSound = nullptr;
    QCheckBox* clippingAlarm = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
  };
  const Controls& controls() const { return c_; }

 private:
  void BuildControls();
  void PushFields(const AlarmConfig& values);
  // What each switch leaves open, and the threshold's unit; in one place.
  void EnableControls();
  // OK: a command line that cannot be split into words is refused where it can be mended.
  void OnOk();

  Controls c_;
  std::function<void(const QString&)> showMessage_;
};

}  // namespace qv
