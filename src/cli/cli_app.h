// The headless front end: runs one stream with the session controller and prints what the
// dialog's status box would show.
#pragma once

#include <atomic>
#include <iosfwd>

#include "cli/cli_options.h"

namespace qv {

class PasswordKeyring;  // desktop/password_keyring.h

// Exit statuses of the headless front end.
inline constexpr int kExitStopped = 0;     // the stream ended by time or by request
inline constexpr int kExitStreamError = 1;  // a fatal session error, or nothing to capture from
inline constexpr int kExitUsage = 2;       // a usage or set-up error

// Runs what the options ask for. `interrupted` is polled: setting it stops a running stream
// as STOP would. Returns one of the exit statuses above.
int RunCli(const CliOptions& options, std::ostream& out, std::ostream& err,
           const std::atomic<bool>& interrupted);
// The same with the keyring the passwords are looked up in (the one above looks where the
// program's own location says): for tests of a program without the keyring's module.
int RunCli(const CliOptions& options, std::ostream& out, std::ostream& err, const std::atomic<bool>& interrupted,
           const PasswordKeyring& keyring);

}  // namespace qv
