#include "cli/cli_settings.h"

#include <algorithm>
#include <utility>

namespace qv {

namespace {

// Over a given value only.
template <typename T, typename U>
void Lay(const std::optional<T>& option, U& stored) {
  if (option) stored = *option;
}

void LayMetadata(const CliOptions& options, MetadataSettings& stored) {
  Lay(options.streamUrl, stored.streamUrl);
  if (options.isPublic) stored.directoryListing = *options.isPublic != 0;
  // Range-checked when parsed, as the store checks the stored interval.
  Lay(options.metadataIntervalSeconds, stored.pollIntervalSeconds);
  if (options.noMetadata) stored.enabled = false;
  if (!options.metadata) return;
  const MetadataChoice& choice = *options.metadata;
  stored.enabled = true;
  stored.source = static_cast<int32_t>(choice.source);
  stored.fileLocation = choice.fileLocation;
  // serial:N is already its device path: the stored COM port and device are not asked.
  stored.serialDevice = choice.serialDevice;
  stored.otsDjServer = choice.otsDjServer;
  stored.otsDjPort = choice.otsDjPort;
}

void LayAlarms(const CliOptions& options, AlarmConfig& stored) {
  if (options.noLoudness) stored.loudness = false;
  // Only the loudness meter measures true peaks: asking for them asks for it.
  if (options.truePeak) {
    stored.truePeak = true;
    stored.loudness = true;
  }
  // Range-checked when parsed, as the store checks the stored values.
  Lay(options.silenceThreshold, stored.silenceThreshold);
  Lay(options.silenceSeconds, stored.silenceSeconds);
  if (options.noSilenceAlarm) stored.silenceAlarm = false;
  if (options.noClippingAlarm) stored.clippingAlarm = false;
  // An empty command line is one: it switches the stored one off.
  Lay(options.onSilence, stored.onSilence);
  Lay(options.onSound, stored.onSound);
}

// An output the command line adds, from what a new output starts with: its destination's own
// scheme, port and file name, so "--destination icecast --url HOST" reaches Icecast2's port.
OutputSettings AddedOutput(const CliOutputOptions& added) {
  OutputSettings output;
  output.name = added.name;
  DestinationSettings& to = output.destination;
  to.method = added.destination.value_or(kDefaultDestination);
  const DestinationTraits& traits = TraitsOf(to.method);
  to.url = std::string(traits.scheme);
  to.port = traits.defaultPort;
  to.fileName = std::string(traits.defaultFileName);
  Lay(added.url, to.url);
  Lay(added.port, to.port);
  Lay(added.user, to.user);
  Lay(added.fileName, to.fileName);
  Lay(added.sdpFile, to.sdpFile);
  Lay(added.preset, output.presetIndex);
  output.sendTitles = !added.noTitles;
  output.record = added.record;
  return output;
}

}  // namespace

Settings WithOptions(const CliOptions& options, Settings stored) {
  Settings s = std::move(stored);
  Lay(options.preset, s.stream.presetIndex);
  Lay(options.name, s.stream.name);
  Lay(options.description, s.stream.description);
  Lay(options.genre, s.stream.genre);
  Lay(options.title, s.stream.title);
  s.stream.metersOn = options.meters;

  Lay(options.destination, s.destination.method);
  Lay(options.url, s.destination.url);
  Lay(options.port, s.destination.port);
  Lay(options.user, s.destination.user);
  Lay(options.fileName, s.destination.fileName);
  Lay(options.sdpFile, s.destination.sdpFile);

  LayMetadata(options, s.metadata);
  LayAlarms(options, s.alarms);

  if (options.serveRtspPort) s.serve.enabled = true;
  if (options.noServeRtsp) s.serve.enabled = false;
  Lay(options.serveRtspPort, s.serve.port);
  Lay(options.serveAddress, s.serve.address);
  Lay(options.serveMaxPlayers, s.serve.maxPlayers);
  Lay(options.serveUser, s.serve.user);

  if (options.control) {
    s.control.enabled = true;
    s.control.port = options.control->port;
    Lay(options.control->address, s.control.address);
  }
  if (options.noControl) s.control.enabled = false;
  // The control port's page shows the meters: the levels are measured while it runs.
  if (s.control.enabled) s.stream.metersOn = true;

  if (options.recordPattern) s.recording.enabled = true;
  if (options.noRecord) s.recording.enabled = false;

  for (const CliOutputOptions& added : options.addedOutputs) {
    auto same = [&added](const OutputSettings& output) { return SameOutputName(output.name, added.name); };
    if (auto kept = std::find_if(s.outputs.begin(), s.outputs.end(), same); kept != s.outputs.end()) {
      *kept = AddedOutput(added);
    } else {
      s.outputs.push_back(AddedOutput(added));
    }
  }
  // "No recording, whatever is stored" holds for every output.
  if (options.noRecord) {
    for (OutputSettings& output : s.outputs) output.record = false;
  }
  Lay(options.recordPattern, s.recording.pattern);
  Lay(options.recordSplitMinutes, s.recording.splitMinutes);

  // A CA file on the command line means a check with it, whatever the store says about
  // checking.
  if (options.tlsCaFile) {
    s.tls.caFile = *options.tlsCaFile;
    s.tls.insecure = false;
  }
  if (options.tlsInsecure) s.tls.insecure = true;
  return s;
}

}  // namespace qv
