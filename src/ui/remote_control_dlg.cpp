/*
 * Sets up the control port and checks the entries before they are kept. The constructor copies the
 * settings into v_, builds the controls, fills them and greys them by the switch. While the user
 * types, PageAddress works out the page's address anew from the address and port fields; it also
 * serves the failure texts. OnOk checks address, port and token in turn and takes the fields into
 * v_ only when all pass, and TakeOver then hands v_ to the caller. The message box, the file
 * chooser and the environment lookup can each be replaced through env_.
 */
#include "ui/remote_control_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "product/product.h"
#include "settings/control_token.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"
#include "ui/field_messages.h"
#include "ui/group_box.h"
#include "ui/message_box.h"

namespace qv {

namespace {

// Dialog-unit size of the window.
constexpr int kDialogWidthDu = 200;
constexpr int kDialogHeightDu = 168;

const QString kAddressMessage = QStringLiteral("Please enter an IPv4 or IPv6 address, such as 127.0.0.1 or ::1.");
const QString kTokenNeededMessage = QStringLiteral(
    "Beyond this machine the control port needs a token: name a file whose first line is the token, or start the "
    "program with QUORVALET_CONTROL_TOKEN set.");
const QString kTokenNote = QStringLiteral(
    "Beyond 127.0.0.1 a token is required: every request must carry the file's first line as \"Authorization: "
    "Bearer TOKEN\".");

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A port the server can listen on, blanks around it allowed.
std::optional<int32_t> ParsePort(const QString& text) {
  bool ok = false;
  // Base 10 is fixed, so "0x50" is refused and "010" is ten. Empty text fails the conversion and
  // gives nullopt like a number out of range.
  const int value = text.trimmed().toInt(&ok, 10);
  if (!ok || value < kMinControlPort || value > kMaxControlPort) return std::nullopt;
  return value;
}

// What an empty address field stands for.
QString AddressOf(const QString& typed) {
  // Blanks alone count as empty, so they give the default address too.
  const QString address = typed.trimmed();
  return address.isEmpty() ? Q(std::string(kDefaultControlAddress)) : address;
}

QString ChooseTokenFile(QWidget* parent) {
  return QFileDialog::getOpenFileName(parent, QStringLiteral("Control Token File"), QString(),
                                      QStringLiteral("All Files (*)"));
}

enum class AddressKind { None, Loopback, Beyond };

// An IPv4 or IPv6 literal, as the server takes it, and whether it is this machine alone.
AddressKind KindOf(const QString& address) {
  const QByteArray text = address.toLatin1();
  in_addr v4{};
  // inet_pton takes numeric literals only and looks nothing up, so a host name such as localhost
  // ends as None.
  if (::inet_pton(AF_INET, text.constData(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127 ? AddressKind::Loopback : AddressKind::Beyond;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.constData(), &v6) == 1) {
    const bool mapped127 = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6) || mapped127 ? AddressKind::Loopback : AddressKind::Beyond;
  }
  return AddressKind::None;
}

bool TokenInProcessEnvironment() {
  // A variable that is set but empty counts as no token.
  const char* value = std::getenv(kControlTokenEnvironment);
  return value != nullptr && *value != '\0';
}

}  // namespace

// Empty when the port is not usable, which lets the page field show its placeholder. The address
// is not checked here, so a half-typed one appears as it stands.
QString RemoteControlDlg::PageAddress(const QString& address, const QString& port) {
  const std::optional<int32_t> number = ParsePort(port);
  if (!number) return {};
  QString host = AddressOf(address);
  if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
  return QStringLiteral("http://%1:%2/").arg(host).arg(*number);
}

// Empty for Started, so the caller can tell that there is nothing to report. The switch has no
// default, which lets the compiler warn when a new result has no text.
QString RemoteControlDlg::StartFailureText(ControlStartResult result, const QString& address, int port) {
  const QString page = PageAddress(address, QString::number(port));
  switch (result) {
    case ControlStartResult::Started:
      break;
    case ControlStartResult::TokenNeeded:
      return QStringLiteral("The control port listens beyond this machine only with a token: name a token file in "
                            "Settings \u2192 Remote Control, or set QUORVALET_CONTROL_TOKEN.");
    case ControlStartResult::PortInUse:
      return QStringLiteral("The control port cannot listen on %1: the port is in use.").arg(page);
    case ControlStartResult::BadAddress:
      // Names the bare address, not the page, since the address alone is at fault.
      return QStringLiteral("The control port cannot listen on %1: it is no address of this machine.").arg(address);
    case ControlStartResult::Failed:
      return QStringLiteral("The control port could not start on %1.").arg(page);
  }
  return {};
}

RemoteControlDlg::RemoteControlDlg(const ControlSettings& values, Environment env, QWidget* parent)
    : QDialog(parent), env_(std::move(env)), v_(values) {
  setWindowTitle(QStringLiteral("Remote Control"));
  BuildControls();
  PushFields();
  // Needed although toggled is connected: with the port off, setChecked(false) changes nothing on
  // a new box and sends no signal, and the fields would stay enabled.
  EnableFields();
}

void RemoteControlDlg::BuildControls() {
  const DialogUnits du = DialogUnits::ForFont(font());
  // Comes before the panel, which takes its size from rect().
  setFixedSize(du.X(kDialogWidthDu), du.Y(kDialogHeightDu));
  auto* panel = new QWidget(this);
  panel->setGeometry(rect());

  auto frame = [&](const QString& caption, int y, int h) {
    auto* box = new GroupBox(caption, panel);
    // Frames leave 7 units at each side of the 200: 200 - 2 * 7 = 186, so their right edge is at
    // 193.
    box->setGeometry(du.Rect(7, y, 186, h));
    return box;
  };
  auto edit = [&](int x, int y, int w) { return PlaceEdit(panel, du, x, y, w); };
  auto label = [&](const QString& text, int x, int y, int w, QWidget* buddy) {
    return PlaceLabel(panel, du, text, x, y, w, 8, buddy);
  };

  // Frames first, so the controls lie above them.
  c_.listenFrame = frame(QStringLiteral("Listen"), 22, 44);
  c_.tokenFrame = frame(QStringLiteral("Token"), 70, 56);

  // Creation order is the tab order: the switch, the fields top to bottom, the buttons.
  c_.enabled = new QCheckBox(QStringLiteral("&Run the control port"), panel);
  c_.enabled->setGeometry(du.Rect(7, 7, 186, 10));
  c_.enabled->setToolTip(QStringLiteral(
      "While the program runs, an HTTP server answers /metrics (Prometheus), /status.json and a live page at /, "
      "and takes titles pushed with POST /title"));

  c_.address = edit(60, 34, 125);
  c_.addressLabel = label(QStringLiteral("A&ddress"), 15, 36, 42, c_.address);
  c_.address->setPlaceholderText(Q(std::string(kDefaultControlAddress)));
  c_.address->setToolTip(QStringLiteral("The address it listens on: 127.0.0.1 or ::1 for this machine only, "
                                        "0.0.0.0 or :: for every interface (then a token is required)"));
  c_.port = edit(60, 50, 32);
  c_.portLabel = label(QStringLiteral("&Port"), 15, 52, 42, c_.port);
  c_.port->setToolTip(QStringLiteral("The TCP port, 1-65535 (ports below 1024 need root)"));

  c_.tokenFile = edit(60, 82, 84);
  c_.tokenLabel = label(QStringLiteral("Token &file"), 15, 84, 42, c_.tokenFile);
  c_.tokenFile->setToolTip(QStringLiteral("A file readable by you alone whose first line is the token; "
                                          "QUORVALET_CONTROL_TOKEN, when set, comes first"));
  c_.browse = new QPushButton(QStringLiteral("&Browse..."), panel);
  // Ends at 147 + 38 = 185, in line with the address field above at 60 + 125.
  c_.browse->setGeometry(du.Rect(147, 81, 38, 14));
  c_.browse->setAccessibleName(QStringLiteral("Choose the token file"));
  c_.tokenNote = new QLabel(kTokenNote, panel);
  // The note ends at 98 + 24 = 122, inside the frame, which ends at 70 + 56 = 126. A longer text
  // or another line needs both heights changed.
  c_.tokenNote->setGeometry(du.Rect(15, 98, 170, 24));
  c_.tokenNote->setWordWrap(true);

  c_.page = edit(60, 130, 133);
  c_.page->setPlaceholderText(QStringLiteral("needs a port between 1 and 65535"));
  c_.pageLabel = label(QStringLiteral("Page &opens"), 7, 132, 50, c_.page);
  c_.page->setToolTip(QStringLiteral("The live page's address, on this machine or wherever the address reaches"));

  QDialogButtonBox* buttons = PlaceOkCancelRow(panel, du, 193, 148);
  c_.ok = buttons->button(QDialogButtonBox::Ok);
  c_.cancel = buttons->button(QDialogButtonBox::Cancel);

  DialogColours::ApplyToDialog(this);
  DialogColours::ShowAsText(c_.page);

  connect(c_.enabled, &QCheckBox::toggled, this, &RemoteControlDlg::EnableFields);
  connect(c_.address, &QLineEdit::textChanged, this, &RemoteControlDlg::UpdatePageAddress);
  connect(c_.port, &QLineEdit::textChanged, this, &RemoteControlDlg::UpdatePageAddress);
  connect(c_.browse, &QPushButton::clicked, this, &RemoteControlDlg::OnBrowse);
  // OK goes to OnOk and not straight to accept, so the dialog stays open while a field is refused.
  connect(c_.ok, &QPushButton::clicked, this, &RemoteControlDlg::OnOk);
  connect(c_.cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Filling the address already updates the page while the port is still empty, which gives an empty
// page for a moment; the last call leaves it matching both fields.
void RemoteControlDlg::PushFields() {
  c_.enabled->setChecked(v_.enabled);
  c_.address->setText(Q(v_.address));
  c_.port->setText(QString::number(v_.port));
  c_.tokenFile->setText(Q(v_.tokenFile));
  UpdatePageAddress();
}

void RemoteControlDlg::EnableFields() {
  const bool on = c_.enabled->isChecked();
  // The labels and frames are greyed along with their fields. The switch itself is not in the
  // list, or it could not be turned on again.
  for (QWidget* w : std::initializer_list<QWidget*>{c_.listenFrame, c_.addressLabel, c_.address, c_.portLabel,
                                                    c_.port, c_.tokenFrame, c_.tokenLabel, c_.tokenFile, c_.browse,
                                                    c_.tokenNote, c_.pageLabel, c_.page}) {
    w->setEnabled(on);
  }
}

// Runs at each change of either field: a port of 70000 empties the page and brings its placeholder
// up, and correcting it brings the address back.
void RemoteControlDlg::UpdatePageAddress() { c_.page->setText(PageAddress(c_.address->text(), c_.port->text())); }

void RemoteControlDlg::ShowMessage(const QString& text) {
  if (env_.showMessage) {
    env_.showMessage(text);
    return;
  }
  ShowMessageBox(this, QMessageBox::Warning, QString::fromUtf8(kMainCaption), text);
}

void RemoteControlDlg::OnBrowse() {
  const QString path = env_.chooseFile ? env_.chooseFile(this) : ChooseTokenFile(this);
  // An empty path means the chooser was cancelled; the file named before then stays.
  if (!path.isEmpty()) c_.tokenFile->setText(path);
}

void RemoteControlDlg::OnOk() {
  if (!c_.enabled->isChecked()) {
    // A port switched off is not in use: its greyed fields are neither checked nor taken.
    v_.enabled = false;
    accept();
    return;
  }
  // Selects the refused text so that typing replaces it. The message comes first, as its box would
  // take the focus away again.
  auto refuse = [this](QLineEdit* field, const QString& message) {
    ShowMessage(message);
    field->setFocus();
    field->selectAll();
  };
  // Blanks around an address or a path cannot be seen and would only make the start fail.
  const QString address = AddressOf(c_.address->text());
  // Checked after the default is filled in, so an empty field passes as the default address.
  const AddressKind kind = KindOf(address);
  if (kind == AddressKind::None) {
    refuse(c_.address, kAddressMessage);
    return;
  }
  const std::optional<int32_t> port = ParsePort(c_.port->text());
  if (!port) {
    refuse(c_.port, kRangeMessage.arg(kMinControlPort).arg(kMaxControlPort));
    return;
  }
  const QString tokenFile = c_.tokenFile->text().trimmed();
  if (!tokenFile.isEmpty()) {
    // Read now, as the start will: a file that gives no token is mended here, not found out
    // later in the status box.
    std::string error;
    // Only success or failure matters here; the token read is not kept. A named file is checked
    // for a loopback address too, although none is required there.
    if (!ChooseControlToken(tokenFile.toStdString(), "", error)) {
      refuse(c_.tokenFile, Q(error) + QLatin1Char('.'));
      return;
    }
  } else if (kind == AddressKind::Beyond &&
             !(env_.tokenInEnvironment ? env_.tokenInEnvironment() : TokenInProcessEnvironment())) {
    refuse(c_.tokenFile, kTokenNeededMessage);
    return;
  }
  // Reached only when every check has passed, so a refused OK leaves v_ untouched. The address is
  // stored with blanks dropped and the default written out.
  v_.enabled = true;
  v_.address = address.toStdString();
  v_.port = *port;
  v_.tokenFile = tokenFile.toStdString();
  accept();
}

bool RemoteControlDlg::TakeOver(ControlSettings& target) const {
  if (result() != QDialog::Accepted) return false;
  target.enabled = v_.enabled;
  // Switched off, only the switch is handed over: the target keeps its address, port and token
  // file for the next time it is turned on.
  if (!v_.enabled) return true;
  target.address = v_.address;
  target.port = v_.port;
  target.tokenFile = v_.tokenFile;
  return true;
}

}  // namespace qv
