#include "cli/cli_outputs.h"

#include <algorithm>
#include <utility>

#include "desktop/password_keyring.h"
#include "session/server_address.h"
#include "session/stream_request.h"

namespace qv {

namespace {

template <typename Range, typename Name>
auto FindNamed(Range& range, std::string_view name, Name nameOf) {
  return std::find_if(std::begin(range), std::end(range),
                      [&](const auto& element) { return SameOutputName(nameOf(element), name); });
}

std::string KnownNames(const std::vector<RunOutput>& outputs, bool withMain) {
  std::string names;
  for (const RunOutput& output : outputs) {
    if (output.isMain && !withMain) continue;
    if (!names.empty()) names += ", ";
    names += output.settings.name;
  }
  return names.empty() ? "none" : names;
}

// Output 1's own options, which say nothing once another output takes its place.
std::optional<std::string_view> MainOptionGiven(const CliOptions& o) {
  const std::pair<bool, std::string_view> given[] = {
      {o.destination.has_value(), "--destination"}, {o.url.has_value(), "--url"},
      {o.port.has_value(), "--port"},               {o.user.has_value(), "--user"},
      {o.fileName.has_value(), "--filename"},       {o.preset.has_value(), "--preset"},
      {o.sdpFile.has_value(), "--sdp-file"},        {o.passwordFile.has_value(), "--password-file"},
  };
  for (const auto& [isGiven, name] : given) {
    if (isGiven) return name;
  }
  return std::nullopt;
}

// The stored server as the destination's checks take it: a port typed into its address is its
// port, as it is for the server the stream goes to.
ServerAddress StoredServer(const DestinationSettings& stored) {
  std::string unused;
  return CheckServerAddress(stored.url, false, stored.port, false, unused)
      .value_or(ServerAddress{stored.url, stored.port});
}

// Why the stored password is kept back from `to`, or nullopt when `to` is the stored server.
// `sources` names where this server's password can come from instead.
std::optional<std::string> StoredElsewhere(const DestinationSettings& to, const DestinationSettings& stored,
                                           const std::string& lead, const std::string& sources) {
  const ServerAddress server = StoredServer(stored);
  if (IsStoredServer(to.method, to.url, to.port, server.url, server.port)) return std::nullopt;
  const std::string storedHost = ServerHost(server.url, to.method);
  return lead + ServerHost(to.url, to.method) + ":" + std::to_string(to.port) + ", which is not the stored server (" +
         (storedHost.empty() ? std::string("none") : storedHost + ":" + std::to_string(server.port)) +
         "). Give this server's password with " + sources +
         " (empty for a server without one) or the keyring entry \"" +
         KeyringEntryKey(to.method, to.url, to.port, to.user) + "\".";
}

}  // namespace

std::optional<std::vector<RunOutput>> OutputsToRun(const CliOptions& options, const Settings& laid,
                                                   const Settings& stored, std::string& error) {
  std::vector<RunOutput> every;
  RunOutput main;
  main.settings.name = std::string(kMainOutputName);
  main.settings.destination = laid.destination;
  main.settings.presetIndex = laid.stream.presetIndex;
  main.settings.sendTitles = true;
  main.settings.record = laid.recording.enabled;
  main.isMain = true;
  main.stored = stored.destination;
  main.urlGiven = options.url.has_value();
  main.portGiven = options.port.has_value();
  every.push_back(std::move(main));
  auto outputName = [](const auto& output) -> std::string_view { return output.name; };
  for (const OutputSettings& output : laid.outputs) {
    RunOutput run;
    run.settings = output;
    if (auto was = FindNamed(stored.outputs, output.name, outputName); was != stored.outputs.end()) {
      run.stored = was->destination;
    }
    if (auto added = FindNamed(options.addedOutputs, output.name, outputName); added != options.addedOutputs.end()) {
      run.added = true;
      run.urlGiven = added->url.has_value();
      run.portGiven = added->port.has_value();
    }
    every.push_back(std::move(run));
  }
  auto runName = [](const RunOutput& run) -> std::string_view { return run.settings.name; };

  // A password file for an output that is not there is a typing error, which would otherwise
  // leave the meant output with another password.
  for (const OutputPasswordFile& file : options.outputPasswordFiles) {
    const auto named = FindNamed(every, file.output, runName);
    if (named == every.end() || named->isMain) {
      error = "--output-password-file " + file.output + "=...: no further output is named " + file.output +
              " (the further outputs: " + KnownNames(every, false) + ")";
      return std::nullopt;
    }
  }
  if (options.selectedOutputs.empty()) return every;

  std::vector<RunOutput> chosen;
  for (const std::string& name : options.selectedOutputs) {
    const auto named = FindNamed(every, name, runName);
    if (named == every.end()) {
      error = "--output " + name + ": no output is named so (the outputs: " + KnownNames(every, true) + ")";
      return std::nullopt;
    }
    chosen.push_back(*named);
  }
  // Output 1 keeps its place when it runs.
  const auto main1 = std::find_if(chosen.begin(), chosen.end(), [](const RunOutput& run) { return run.isMain; });
  if (main1 != chosen.end()) {
    std::rotate(chosen.begin(), main1, main1 + 1);
    return chosen;
  }
  if (const std::optional<std::string_view> option = MainOptionGiven(options)) {
    error = std::string(*option) + " is output 1's (\"" + std::string(kMainOutputName) +
            "\"), which --output leaves out: an output's own values follow its --add-output NAME";
    return std::nullopt;
  }
  // Output 1 gets every title there is; a first output that wants none may have them only when
  // no other output that runs wants them, for then the source is switched off.
  const RunOutput& first = chosen.front();
  auto takesTitles = [](const OutputSettings& output) {
    return output.sendTitles && IsHttpFamily(output.destination.method);
  };
  if (laid.metadata.enabled && !first.settings.sendTitles && IsHttpFamily(first.settings.destination.method)) {
    for (size_t i = 1; i < chosen.size(); ++i) {
      if (takesTitles(chosen[i].settings)) {
        error = first.settings.name + " takes output 1's place, which gets every title, but sends no titles while " +
                chosen[i].settings.name +
                " does: name first with --output an output that sends titles, or give --no-metadata";
        return std::nullopt;
      }
    }
  }
  return chosen;
}

Settings WithOutputsToRun(const CliOptions& options, Settings laid, const std::vector<RunOutput>& outputs) {
  Settings s = std::move(laid);
  if (outputs.empty()) return s;
  const RunOutput& first = outputs.front();
  s.destination = first.settings.destination;
  s.stream.presetIndex = first.settings.presetIndex;
  if (!first.isMain) {
    // --record PATTERN records output 1, whichever output takes its place; --no-record has
    // switched every output's recording off already.
    s.recording.enabled = first.settings.record || options.recordPattern.has_value();
    // OutputsToRun has made sure no other output that runs wants titles then.
    if (!first.settings.sendTitles && IsHttpFamily(first.settings.destination.method)) s.metadata.enabled = false;
  }
  s.outputs.clear();
  for (size_t i = 1; i < outputs.size(); ++i) s.outputs.push_back(outputs[i].settings);
  return s;
}

SecretSources MainPasswordSources(const CliOptions& options, const DestinationSettings& to,
                                  const DestinationSettings& stored, const KeyringLookup& keyring) {
  SecretSources sources;
  sources.file = options.passwordFile;
  sources.environment = kPasswordEnvironment;
  sources.stored = stored.password;
  if (!TraitsOf(to.method).fields.password) return sources;
  // --url or --port naming another server: whoever runs it must not get the stored one's
  // password.
  sources.storedElsewhere = StoredElsewhere(to, stored, "The stored password is not sent to ",
                                            "--password-file FILE, " + std::string(kPasswordEnvironment));
  if (keyring) {
    sources.keyring = [keyring, key = KeyringEntryKey(to.method, to.url, to.port, to.user)] { return keyring(key); };
  }
  return sources;
}

SecretSources OutputPasswordSources(const CliOptions& options, const RunOutput& output, const KeyringLookup& keyring) {
  const DestinationSettings& to = output.settings.destination;
  const std::string& name = output.settings.name;
  SecretSources sources;
  for (const OutputPasswordFile& file : options.outputPasswordFiles) {
    if (SameOutputName(file.output, name)) sources.file = file.file;
  }
  sources.environment = OutputPasswordVariable(name);
  if (output.stored) sources.stored = output.stored->password;
  if (!TraitsOf(to.method).fields.password) return sources;
  if (output.stored) {
    sources.storedElsewhere =
        StoredElsewhere(to, *output.stored, "The stored password is not sent to ",
                        "--output-password-file " + name + "=FILE, " + sources.environment);
  }
  if (keyring) {
    sources.keyring = [keyring, key = KeyringEntryKey(to.method, to.url, to.port, to.user)] { return keyring(key); };
  }
  return sources;
}

std::optional<std::string> SharedPasswordVariable(const std::vector<RunOutput>& outputs, size_t index) {
  const std::string variable = OutputPasswordVariable(outputs[index].settings.name);
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i == index || outputs[i].isMain) continue;
    if (OutputPasswordVariable(outputs[i].settings.name) == variable) return outputs[i].settings.name;
  }
  return std::nullopt;
}

}  // namespace qv
