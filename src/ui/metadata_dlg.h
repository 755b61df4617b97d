// Settings → Metadata: where the artist and title of the playing track come from (a text file,
// the desktop's media player, a radio automation system on a serial port, an OtsDJ server,
// or titles pushed to the control port),
// how often a polled source is read, and what the stream announces to directories.
//
// The dialog edits its own copy. The caller runs it and, only when it was accepted, takes the
// operator's choices over:
//
//   MetadataDlg dialog(values, {}, this);
//   if (dialog.exec() == QDialog::Accepted) dialog.TakeOver(values);
//
// TakeOver does nothing on a dialog that was not accepted, so a cancelled dialog cannot leak
// half-typed fields into the caller's values.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>

#include "settings/settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qv {

class GroupBox;

class MetadataDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kServerLimit = 100;  // characters
  static constexpr int32_t kMinComPort = 1;
  static constexpr int32_t kMaxComPort = 16;

  // What the dialog reaches outside itself; tests put their own in.
  struct Environment {
    // A message box over the dialog, waiting until it is dismissed.
    std::function<void(const QString& text)> showMessage;
    // A save-style file chooser for the title file; "" when cancelled.
    std::function<QString(QWidget* parent)> chooseFile;
  };

  MetadataDlg(const MetadataSettings& values, Environment env = {}, QWidget* parent = nullptr);

  // After OK: directory listing, stream URL and the enabled switch always; with the switch on,
  // also the source and that source's own settings (file: location and poll interval; media
  // player: poll interval; serial: port number and device; OtsDJ: server, port and poll
  // interval; HTTP push: nothing more). With it off, the target keeps its source and every source setting. Returns
  // false, leaving the target alone, unless the dialog was accepted.
  bool TakeOver(MetadataSettings& target) const;

  // The dialog's members as the fields last gave them.
  const MetadataSettings& values() const { return v_; }

  // The controls, for tests and pictures.
  struct Controls {
    QCheckBox* enabled = nullptr;
    QComboBox* source = nullptr;
    QPushButton* location = nullptr;
    QPlainTextEdit* fileLocation = nullptr;
    QLabel* fileNote = nullptr;  // under the file field: the file goes once it has been read
    GroupBox* sourceFrame = nullptr;  // around the serial and server fields
    QLabel* comLabel = nullptr;
    QLineEdit* comPort = nullptr;
    QLabel* comNote = nullptr;  // beside the COM field: the device the stream would open
    QLabel* deviceLabel = nullptr;
    QLineEdit* serialDevice = nullptr;
    QLabel* serverLabel = nullptr;
    QLineEdit* server = nullptr;
    QLabel* portLabel = nullptr;  // the ":" between server and port
    QLineEdit* port = nullptr;
    QLabel* pollLabel = nullptr;
    QLineEdit* pollInterval = nullptr;
    QLabel* pollUnit = nullptr;
    QLabel* pushNote = nullptr;  // HTTP push: the titles come from the control port
    QCheckBox* directoryListing = nullptr;
    QLineEdit* streamUrl = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* ok = nullptr;
  };
  const Controls& controls() const { return c_; }

 private:
  void BuildControls();
  void PushFields();
  // Takes the fields over into the members. With `report`, the checks run in field order and
  // the first failing field shows its message, gets the focus and ends the copy (false back).
  // Without, a failing field quietly keeps its member and the others are still taken.
  bool CopyFields(bool report);
  // Which source fields show, from the members' source; a source outside the list changes none.
  void ApplySource();
  // The source fields open while the members say metadata is enabled; the announce fields always.
  void EnableSourceControls();
  // The device beside the COM field, from the COM and Device fields as they read now.
  void UpdateComNote();
  void ShowMessage(const QString& text);

  void OnEnabledClicked();
  void OnSourceChanged();
  void OnLocation();
  void OnOk();

  Environment env_;
  Controls c_;
  MetadataSettings v_;
};

}  // namespace qv
