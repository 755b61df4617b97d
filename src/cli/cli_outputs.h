// The outputs a headless run streams to: output 1 and the further outputs of the settings file
// and of --add-output, narrowed and ordered by --output, and where each one's server password
// comes from. The stream is then made from them the way the window makes it
// (settings/stream_setup.h): output 1's values in the main destination's place, the others as
// Settings::outputs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/cli_password.h"
#include "settings/settings.h"

namespace qv {

// One output as the run takes it.
struct RunOutput {
  // Its name, destination, preset and switches. Output 1 as the settings and the options before
  // any --add-output give it is named kMainOutputName, sends titles and records when the
  // recording is switched on.
  OutputSettings settings;
  bool isMain = false;  // that output 1, whose password comes from --password-file and QUORVALET_PASSWORD
  // What the settings file stores for an output of this name; its "Pass" goes to that server
  // alone. nullopt for an output only the command line has.
  std::optional<DestinationSettings> stored;
  bool added = false;  // by --add-output, in the place of a stored one of its name or not
  // Whether its address and port came from the command line (what a refusal tells to change).
  bool urlGiven = false;
  bool portGiven = false;
};

// The outputs of `laid` (WithOptions over `stored`) that run: without --output every one,
// output 1 first; with it the named ones (letter case aside), output 1 first when named, the
// others in the order named, so that without "main" the first one named takes output 1's
// place. nullopt, with `error` one line, for a --output or --output-password-file name no
// output has (the line lists the names there are), for output 1's own options (--url, --port,
// --password-file, ...) while --output leaves output 1 out, and for an output that takes
// output 1's place and sends no titles while another one that runs sends them: output 1 gets
// every title the source finds.
std::optional<std::vector<RunOutput>> OutputsToRun(const CliOptions& options, const Settings& laid,
                                                   const Settings& stored, std::string& error);

// `laid` with outputs[0] in output 1's place (its destination, password and preset; when it
// is not output 1 itself, also its recording switch, as --record PATTERN asks, and its titles
// switch) and the others, in their order, as the further outputs.
Settings WithOutputsToRun(const CliOptions& options, Settings laid, const std::vector<RunOutput>& outputs);

// The keyring's entry for a key; nullopt when it has none or there is no keyring.
using KeyringLookup = std::function<std::optional<std::string>(const std::string& key)>;

// Where output 1's server password comes from: --password-file, QUORVALET_PASSWORD, the
// keyring's entry for `to` and the stored "Pass", which is kept back when `to` is not the
// stored server. The keyring is offered only for a destination that sends a password.
SecretSources MainPasswordSources(const CliOptions& options, const DestinationSettings& to,
                                  const DestinationSettings& stored, const KeyringLookup& keyring);

// The same for a further output: its --output-password-file, its variable
// (OutputPasswordVariable), the keyring's entry for its server and its stored "Pass", for its
// stored server only.
SecretSources OutputPasswordSources(const CliOptions& options, const RunOutput& output,
                                    const KeyringLookup& keyring);

// The name of another further output among `outputs` whose password variable is the one of
// outputs[index] ("mobile-2" and "mobile_2"); nullopt when there is none. The variable's
// password cannot be meant for both.
std::optional<std::string> SharedPasswordVariable(const std::vector<RunOutput>& outputs, size_t index);

}  // namespace qv
