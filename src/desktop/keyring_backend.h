// The side of the password keyring that speaks to a keyring (QtKeychain, and QtDBus and GIO
// around it), behind a small interface. It is built as a module of its own and loaded by
// PasswordKeyring on the first call that would reach a keyring: neither program links
// QtKeychain, so a server that runs the headless front end needs no keyring libraries (their
// packages would bring a desktop keyring along), and a process without a session bus never
// maps them.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The service every entry of the program is kept under.
inline constexpr std::string_view kKeyringService = "quorvalet-encoder";
// How long one keyring call (finding a provider on the bus, then its answer) may take in all.
// A keyring answers at once when it is unlocked; waiting longer would hold the window (or the
// headless front end's start) on a keyring that waits for a password nobody will type.
inline constexpr int kKeyringCallTimeoutMs = 2000;

// What PasswordKeyring forwards to; see desktop/password_keyring.h for what each call promises.
// The caller has found the session bus (busAddress, a D-Bus address, never empty) and made
// sure a QCoreApplication exists; it calls from a thread with an event dispatcher of its own.
// The backend asks the bus for a provider, then runs the QtKeychain job within the bound.
class KeyringBackend {
 public:
  enum class Answer {
    Done,       // read (the password is there), written, or removed (also when there was none)
    NotFound,   // Read only: a keyring answered and holds no entry for the key
    NoKeyring,  // no keyring answered
  };

  virtual ~KeyringBackend() = default;
  // Done puts the entry's password into `password`.
  virtual Answer Read(const std::string& busAddress, const std::string& key, std::string& password) = 0;
  virtual Answer Write(const std::string& busAddress, const std::string& key, const std::string& password) = 0;
  virtual Answer Remove(const std::string& busAddress, const std::string& key) = 0;
};

// The module's file name, looked for beside the program (the build tree) and in
// kKeyringModuleFolder above the program's folder (an installed program in PREFIX/bin).
inline constexpr const char* kKeyringModuleName = "quorvalet-keyring.so";
inline constexpr const char* kKeyringModuleFolder = "../lib/quorvalet-encoder";
// The module's one entry point, a new backend owned by the caller. The version in its name
// keeps a module of another build of this interface from being called.
inline constexpr const char* kKeyringBackendSymbol = "qv_make_keyring_backend_v1";
using MakeKeyringBackendFn = KeyringBackend*();

}  // namespace qv
