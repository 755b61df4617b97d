// The keyring's QtKeychain side, built as the module PasswordKeyring loads on its first call
// that would reach a keyring (see desktop/keyring_backend.h): it asks the session bus whether
// anything there keeps passwords, then runs QtKeychain's job within the call's bound.

// GLib's header before Qt's: Qt's "signals" keyword would otherwise rename a field in it.
// Only its declarations are used: GIO itself is loaded when a keyring is about to be used.
#include <gio/gio.h>
#include <qt6keychain/keychain.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLatin1String>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "desktop/keyring_backend.h"
#include "platform/shared_library.h"

namespace qv {
namespace {

// The bus names of the keyrings QtKeychain can use: the Secret Service, and KWallet's own
// interface (which a KDE desktop prefers).
constexpr const char* kProviderNames[] = {"org.freedesktop.secrets", "org.kde.kwalletd6", "org.kde.kwalletd5",
                                          "org.kde.kwalletd"};

// Jobs that outlived their bound and have not answered yet. QtKeychain runs its jobs one after
// another, so a new one would only queue behind such a job: while there is one, the keyring
// counts as absent at once instead of after another full wait.
std::atomic<int> g_overrunJobs{0};

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Whether something on the bus keeps passwords, running or ready to be started by the bus.
// Asking the bus first keeps QtKeychain (and GLib's connection) away from a bus that has no
// keyring, and answers "none" without waiting for a failed start.
bool ProviderOnBus(const QString& address, const QDeadlineTimer& deadline) {
  static std::atomic<int> nextConnection{0};
  const QString name = QStringLiteral("qv-keyring-%1").arg(nextConnection++);
  bool found = false;
  {
    const QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    for (const char* method : {"ListNames", "ListActivatableNames"}) {
      const int remainingMs = static_cast<int>(deadline.remainingTime());
      if (!bus.isConnected() || found || remainingMs <= 0) break;
      const QDBusMessage call = QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
          QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
      const QDBusMessage reply = bus.call(call, QDBus::Block, remainingMs);
      if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
      const QStringList names = reply.arguments().constFirst().toStringList();
      found = std::any_of(std::begin(kProviderNames), std::end(kProviderNames),
                          [&names](const char* provider) { return names.contains(QLatin1String(provider)); });
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return found;
}

// The three GIO functions below, from GIO loaded by its soname on first use. Linking GIO
// would map it (with GObject, libmount, libblkid and libselinux, about 1.1 MB) into every
// process that loads this module, also those whose bus has no keyring; libsecret, which
// QtKeychain loads for its first job, maps the same library anyway, so loading it just before
// that job costs nothing extra.
struct GioFunctions {
  decltype(&::g_bus_get) busGet = nullptr;
  decltype(&::g_bus_get_finish) busGetFinish = nullptr;
  decltype(&::g_dbus_connection_set_exit_on_close) setExitOnClose = nullptr;
};

const GioFunctions* LoadGio() {
  static const GioFunctions* const functions = []() -> const GioFunctions* {
    // Never unloaded: GLib's type system cannot be.
    SharedLibrary gio("libgio-2.0.so.0");
    if (!gio) return nullptr;
    static GioFunctions table;
    bool complete = gio.Find(table.busGet, "g_bus_get");
    complete = gio.Find(table.busGetFinish, "g_bus_get_finish") && complete;
    complete = gio.Find(table.setExitOnClose, "g_dbus_connection_set_exit_on_close") && complete;
    gio.KeepLoaded();
    return complete ? &table : nullptr;
  }();
  return functions;
}

// libsecret talks over GLib's shared session connection, which by default ends the whole
// process (SIGTERM) when the bus goes away. A stream must not stop because the desktop's bus
// did: once, the shared connection is fetched (asynchronously, so a hung bus holds nothing
// up), told not to, and kept for the process's life so that it stays the shared one. Without
// GIO there is no libsecret either, so nothing to tell.
void KeepRunningWhenTheBusCloses() {
  static std::once_flag once;
  std::call_once(once, [] {
    const GioFunctions* gio = LoadGio();
    if (gio == nullptr) return;
    gio->busGet(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
          const GioFunctions* loaded = LoadGio();
          GDBusConnection* bus = loaded->busGetFinish(result, nullptr);
          if (bus != nullptr) loaded->setExitOnClose(bus, FALSE);
        },
        nullptr);
  });
}

struct JobResult {
  bool finished = false;
  bool overran = false;
  QKeychain::Error error = QKeychain::NoError;
  QByteArray data;  // a read's password
};

// Starts the job and turns a local event loop until it finishes or the deadline passes; its
// result says which. The job deletes itself once it has finished: one that overran is left to
// finish later, since QtKeychain's back ends hold a plain pointer to it until the provider
// answers, and nobody reads what it brings then.
std::shared_ptr<JobResult> RunJob(QKeychain::Job* job, const QDeadlineTimer& deadline) {
  auto result = std::make_shared<JobResult>();
  QEventLoop loop;
  QPointer<QEventLoop> waiting(&loop);
  QObject::connect(job, &QKeychain::Job::finished, job, [result, waiting](QKeychain::Job* done) {
    if (result->overran) {
      --g_overrunJobs;
      return;
    }
    result->finished = true;
    result->error = done->error();
    if (const auto* read = qobject_cast<const QKeychain::ReadPasswordJob*>(done)) result->data = read->binaryData();
    if (waiting) waiting->quit();
  });
  job->setAutoDelete(true);
  job->start();  // queued: nothing has happened yet
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
  bound.start(std::max<qint64>(0, deadline.remainingTime()));
  // Input events wait: the window must not act on a click while its own call is unfinished.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!result->finished) {
    result->overran = true;
    ++g_overrunJobs;
  }
  return result;
}

// Runs a job of the keyring's service for the key when a provider is there; nullptr when
// there is none or it did not answer within the bound.
template <class JobType, class Prepare>
std::shared_ptr<JobResult> RunKeyringJob(const std::string& busAddress, const std::string& key, Prepare prepare) {
  if (g_overrunJobs > 0) return nullptr;
  const QDeadlineTimer deadline(kKeyringCallTimeoutMs);
  if (!ProviderOnBus(QString::fromStdString(busAddress), deadline)) return nullptr;
  KeepRunningWhenTheBusCloses();
  auto* job = new JobType(Q(kKeyringService));
  job->setKey(Q(key));
  prepare(*job);
  std::shared_ptr<JobResult> result = RunJob(job, deadline);
  return result->finished ? result : nullptr;
}

void Wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) bytes.fill('\0');
}

class QtKeychainBackend final : public KeyringBackend {
 public:
  Answer Read(const std::string& busAddress, const std::string& key, std::string& password) override {
    const std::shared_ptr<JobResult> result =
        RunKeyringJob<QKeychain::ReadPasswordJob>(busAddress, key, [](QKeychain::ReadPasswordJob&) {});
    if (!result) return Answer::NoKeyring;
    Answer answer = Answer::NoKeyring;
    if (result->error == QKeychain::EntryNotFound) {
      answer = Answer::NotFound;
    } else if (result->error == QKeychain::NoError) {
      answer = Answer::Done;
      password.assign(result->data.constData(), static_cast<std::size_t>(result->data.size()));
    }
    Wipe(result->data);
    return answer;
  }

  Answer Write(const std::string& busAddress, const std::string& key, const std::string& password) override {
    QByteArray bytes(password.data(), static_cast<qsizetype>(password.size()));
    const std::shared_ptr<JobResult> result =
        RunKeyringJob<QKeychain::WritePasswordJob>(busAddress, key, [&bytes](QKeychain::WritePasswordJob& job) {
          // Text when it is text, so the keyring's own viewer shows it as typed; other bytes
          // (an old store's password may hold any) go as binary and come back the same.
          const QString text = QString::fromUtf8(bytes);
          if (text.toUtf8() == bytes) {
            job.setTextData(text);
          } else {
            job.setBinaryData(bytes);
          }
        });
    Wipe(bytes);
    return result && result->error == QKeychain::NoError ? Answer::Done : Answer::NoKeyring;
  }

  Answer Remove(const std::string& busAddress, const std::string& key) override {
    const std::shared_ptr<JobResult> result =
        RunKeyringJob<QKeychain::DeletePasswordJob>(busAddress, key, [](QKeychain::DeletePasswordJob&) {});
    const bool done =
        result && (result->error == QKeychain::NoError || result->error == QKeychain::EntryNotFound);
    return done ? Answer::Done : Answer::NoKeyring;
  }
};

}  // namespace
}  // namespace qv

extern "C" qv::KeyringBackend* qv_make_keyring_backend_v1() {
  try {
    return new qv::QtKeychainBackend();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
