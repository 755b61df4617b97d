// Where the headless front end takes a password from. The first of these that has one wins:
//   1. the file the option names (--password-file, --serve-password-file): its first line
//   2. the environment variable (QUORVALET_PASSWORD, QUORVALET_SERVE_PASSWORD)
//   3. the desktop keyring's entry for the destination (the server password only, when a
//      session bus exists: see desktop/password_keyring.h)
//   4. the value stored in the settings file ("Pass", "Serve RTSP Pass")
// The file comes first because it is named on this very command line (a service's credential,
// say), while the environment may be inherited from wherever the program was started.
// A file that cannot be read stops the program instead of falling through to the next
// source: the operator asked for that file. The keyring is asked only when neither the file
// nor the environment gives a password, so a run that does not need it never waits for it.
// The headless front end saves no settings, so it never moves a stored password anywhere.
// The stored password belongs to the stored server: when the options name another one
// (IsStoredServer), it is never sent there, and the password must come from one of the
// first three sources.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "session/destination.h"

namespace qv {

struct SecretSources {
  std::optional<std::string> file;  // the file the option names
  std::string environment;  // the variable's name; "": none
  // The keyring's entry; nullopt when it has none or there is no keyring. Unset: not asked.
  std::function<std::optional<std::string>()> keyring;
  std::string stored;  // the settings file's value ("" when it holds none)
  // Set when the stored value belongs to another server than the one this run streams to: it
  // is then never chosen, and when no other source has a password, ChooseSecret fails with
  // this text (unless the stored value is empty, so there is nothing to keep back).
  std::optional<std::string> storedElsewhere;
};

enum class SecretSource { File, Environment, Keyring, Stored };

struct ChosenSecret {
  std::string value;
  SecretSource source = SecretSource::Stored;
};

// The environment variable a further output's server password may come in: kPasswordEnvironment,
// '_', then the output's name upper-cased with every character other than A-Z and 0-9 made
// '_' (one for each character, a UTF-8 sequence being one): "mobile-2" gives
// QUORVALET_PASSWORD_MOBILE_2. A shell can set every such name, whatever the output's name is.
std::string OutputPasswordVariable(std::string_view outputName);

// Whether url:port names the server the settings file stores (storedUrl:storedPort), for a
// destination: the same host once the schemes ServerHost strips are gone (letter case aside,
// as in host names) and the same port.
bool IsStoredServer(Destination destination, const std::string& url, int port, const std::string& storedUrl,
                    int storedPort);

// The secret and where it came from; nullopt when the named file cannot be read, which is
// said on err as "Cannot read the <what> file <path>", or when only a stored value for
// another server is left (sources.storedElsewhere, said on err as it is).
std::optional<ChosenSecret> ChooseSecret(const SecretSources& sources, std::string_view what, std::ostream& err);

}  // namespace qv
