// The destination's password in the desktop's keyring (the Secret Service of GNOME Keyring,
// KeePassXC or KWallet, or KWallet's own interface), through QtKeychain, so that on a desktop
// the settings file need not hold it at all. QtKeychain itself is in a module of its own
// (desktop/keyring_backend.h), loaded once per process on the first call that would reach a
// keyring; when the module or the libraries it needs cannot be loaded, there is no keyring.
//
// Entry: service kKeyringService ("quorvalet-encoder"); key KeyringEntryKey(): the destination's
// family, a space, then the server as the sender reaches it, host:port, with the RTSP user in
// front of the host when there is one:
//   "icecast2 radio.example.net:8000"    "shoutcast radio.example.net:8000"
//   "rtsp studio@media.example.net:554"  "rtsp media.example.net:554"
// The host is the URL field less its scheme ("http://", "https://", "rtsp://"), in lower case,
// so "http://Radio.Example.NET" and "radio.example.net" share one entry. Each server keeps its own
// entry: switching to another server and back finds the first one's password again.
//
// No keyring: there is none when no session bus exists ($DBUS_SESSION_BUS_ADDRESS, else a
// socket $XDG_RUNTIME_DIR/bus), when the module cannot be loaded, when nothing on the bus
// provides or can start a keyring, and when the provider does not answer within
// kKeyringCallTimeoutMs (a keyring that waits for the operator to unlock it, a hung daemon). Callers then keep the password in the settings
// file, as without a keyring. Every call decides afresh, so a keyring started later is found;
// only while a provider that overran its bound still owes its answer do calls report no keyring
// at once (QtKeychain would queue them behind it).
//
// Threads: call from a thread with a Qt event dispatcher of its own (the GUI thread, the
// headless front end's main thread); each call turns a local event loop, user input
// excluded, until the provider answers or the bound runs out. A QCoreApplication must exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/keyring_backend.h"
#include "session/destination.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

namespace qv {

// kKeyringService and kKeyringCallTimeoutMs: desktop/keyring_backend.h.

// The entry's key for the destination with these fields: its keyring family, the host without
// the family's schemes, the port; the user counts only where the destination sends one (RTSP).
std::string KeyringEntryKey(Destination destination, std::string_view url, int32_t port, std::string_view user);

class PasswordKeyring {
 public:
  enum class Outcome {
    Done,       // read (the password is there), written, or removed (also when there was none)
    NotFound,   // a keyring answered and holds no entry for the key
    NoKeyring,  // no keyring answered: see the top of this file
  };
  struct ReadResult {
    Outcome outcome = Outcome::NoKeyring;
    std::string password;  // with Done only
  };

  // The module is looked for where the program's own location says: beside the program (the
  // build tree), then in the installed module folder.
  PasswordKeyring() = default;
  // The module is looked for in moduleFolder alone: for tests of a program without it.
  explicit PasswordKeyring(std::filesystem::path moduleFolder) : moduleFolder_(std::move(moduleFolder)) {}

  // Whether a session bus exists, from the environment as it is now; no bus is contacted and
  // the module is not loaded.
  static bool SessionBusExists();

  ReadResult Read(const std::string& key) const;
  // Done or NoKeyring.
  Outcome Write(const std::string& key, const std::string& password) const;
  // Done or NoKeyring.
  Outcome Remove(const std::string& key) const;

 private:
  // The module's backend, once there is an application object and a bus to ask; null: no keyring.
  KeyringBackend* Backend(std::string& busAddress) const;

  std::optional<std::filesystem::path> moduleFolder_;  // none: the program's own places
};

// The dialog's way with the password, which moves a password from the settings file into the
// keyring. (The headless front end never saves settings, so it never moves one.)
//
// Load: the settings; with a keyring, the password is the keyring's entry for the stored
// destination when there is one, else the file's "Pass" (moved at the next save). The place
// says where the password is now: Keyring when the keyring's entry was used, or when the
// keyring answered and the file holds no password either (where the next save puts it);
// SettingsFile otherwise. keyring null: the file alone, as without a keyring.
// A further output's password comes from the keyring entry of its own server (the same key
// scheme) unless its group holds a "Pass": that is where the last save put it, because the
// keyring did not answer or already held another password under the same key, so the file's
// wins for an output. outputPlaces has one place per output, with the same meaning as place.
struct KeyringLoad {
  Settings settings;
  SettingsStore::PasswordPlace place = SettingsStore::PasswordPlace::SettingsFile;
  std::vector<SettingsStore::PasswordPlace> outputPlaces;
};
KeyringLoad LoadWithKeyring(const SettingsStore& store, const PasswordKeyring* keyring,
                            std::optional<int> deviceCount = std::nullopt);

// Save: with a keyring that answers, the password goes to the entry of the destination being
// saved (an empty password removes that entry) and the file is written without a "Pass" key,
// any old one removed. Without one (null, or it did not answer), the file holds "Pass" as
// before. The place is where the password went; saved is the settings file's own result.
// Then each further output's password the same way, in list order, under its own server's
// key; an output whose key already took a different password in this save (two mount points
// of one server with passwords of their own) keeps its password in its group instead, so
// neither is lost. Once the keyring fails to answer, the remaining passwords go to the file.
struct KeyringSave {
  bool saved = false;
  SettingsStore::PasswordPlace place = SettingsStore::PasswordPlace::SettingsFile;
  std::vector<SettingsStore::PasswordPlace> outputPlaces;
};
KeyringSave SaveWithKeyring(const SettingsStore& store, const PasswordKeyring* keyring, const Settings& settings);

}  // namespace qv
