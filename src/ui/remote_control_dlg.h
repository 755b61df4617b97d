// Settings → Remote Control: whether the control port runs while the program runs (an HTTP
// server for watching the encoder from elsewhere: /metrics, /status.json, a live page, and
// titles pushed by playout software), the address and port it listens on, and the file its
// token comes from. Beyond this machine (any address but 127.0.0.1 or ::1) every request must
// carry the token; the token itself is never stored, only the file's name.
//
// The dialog edits its own copy. The caller runs it and, only when it was accepted, takes the
// operator's choices over:
//
//   RemoteControlDlg dialog(values, {}, this);
//   if (dialog.exec() == QDialog::Accepted) dialog.TakeOver(values);
//
// TakeOver does nothing on a dialog that was not accepted.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "control/control_server.h"
#include "settings/settings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class GroupBox;

class RemoteControlDlg : public QDialog {
  Q_OBJECT

 public:
  // What the dialog reaches outside itself; tests put their own in.
  struct Environment {
    // A message box over the dialog, waiting until it is dismissed.
    std::function<void(const QString& text)> showMessage;
    // An open-style chooser for the token file; "" when cancelled.
    std::function<QString(QWidget* parent)> chooseFile;
    // Whether the program was started with a token in QUORVALET_CONTROL_TOKEN; unset: the
    // process environment says.
    std::function<bool()> tokenInEnvironment;
  };

  RemoteControlDlg(const ControlSettings& values, Environment env = {}, QWidget* parent = nullptr);

  // After OK: the switch always; with it on, also the address (127.0.0.1 when left empty), the
  // port and the token file as the checks passed them. With it off, the target keeps the rest.
  // False, leaving the target alone, unless the dialog was accepted.
  bool TakeOver(ControlSettings& target) const;

  // Why the control port did not start, for the window's line 3 and its message box.
  static QString StartFailureText(ControlStartResult result, const QString& address, int port);

  // The page's address for these fields: "http://127.0.0.1:8080/", an IPv6 address in
  // brackets; empty while the port is not one the server can take.
  static QString PageAddress(const QString& address, const QString& port);

  // The controls, for tests and pictures.
  struct Controls {
    QCheckBox* enabled = nullptr;
    GroupBox* listenFrame = nullptr;
    QLabel* addressLabel = nullptr;
    QLineEdit* address = nullptr;
    QLabel* portLabel = nullptr;
    QLineEdit* port = nullptr;
    GroupBox* tokenFrame = nullptr;
    QLabel* tokenLabel = nullptr;
    QLineEdit* tokenFile = nullptr;
    QPushButton* browse = nullptr;
    QLabel* tokenNote = nullptr;  // beyond 127.0.0.1 a token is required
    QLabel* pageLabel = nullptr;
    QLineEdit* page = nullptr;  // read-only: the page's address
    QPushButton* cancel = nullptr;
    QPushButton* ok = nullptr;
  };
  const Controls& controls() const { return c_; }

 private:
  void BuildControls();
  void PushFields();
  // The port's fields open while the switch is on.
  void EnableFields();
  void UpdatePageAddress();
  void ShowMessage(const QString& text);
  void OnBrowse();
  void OnOk();

  Environment env_;
  Controls c_;
  ControlSettings v_;
};

}  // namespace qv
