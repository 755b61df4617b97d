#include "ui/rtsp_server_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QSysInfo>
#include <initializer_list>
#include <optional>

#include "product/product.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"
#include "ui/field_messages.h"
#include "ui/group_box.h"
#include "ui/message_box.h"

namespace qv {

namespace {

// Dialog-unit size of the window.
constexpr int kDialogWidthDu = 200;
constexpr int kDialogHeightDu = 160;

// The server's path; RtspServerConfig's default, which the dialog does not offer to change.
const QString kMountPath = QStringLiteral("/live");

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A whole number in min..max, blanks around it allowed; nothing else.
std::optional<int32_t> ParseInRange(const QString& text, int32_t min, int32_t max) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok, 10);
  if (!ok || value < min || value > max) return std::nullopt;
  return value;
}

// A port the server can listen on.
std::optional<int32_t> ParsePort(const QString& text) {
  return ParseInRange(text, kMinServeRtspPort, kMaxServeRtspPort);
}

}  // namespace

QString RtspServerDlg::PlayerAddress(const QString& address, const QString& port, bool login) {
  const std::optional<int32_t> number = ParsePort(port);
  if (!number) return {};
  // The same host the server itself announces: the listening address, or, listening on every
  // interface, this machine's name, which the players on the network can look up.
  QString host = Q(ListenAddress(address.trimmed().toStdString(), login));
  if (host.isEmpty() || host == QStringLiteral("0.0.0.0") || host == QStringLiteral("::")) {
    host = QSysInfo::machineHostName();
    if (host.isEmpty()) host = QStringLiteral("localhost");
  } else if (host.contains(QLatin1Char(':'))) {
    host = QLatin1Char('[') + host + QLatin1Char(']');  // an IPv6 address in a URL
  }
  return QStringLiteral("rtsp://%1:%2%3").arg(host).arg(*number).arg(kMountPath);
}

RtspServerDlg::RtspServerDlg(const ServeSettings& values, Environment env, QWidget* parent)
    : QDialog(parent), env_(std::move(env)), v_(values) {
  setWindowTitle(QStringLiteral("RTSP Server"));
  BuildControls();
  PushFields();
  EnableServerControls();
}

void RtspServerDlg::BuildControls() {
  const DialogUnits du = DialogUnits::ForFont(font());
  setFixedSize(du.X(kDialogWidthDu), du.Y(kDialogHeightDu));
  auto* panel = new QWidget(this);
  panel->setGeometry(rect());

  auto frame = [&](const QString& caption, int y) {
    auto* box = new GroupBox(caption, panel);
    box->setGeometry(du.Rect(7, y, 186, 44));
    return box;
  };
  auto edit = [&](int x, int y, int w) { return PlaceEdit(panel, du, x, y, w); };
  auto label = [&](const QString& text, int x, int y, int w, QWidget* buddy) {
    return PlaceLabel(panel, du, text, x, y, w, 8, buddy);
  };

  // Frames first, so the controls lie above them.
  c_.listenFrame = frame(QStringLiteral("Listen"), 22);
  c_.loginFrame = frame(QStringLiteral("Players' login"), 70);

  // Creation order is the tab order: the switch, the fields top to bottom, the buttons.
  c_.enabled = new QCheckBox(QStringLiteral("&Serve the stream over RTSP"), panel);
  c_.enabled->setGeometry(du.Rect(7, 7, 186, 10));
  c_.enabled->setToolTip(
      QStringLiteral("While the stream runs, players on the network can also fetch it from this computer"));

  const QString loginTip = QStringLiteral("Set both and players must log in with them; leave both empty "
                                          "for a server anyone can play from");
  // Labels left, fields lined up at one edge, wide enough for "Players open" below them.
  c_.port = edit(60, 34, 32);
  c_.portLabel = label(QStringLiteral("&Port"), 15, 36, 42, c_.port);
  c_.port->setToolTip(QStringLiteral("The TCP port players connect to, 1-65535 (8554 unless another program has "
                                     "it; ports below 1024 need root)"));
  c_.maxPlayers = edit(153, 34, 32);
  c_.maxPlayersLabel = label(QStringLiteral("&Max. players"), 103, 36, 48, c_.maxPlayers);
  c_.maxPlayers->setToolTip(QStringLiteral("Players served at once, those still logging in included (1-1000); "
                                           "more are turned away"));
  c_.address = edit(60, 50, 125);
  c_.addressLabel = label(QStringLiteral("A&ddress"), 15, 52, 42, c_.address);
  c_.address->setPlaceholderText(QStringLiteral("127.0.0.1 unless players log in"));
  c_.address->setToolTip(QStringLiteral("The address the server listens on. Empty: 127.0.0.1 (this machine "
                                        "only) while players need no login, every interface once they "
                                        "must log in; 0.0.0.0 for every interface in any case"));
  c_.user = edit(60, 82, 125);
  c_.userLabel = label(QStringLiteral("&User"), 15, 84, 42, c_.user);
  c_.user->setToolTip(loginTip);
  c_.password = edit(60, 98, 125);
  c_.password->setEchoMode(QLineEdit::Password);
  c_.passwordLabel = label(QStringLiteral("Pass&word"), 15, 100, 42, c_.password);
  c_.password->setToolTip(loginTip);

  // What players open, shown as text (ShowAsText below).
  c_.players = edit(60, 120, 133);
  c_.players->setPlaceholderText(QStringLiteral("needs a port between 1 and 65535"));
  c_.playersLabel = label(QStringLiteral("Players &open"), 7, 122, 50, c_.players);
  c_.players->setToolTip(QStringLiteral("What a player opens to get the stream, once it runs"));

  QDialogButtonBox* buttons = PlaceOkCancelRow(panel, du, 193, 140);
  c_.ok = buttons->button(QDialogButtonBox::Ok);
  c_.cancel = buttons->button(QDialogButtonBox::Cancel);

  DialogColours::ApplyToDialog(this);
  DialogColours::ShowAsText(c_.players);

  connect(c_.enabled, &QCheckBox::toggled, this, &RtspServerDlg::EnableServerControls);
  connect(c_.port, &QLineEdit::textChanged, this, &RtspServerDlg::UpdatePlayerAddress);
  connect(c_.address, &QLineEdit::textChanged, this, &RtspServerDlg::UpdatePlayerAddress);
  // A login moves an unset address from this machine to every interface.
  connect(c_.user, &QLineEdit::textChanged, this, &RtspServerDlg::UpdatePlayerAddress);
  connect(c_.password, &QLineEdit::textChanged, this, &RtspServerDlg::UpdatePlayerAddress);
  connect(c_.ok, &QPushButton::clicked, this, &RtspServerDlg::OnOk);
  connect(c_.cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void RtspServerDlg::PushFields() {
  c_.enabled->setChecked(v_.enabled);
  c_.port->setText(QString::number(v_.port));
  c_.maxPlayers->setText(QString::number(v_.maxPlayers));
  c_.address->setText(Q(v_.address));
  c_.user->setText(Q(v_.user));
  c_.password->setText(Q(v_.password));
  UpdatePlayerAddress();
}

void RtspServerDlg::EnableServerControls() {
  const bool on = c_.enabled->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{
           c_.listenFrame, c_.portLabel, c_.port, c_.maxPlayersLabel, c_.maxPlayers, c_.addressLabel, c_.address, c_.loginFrame, c_.userLabel, c_.user,
           c_.passwordLabel, c_.password, c_.playersLabel, c_.players}) {
    w->setEnabled(on);
  }
}

void RtspServerDlg::UpdatePlayerAddress() {
  // As OnOk will take the login: a blank user is none.
  const bool login = !c_.user->text().trimmed().isEmpty() && !c_.password->text().isEmpty();
  c_.players->setText(PlayerAddress(c_.address->text(), c_.port->text(), login));
}

void RtspServerDlg::ShowMessage(const QString& text) {
  if (env_.showMessage) {
    env_.showMessage(text);
    return;
  }
  ShowMessageBox(this, QMessageBox::Warning, QString::fromUtf8(kMainCaption), text);
}

void RtspServerDlg::OnOk() {
  if (!c_.enabled->isChecked()) {
    // A server switched off is not in use: its greyed fields are neither checked nor taken.
    v_.enabled = false;
    accept();
    return;
  }
  auto refuse = [this](QLineEdit* field, const QString& message) {
    ShowMessage(message);
    field->setFocus();
    field->selectAll();
  };
  const std::optional<int32_t> port = ParsePort(c_.port->text());
  if (!port) {
    refuse(c_.port, kRangeMessage.arg(kMinServeRtspPort).arg(kMaxServeRtspPort));
    return;
  }
  const std::optional<int32_t> maxPlayers = ParseInRange(c_.maxPlayers->text(), kMinServeMaxPlayers, kMaxServeMaxPlayers);
  if (!maxPlayers) {
    refuse(c_.maxPlayers, kRangeMessage.arg(kMinServeMaxPlayers).arg(kMaxServeMaxPlayers));
    return;
  }
  // Blanks around a user name or an address cannot be seen and would only make a login or
  // the bind fail; a password is taken as typed.
  const QString user = c_.user->text().trimmed();
  const QString password = c_.password->text();
  if (user.isEmpty() != password.isEmpty()) {
    // Half a login would leave the server open while the operator believes it is closed.
    refuse(user.isEmpty() ? c_.user : c_.password, kLoginMessage);
    return;
  }
  v_.enabled = true;
  v_.port = *port;
  v_.maxPlayers = *maxPlayers;
  v_.address = c_.address->text().trimmed().toStdString();
  v_.user = user.toStdString();
  v_.password = password.toStdString();
  accept();
}

bool RtspServerDlg::TakeOver(ServeSettings& target) const {
  if (result() != QDialog::Accepted) return false;
  target.enabled = v_.enabled;
  if (!v_.enabled) return true;
  target.port = v_.port;
  target.maxPlayers = v_.maxPlayers;
  target.address = v_.address;
  target.user = v_.user;
  target.password = v_.password;
  return true;
}

}  // namespace qv
