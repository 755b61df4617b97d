// Settings → RTSP Server: whether the built-in RTSP server runs beside the destination while a
// stream runs, on which port and address it listens, and the login players need.
//
// The dialog edits its own copy. The caller runs it and, only when it was accepted, takes the
// operator's choices over:
//
//   RtspServerDlg dialog(values, {}, this);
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
class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class GroupBox;

class RtspServerDlg : public QDialog {
  Q_OBJECT

 public:
  // What the dialog reaches outside itself; tests put their own in.
  struct Environment {
    // A message box over the dialog, waiting until it is dismissed.
    std::function<void(const QString& text)> showMessage;
  };

  RtspServerDlg(const ServeSettings& values, Environment env = {}, QWidget* parent = nullptr);

  // After OK: the switch always; with it on, also the port, address, user and password as the
  // checks passed them. With it off, the target keeps its server settings (the greyed fields
  // were neither checked nor taken). Returns false, leaving the target alone, unless the
  // dialog was accepted.
  bool TakeOver(ServeSettings& target) const;

  // The address a player opens for these fields: "rtsp://HOST:PORT/live", HOST being the
  // address the server listens on (with no address typed: 127.0.0.1 without a login), or this
  // machine's name when it listens on every interface; empty while the port is not one the
  // server can take.
  static QString PlayerAddress(const QString& address, const QString& port, bool login);

  // The controls, for tests and pictures.
  struct Controls {
    QCheckBox* enabled = nullptr;
    GroupBox* listenFrame = nullptr;
    QLabel* portLabel = nullptr;
    QLineEdit* port = nullptr;
    QLabel* maxPlayersLabel = nullptr;
    QLineEdit* maxPlayers = nullptr;
    QLabel* addressLabel = nullptr;
    QLineEdit* address = nullptr;
    GroupBox* loginFrame = nullptr;
    QLabel* userLabel = nullptr;
    QLineEdit* user = nullptr;
    QLabel* passwordLabel = nullptr;
    QLineEdit* password = nullptr;
    QLabel* playersLabel = nullptr;
    QLineEdit* players = nullptr;  // read-only: the address players open
    QPushButton* cancel = nullptr;
    QPushButton* ok = nullptr;
  };
  const Controls& controls() const { return c_; }

 private:
  void BuildControls();
  void PushFields();
  // The server's fields open while the switch is on.
  void EnableServerControls();
  void UpdatePlayerAddress();
  void ShowMessage(const QString& text);
  void OnOk();

  Environment env_;
  Controls c_;
  ServeSettings v_;
};

}  // namespace qv
