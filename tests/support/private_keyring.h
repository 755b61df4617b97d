// A desktop keyring of the tests' own: a private session bus, and on it (when asked for)
// GNOME Keyring's Secret Service with a login keyring created and unlocked from a password on
// its standard input. Home, data, configuration and runtime folders are temporary ones, so no
// real keyring is read or written; no display is passed on, so no unlock prompt can show.
// Both processes end with the object (and with the thread that started them, should a test
// crash).
//
// Qt-side tests only: it asks the bus through QtDBus, so a QCoreApplication must exist.
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "private_bus.h"
#include "process.h"
#include "temp_dir.h"

namespace qv::test {

class PrivateKeyring {
 public:
  static constexpr int kStartTimeoutMs = 15000;
  static constexpr const char* kUnlockPassword = "qv-test-keyring";

  ~PrivateKeyring() {
    // The keyring first: it would otherwise see its bus vanish under it. A frozen one is woken
    // so that it can end on SIGTERM.
    Thaw();
    keyring_.Terminate();
    bus_.Terminate();
  }

  // Starts the bus and, with withKeyring, the keyring on it; true once the keyring's default
  // collection is there and unlocked (or, without one, once the bus listens).
  bool Start(bool withKeyring) {
    if (!dir_.ok()) return false;
    for (const char* folder : {"home", "data", "config", "run"}) {
      std::filesystem::create_directories(dir_ / folder);
    }
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    if (!StartBus()) return false;
    if (!withKeyring) return true;
    std::ofstream(dir_ / "unlock") << kUnlockPassword;  // no line break: all of it is the password
    const std::string daemon = FindOnPath("gnome-keyring-daemon");
    if (daemon.empty()) return false;
    // The password arrives on standard input; exec keeps the daemon the child this object ends.
    const std::map<std::string, std::string> env = {
        {"DBUS_SESSION_BUS_ADDRESS", address_.toStdString()},
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
    };
    if (!keyring_.Start({"/bin/sh", "-c", "exec \"$0\" --foreground --unlock --components=secrets < \"$1\"", daemon,
                         (dir_ / "unlock").string()},
                        env, {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"}, dir_ / "keyring.out",
                        dir_ / "keyring.log")) {
      return false;
    }
    return WaitUntilUnlocked();
  }

  // A keyring that hangs: the daemon is stopped (SIGSTOP) and keeps its name on the bus, so
  // calls to it go out and are never answered until Thaw().
  bool Freeze() { return keyring_.Signal(SIGSTOP); }
  bool Thaw() { return keyring_.Signal(SIGCONT); }

  // What the keyring itself holds for an entry QtKeychain wrote (attributes "server" = service,
  // "user" = key), asked over the Secret Service's own interface: how many items match, and
  // the first one's secret as stored.
  struct Entry {
    int items = 0;
    QByteArray secret;
  };
  std::optional<Entry> Lookup(const QString& service, const QString& key) const {
    static std::atomic<int> next{0};
    const QString name = QStringLiteral("qv-test-lookup-%1").arg(next++);
    std::optional<Entry> entry;
    {
      const QDBusConnection bus = QDBusConnection::connectToBus(address_, name);
      if (bus.isConnected()) entry = LookupOn(bus, service, key);
    }
    QDBusConnection::disconnectFromBus(name);
    return entry;
  }

  // The folder that holds the bus's socket, "bus": a runtime folder ($XDG_RUNTIME_DIR) as a
  // desktop session has one.
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The address a client sets as DBUS_SESSION_BUS_ADDRESS.
  const QString& address() const { return address_; }
  std::string Log() const { return ReadTextFile(dir_ / "daemon.log") + ReadTextFile(dir_ / "keyring.log"); }

 private:
  bool StartBus() {
    const std::string daemon = FindOnPath("dbus-daemon");
    if (daemon.empty()) return false;
    if (!WritePrivateBusConfig(dir_ / "bus.conf", dir_ / "bus")) return false;
    const std::filesystem::path out = dir_ / "address";
    if (!bus_.Start({daemon, "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"}, {},
                    {}, out, dir_ / "daemon.log")) {
      return false;
    }
    if (!WaitForText(out, "\n", 1, kStartTimeoutMs, &bus_)) return false;
    const std::string text = ReadTextFile(out);
    address_ = QString::fromStdString(text.substr(0, text.find('\n')));
    return !address_.isEmpty();
  }

  // The login keyring exists as the default collection and is unlocked: a write goes through
  // without a prompt.
  bool WaitUntilUnlocked() {
    static std::atomic<int> next{0};
    const QString name = QStringLiteral("qv-test-keyring-%1").arg(next++);
    bool unlocked = false;
    {
      const QDBusConnection bus = QDBusConnection::connectToBus(address_, name);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
      while (bus.isConnected() && !unlocked && std::chrono::steady_clock::now() < deadline && keyring_.running()) {
        unlocked = DefaultCollectionUnlocked(bus);
        if (!unlocked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        keyring_.WaitExit(0);  // reaps it if it has ended
      }
    }
    QDBusConnection::disconnectFromBus(name);
    return unlocked;
  }

  static constexpr int kCallTimeoutMs = 2000;

  static QDBusMessage SecretsCall(const QString& path, const char* interface, const char* method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path,
                                          QString::fromLatin1(interface), QString::fromLatin1(method));
  }

  static std::optional<Entry> LookupOn(const QDBusConnection& bus, const QString& service, const QString& key) {
    const QString root = QStringLiteral("/org/freedesktop/secrets");
    QDBusMessage search = SecretsCall(root, "org.freedesktop.Secret.Service", "SearchItems");
    [[maybe_unused]] static const QMetaType dictionary = qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> attributes;
    attributes.insert(QStringLiteral("server"), service);
    attributes.insert(QStringLiteral("user"), key);
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = bus.call(search, QDBus::Block, kCallTimeoutMs);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2) return std::nullopt;
    QList<QDBusObjectPath> items = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0));
    items += qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1));
    Entry entry;
    entry.items = static_cast<int>(items.size());
    if (items.isEmpty()) return entry;

    QDBusMessage open = SecretsCall(root, "org.freedesktop.Secret.Service", "OpenSession");
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = bus.call(open, QDBus::Block, kCallTimeoutMs);
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2) return std::nullopt;
    const QDBusObjectPath session = opened.arguments().at(1).value<QDBusObjectPath>();
    QDBusMessage get = SecretsCall(items.first().path(), "org.freedesktop.Secret.Item", "GetSecret");
    get << QVariant::fromValue(session);
    const QDBusMessage secret = bus.call(get, QDBus::Block, kCallTimeoutMs);
    bus.call(SecretsCall(session.path(), "org.freedesktop.Secret.Session", "Close"), QDBus::Block, kCallTimeoutMs);
    if (secret.type() != QDBusMessage::ReplyMessage || secret.arguments().isEmpty()) return std::nullopt;
    // (session, parameters, value, content type)
    const QDBusArgument fields = secret.arguments().constFirst().value<QDBusArgument>();
    QDBusObjectPath from;
    QByteArray parameters;
    QString contentType;
    fields.beginStructure();
    fields >> from >> parameters >> entry.secret >> contentType;
    fields.endStructure();
    return entry;
  }

  static bool DefaultCollectionUnlocked(const QDBusConnection& bus) {
    const QString service = QStringLiteral("org.freedesktop.secrets");
    QDBusMessage alias = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage path = bus.call(alias, QDBus::Block, kCallTimeoutMs);
    if (path.type() != QDBusMessage::ReplyMessage || path.arguments().isEmpty()) return false;
    const QString collection = path.arguments().constFirst().value<QDBusObjectPath>().path();
    if (collection.isEmpty() || collection == QStringLiteral("/")) return false;
    QDBusMessage locked = QDBusMessage::createMethodCall(service, collection,
                                                         QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("Get"));
    locked << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage state = bus.call(locked, QDBus::Block, kCallTimeoutMs);
    if (state.type() != QDBusMessage::ReplyMessage || state.arguments().isEmpty()) return false;
    return !state.arguments().constFirst().value<QDBusVariant>().variant().toBool();
  }

  TempDir dir_{"qv-keyring"};
  ChildProcess bus_;
  ChildProcess keyring_;
  QString address_;
};

// Points this process at a session bus for as long as it lives, and at no desktop (so that
// QtKeychain picks its Secret Service back end whatever desktop the tests run on): sets
// DBUS_SESSION_BUS_ADDRESS to `address` (empty: none), unsets the rest; restores them all at the
// end.
class SessionBusEnvironment {
 public:
  explicit SessionBusEnvironment(const QString& address) {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    if (!address.isEmpty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8().constData(), 1);
  }
  ~SessionBusEnvironment() {
    for (const char* name : kVariables) {
      const auto saved = saved_.find(name);
      if (saved != saved_.end()) {
        ::setenv(name, saved->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  SessionBusEnvironment(const SessionBusEnvironment&) = delete;
  SessionBusEnvironment& operator=(const SessionBusEnvironment&) = delete;

 private:
  // XDG_RUNTIME_DIR: its "bus" socket would be a session bus too.
  static constexpr const char* kVariables[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP",
                                               "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
                                               "KDE_SESSION_VERSION"};
  std::map<std::string, std::string> saved_;
};

// The keyring the whole test program shares, started by the first test that asks for it and
// ended when the program ends; null when it could not start. One per program, because GLib's
// shared session connection, over which QtKeychain's Secret Service back end talks, stays with
// the first bus a process used: tests that want no keyring point the process elsewhere and
// never reach GLib, since the keyring code looks for a provider through QtDBus first.
inline PrivateKeyring* SharedKeyring() {
  static const std::unique_ptr<PrivateKeyring> keyring = [] {
    auto started = std::make_unique<PrivateKeyring>();
    if (started->Start(true)) return started;
    std::cerr << "The tests' keyring did not start:\n" << started->Log() << '\n';
    return std::unique_ptr<PrivateKeyring>();
  }();
  return keyring.get();
}

}  // namespace qv::test
