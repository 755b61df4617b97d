#include "settings/stream_setup.h"

#include <chrono>
#include <utility>

#include "metadata/serial_reader.h"

namespace qv {

std::optional<MetadataConfig> TitleSourceConfig(const MetadataSettings& metadata, Destination destination) {
  // The switch and the destination are tested before the stored type, so a bad type does not
  // matter to a stream that takes no titles.
  if (!metadata.enabled || !IsHttpFamily(destination)) return std::nullopt;
  const std::optional<MetadataSource> source = StoredMetadataSource(metadata.source);
  if (!source) return std::nullopt;
  MetadataConfig config;
  config.source = *source;
  config.fileLocation = metadata.fileLocation;
  config.serialDevice = SerialDevicePath(metadata.comPort, metadata.serialDevice);
  config.otsDjServer = metadata.otsDjServer;
  config.otsDjPort = metadata.otsDjPort;
  config.period = std::chrono::seconds(CheckedPollInterval(metadata.pollIntervalSeconds));
  return config;
}

namespace {

// The destination the title source serves: output 1's when it takes titles, else the first
// further output's that takes them and is to get them; output 1's again when none does.
Destination TitledDestination(const Settings& settings) {
  if (IsHttpFamily(settings.destination.method)) return settings.destination.method;
  for (const OutputSettings& output : settings.outputs) {
    if (output.sendTitles && IsHttpFamily(output.destination.method)) return output.destination.method;
  }
  return settings.destination.method;
}

}  // namespace

bool TakesPushedTitles(const Settings& settings) {
  const std::optional<MetadataConfig> source = TitleSourceConfig(settings.metadata, TitledDestination(settings));
  return source && source->source == MetadataSource::HttpPush;
}

StreamSetup MakeStreamSetup(const Settings& settings, std::string deviceKey) {
  StreamSetup setup;
  StreamRequest& r = setup.request;
  const DestinationSettings& to = settings.destination;
  r.destination = to.method;
  r.url = to.url;
  r.port = to.port;
  r.user = to.user;
  r.password = to.password;
  r.fileName = to.fileName;
  r.sdpFile = to.sdpFile;
  r.deviceKey = std::move(deviceKey);
  r.presetIndex = settings.stream.presetIndex;
  r.name = settings.stream.name;
  r.description = settings.stream.description;
  r.genre = settings.stream.genre;
  r.title = settings.stream.title;
  r.metersOn = settings.stream.metersOn;
  r.streamUrl = settings.metadata.streamUrl;
  r.directoryListing = settings.metadata.directoryListing;
  if (settings.serve.enabled) {
    RtspServerConfig serve;
    serve.port = CheckedServeRtspPort(settings.serve.port);
    serve.bindAddress = settings.serve.address;
    serve.maxPlayers = CheckedServeMaxPlayers(settings.serve.maxPlayers);
    serve.user = settings.serve.user;
    serve.password = settings.serve.password;
    r.serve = std::move(serve);
  }
  if (settings.recording.enabled) {
    RecordingConfig record;
    record.pattern = settings.recording.pattern;  // empty: the recorder's default
    record.splitMinutes = CheckedRecordSplit(settings.recording.splitMinutes);
    r.record = std::move(record);
  }
  r.outputRecording.pattern = settings.recording.pattern;
  r.outputRecording.splitMinutes = CheckedRecordSplit(settings.recording.splitMinutes);
  r.tls = settings.tls;
  r.alarms = settings.alarms;
  r.alarms.silenceThreshold = CheckedSilenceThreshold(settings.alarms.silenceThreshold);
  r.alarms.silenceSeconds = CheckedSilenceSeconds(settings.alarms.silenceSeconds);
  for (const OutputSettings& output : settings.outputs) {
    OutputRequest o;
    o.name = output.name;
    o.destination = output.destination.method;
    o.url = output.destination.url;
    o.user = output.destination.user;
    o.port = output.destination.port;
    o.fileName = output.destination.fileName;
    o.password = output.destination.password;
    o.sdpFile = output.destination.sdpFile;
    o.presetIndex = CheckedPresetIndex(output.presetIndex);
    o.sendTitles = output.sendTitles;
    o.record = output.record;
    r.outputs.push_back(std::move(o));
  }
  // The title source runs when any output takes titles: output 1 always does, a further one
  // when its switch says so.
  setup.titleSource = TitleSourceConfig(settings.metadata, TitledDestination(settings));
  return setup;
}

}  // namespace qv
