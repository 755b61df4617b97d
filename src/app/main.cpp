// The desktop program: the encoder's one window; the program ends when it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "product/product.h"
#include "ui/encoder_dlg.h"
#include "settings/settings_store.h"
#include "ui/artwork.h"

namespace {

constexpr std::string_view kProgram = "quorvalet-encoder";

// What --help prints. The manual page quorvalet-encoder(1) is made from it with help2man (see
// cmake/man.cmake), so its layout is one help2man reads: the usage line, the description, an
// "Options:" list whose text starts in one column, and an "Environment:" list.
constexpr std::string_view kUsage =
    "Usage: quorvalet-encoder [options]\n"
    "Opens the encoder's window: pick a sound input, one of the AAC presets and a destination\n"
    "(a SHOUTcast, Icecast2 or RTSP server or an RTP multicast group), describe the stream\n"
    "and press ENCODE. The status box at the bottom says what the stream is doing; F1 opens\n"
    "the help. The program ends when the window closes; SIGINT and SIGTERM close it as its\n"
    "close button does, without asking whether to stop a running stream.\n"
    "\n"
    "Options:\n"
    "  --help                  this text\n"
    "  --version               print the program's version\n"
    "  -platform NAME          the Qt platform plugin: xcb (X11), wayland, offscreen, ...\n"
    "                          (default: the desktop session's)\n"
    "  -display DISPLAY        the X server and screen to open the window on (xcb only;\n"
    "                          default: $DISPLAY)\n"
    "  -style NAME             the widget style, such as Fusion or Windows\n"
    "  -stylesheet FILE        a Qt style sheet for the window\n"
    "Every other argument goes to Qt as it is, which ignores what it does not know.\n"
    "\n"
    "Settings: they are read from the per-user settings file when the window opens and\n"
    "written back when it closes (mode 0600): $XDG_CONFIG_HOME/Talvo/quorvalet-encoder.conf,\n"
    "~/.config/Talvo/quorvalet-encoder.conf when XDG_CONFIG_HOME is unset. The headless\n"
    "front end, quorvalet-encoder-cli, reads the same file. On a desktop with a keyring the\n"
    "server password is kept in the keyring instead.\n"
    "\n"
    "Environment:\n"
    "  XDG_CONFIG_HOME         the folder that holds Talvo/ (default: ~/.config)\n"
    "  DISPLAY, WAYLAND_DISPLAY\n"
    "                          the desktop the window opens on\n"
    "  QT_QPA_PLATFORM         the Qt platform plugin, as -platform NAME\n";

// SIGINT and SIGTERM close the window as its close button does (settings saved, stream
// stopped) but without asking whether to stop a running stream: whoever sent them meant it.
// The handler only writes a byte that the event loop picks up.
int g_signalPipe[2] = {-1, -1};
extern "C" void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before the QApplication exists, so they work without a display: Qt ends the
  // program when it cannot open one. --help wins over --version, as with the headless front end.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto given = [&args](std::string_view option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  if (given("--help")) {
    std::cout << kUsage;
    return 0;
  }
  if (given("--version")) {
    std::cout << kProgram << ' ' << qv::kProductVersion << '\n';
    return 0;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(qv::SettingsStore::kApplication.data()));
  QApplication::setOrganizationName(QString::fromUtf8(qv::SettingsStore::kOrganisation.data()));
  QApplication::setApplicationVersion(QStringLiteral(QV_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("quorvalet-encoder"));
  QApplication::setWindowIcon(qv::ProgramIcon());
  std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away shows up as a failed send instead

  qv::EncoderDlg dialog(qv::SettingsStore(), qv::EncoderDlg::DesktopEnvironment());

  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0) {
    signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &dialog, [&dialog] {
      char byte = 0;
      [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
      dialog.CloseWithoutAsking();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }

  if (!dialog.Init()) return 0;  // no sound input: the operator has been told
  dialog.show();
  return QApplication::exec();
}
