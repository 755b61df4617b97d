// The desktop program: the encoder's one window; the program ends when it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>

#include "ui/encoder_dlg.h"
#include "settings/settings_store.h"
#include "ui/artwork.h"

namespace {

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
