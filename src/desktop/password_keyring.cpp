#include "desktop/password_keyring.h"

// GLib's header before Qt's: Qt's "signals" keyword would otherwise rename a field in it.
// Only its declarations are used: GIO itself is loaded when a keyring is about to be used.
#include <gio/gio.h>
#include <qt6keychain/keychain.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "platform/shared_library.h"
#include "session/server_address.h"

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

// A path as a D-Bus address value: every byte outside [-0-9A-Za-z_/.\*] escaped as %XX.
QString AddressValue(const QByteArray& path) {
  return QString::fromLatin1(path.toPercentEncoding("/\\*", "~"));
}

// The session bus where GLib (and so libsecret, QtKeychain's Secret Service back end) finds
// it: $DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus. Empty: none.
QString SessionBusAddress() {
  const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address.isEmpty()) return QString::fromUtf8(address);
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return {};
  const QByteArray socket = runtime + "/bus";
  struct stat info {};
  if (::stat(socket.constData(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  return QStringLiteral("unix:path=") + AddressValue(socket);
}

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
// headless encoder, also the many that run where no keyring is; libsecret, which QtKeychain
// loads for its first job, maps the same library anyway, so loading it just before that job
// costs nothing extra.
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
std::shared_ptr<JobResult> RunKeyringJob(const std::string& key, Prepare prepare) {
  // QtDBus and QtKeychain's jobs need an application object; a process without one has no keyring.
  if (g_overrunJobs > 0 || QCoreApplication::instance() == nullptr) return nullptr;
  const QString address = SessionBusAddress();
  if (address.isEmpty()) return nullptr;
  const QDeadlineTimer deadline(kKeyringCallTimeoutMs);
  if (!ProviderOnBus(address, deadline)) return nullptr;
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

}  // namespace

std::string KeyringEntryKey(Destination destination, std::string_view url, int32_t port, std::string_view user) {
  const DestinationTraits& traits = TraitsOf(destination);
  std::string host(url);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // The schemes the senders strip for this family (RemoveAll, as they do); TLS or not, it is
  // the same server.
  for (std::string_view scheme : traits.strippedSchemes) host = RemoveAll(host, scheme);
  std::string key = std::string(traits.keyringFamily) + ' ';
  if (traits.fields.user && !user.empty()) key += std::string(user) + '@';
  return key + host + ':' + std::to_string(port);
}

bool PasswordKeyring::SessionBusExists() { return !SessionBusAddress().isEmpty(); }

PasswordKeyring::ReadResult PasswordKeyring::Read(const std::string& key) const {
  const std::shared_ptr<JobResult> result =
      RunKeyringJob<QKeychain::ReadPasswordJob>(key, [](QKeychain::ReadPasswordJob&) {});
  ReadResult read;
  if (!result) return read;
  if (result->error == QKeychain::EntryNotFound) {
    read.outcome = Outcome::NotFound;
  } else if (result->error == QKeychain::NoError) {
    read.outcome = Outcome::Done;
    read.password.assign(result->data.constData(), static_cast<std::size_t>(result->data.size()));
  }
  Wipe(result->data);
  return read;
}

PasswordKeyring::Outcome PasswordKeyring::Write(const std::string& key, const std::string& password) const {
  QByteArray bytes(password.data(), static_cast<qsizetype>(password.size()));
  const std::shared_ptr<JobResult> result =
      RunKeyringJob<QKeychain::WritePasswordJob>(key, [&bytes](QKeychain::WritePasswordJob& job) {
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
  return result && result->error == QKeychain::NoError ? Outcome::Done : Outcome::NoKeyring;
}

PasswordKeyring::Outcome PasswordKeyring::Remove(const std::string& key) const {
  const std::shared_ptr<JobResult> result =
      RunKeyringJob<QKeychain::DeletePasswordJob>(key, [](QKeychain::DeletePasswordJob&) {});
  const bool done = result && (result->error == QKeychain::NoError || result->error == QKeychain::EntryNotFound);
  return done ? Outcome::Done : Outcome::NoKeyring;
}

KeyringLoad LoadWithKeyring(const SettingsStore& store, const PasswordKeyring* keyring,
                            std::optional<int> deviceCount) {
  using Place = SettingsStore::PasswordPlace;
  KeyringLoad loaded{store.Load(deviceCount), Place::SettingsFile, {}};
  std::vector<OutputSettings>& outputs = loaded.settings.outputs;
  loaded.outputPlaces.assign(outputs.size(), Place::SettingsFile);
  if (keyring == nullptr) return loaded;
  DestinationSettings& d = loaded.settings.destination;
  PasswordKeyring::ReadResult entry = keyring->Read(KeyringEntryKey(d.method, d.url, d.port, d.user));
  if (entry.outcome == PasswordKeyring::Outcome::Done) {
    d.password = std::move(entry.password);
    loaded.place = Place::Keyring;
  } else if (entry.outcome == PasswordKeyring::Outcome::NotFound && d.password.empty()) {
    loaded.place = Place::Keyring;
  }
  const std::vector<Place> inFile = store.PasswordPlacesInFile().outputs;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i < inFile.size() && inFile[i] == Place::SettingsFile) continue;  // the file's own
    DestinationSettings& o = outputs[i].destination;
    PasswordKeyring::ReadResult read = keyring->Read(KeyringEntryKey(o.method, o.url, o.port, o.user));
    if (read.outcome == PasswordKeyring::Outcome::NoKeyring) continue;
    if (read.outcome == PasswordKeyring::Outcome::Done) o.password = std::move(read.password);
    loaded.outputPlaces[i] = Place::Keyring;
  }
  return loaded;
}

KeyringSave SaveWithKeyring(const SettingsStore& store, const PasswordKeyring* keyring, const Settings& settings) {
  using Place = SettingsStore::PasswordPlace;
  SettingsStore::PasswordPlaces places{Place::SettingsFile,
                                       std::vector<Place>(settings.outputs.size(), Place::SettingsFile)};
  if (keyring != nullptr) {
    // What this save has put under each key: a second destination of the same server with
    // the same password shares the entry, one with another password must not overwrite it.
    std::map<std::string, std::string> taken;
    bool answering = true;
    auto place = [&](const DestinationSettings& d) {
      if (!answering) return Place::SettingsFile;
      const std::string key = KeyringEntryKey(d.method, d.url, d.port, d.user);
      if (const auto it = taken.find(key); it != taken.end()) {
        return it->second == d.password ? Place::Keyring : Place::SettingsFile;
      }
      const PasswordKeyring::Outcome stored =
          d.password.empty() ? keyring->Remove(key) : keyring->Write(key, d.password);
      if (stored != PasswordKeyring::Outcome::Done) {
        answering = false;
        return Place::SettingsFile;
      }
      taken.emplace(key, d.password);
      return Place::Keyring;
    };
    places.main = place(settings.destination);
    for (size_t i = 0; i < settings.outputs.size(); ++i) places.outputs[i] = place(settings.outputs[i].destination);
    for (auto& [key, password] : taken) std::fill(password.begin(), password.end(), '\0');
  }
  return {store.Save(settings, places), places.main, places.outputs};
}

}  // namespace qv
