#include "desktop/password_keyring.h"

#include <sys/stat.h>

#include <QByteArray>
#include <QCoreApplication>
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/shared_library.h"
#include "session/server_address.h"

namespace qv {
namespace {

// A path as a D-Bus address value: every byte outside [-0-9A-Za-z_/.\*] escaped as %XX.
std::string AddressValue(const QByteArray& path) { return path.toPercentEncoding("/\\*", "~").toStdString(); }

// The session bus where GLib (and so libsecret, QtKeychain's Secret Service back end) finds
// it: $DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus. Empty: none.
std::string SessionBusAddress() {
  const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address.isEmpty()) return address.toStdString();
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return {};
  const QByteArray socket = runtime + "/bus";
  struct stat info {};
  if (::stat(socket.constData(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  return "unix:path=" + AddressValue(socket);
}

// Where the module may lie: beside the program, then in the installed module folder. Only
// paths fixed by the program's own location: no setting or variable decides what code runs.
std::vector<std::filesystem::path> ModuleCandidates() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::filesystem::path folder = program.parent_path();
  return {folder / kKeyringModuleName, (folder / kKeyringModuleFolder / kKeyringModuleName).lexically_normal()};
}

// The backend of the first candidate that is our module; null when none loads (the module is
// not installed, or QtKeychain or another library of its own is missing). Nothing is printed:
// without the module there is simply no keyring. A module once found stays loaded to the end:
// QtKeychain's jobs may still answer after their call, and GLib's types cannot be unloaded.
KeyringBackend* LoadBackend(const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& path : candidates) {
    SharedLibrary module(path.c_str());
    if (!module) continue;
    if (MakeKeyringBackendFn* make = module.Symbol<MakeKeyringBackendFn>(kKeyringBackendSymbol)) {
      module.KeepLoaded();
      return make();
    }
    // Not our module: closed as it goes, nothing of it ran.
  }
  return nullptr;
}

// The backend from the program's own places, loaded once per process; or, for a keyring
// told where to look, from that folder, also once per process and folder. Never deleted: it
// lives as long as its module.
KeyringBackend* LoadedBackend(const std::optional<std::filesystem::path>& folder) {
  if (!folder) {
    static KeyringBackend* const backend = LoadBackend(ModuleCandidates());
    return backend;
  }
  static std::mutex mutex;
  static auto* const byFolder = new std::map<std::filesystem::path, KeyringBackend*>;
  std::lock_guard lock(mutex);
  const auto [at, added] = byFolder->try_emplace(*folder, nullptr);
  if (added) at->second = LoadBackend({*folder / kKeyringModuleName});
  return at->second;
}

PasswordKeyring::Outcome OutcomeOf(KeyringBackend::Answer answer) {
  switch (answer) {
    case KeyringBackend::Answer::Done:
      return PasswordKeyring::Outcome::Done;
    case KeyringBackend::Answer::NotFound:
      return PasswordKeyring::Outcome::NotFound;
    case KeyringBackend::Answer::NoKeyring:
      break;
  }
  return PasswordKeyring::Outcome::NoKeyring;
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

bool PasswordKeyring::SessionBusExists() { return !SessionBusAddress().empty(); }

KeyringBackend* PasswordKeyring::Backend(std::string& busAddress) const {
  // QtDBus and QtKeychain's jobs need an application object; a process without one has no
  // keyring. Nor has one without a bus: the module is not even loaded then.
  if (QCoreApplication::instance() == nullptr) return nullptr;
  busAddress = SessionBusAddress();
  if (busAddress.empty()) return nullptr;
  return LoadedBackend(moduleFolder_);
}

PasswordKeyring::ReadResult PasswordKeyring::Read(const std::string& key) const {
  ReadResult read;
  std::string address;
  KeyringBackend* backend = Backend(address);
  if (backend == nullptr) return read;
  read.outcome = OutcomeOf(backend->Read(address, key, read.password));
  return read;
}

PasswordKeyring::Outcome PasswordKeyring::Write(const std::string& key, const std::string& password) const {
  std::string address;
  KeyringBackend* backend = Backend(address);
  if (backend == nullptr) return Outcome::NoKeyring;
  return backend->Write(address, key, password) == KeyringBackend::Answer::Done ? Outcome::Done : Outcome::NoKeyring;
}

PasswordKeyring::Outcome PasswordKeyring::Remove(const std::string& key) const {
  std::string address;
  KeyringBackend* backend = Backend(address);
  if (backend == nullptr) return Outcome::NoKeyring;
  return backend->Remove(address, key) == KeyringBackend::Answer::Done ? Outcome::Done : Outcome::NoKeyring;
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
