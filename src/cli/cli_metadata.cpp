#include "cli/cli_metadata.h"

#include <chrono>

#include "metadata/serial_reader.h"
#include "session/destination.h"

namespace qv {

std::optional<MetadataConfig> ChooseMetadataConfig(const CliOptions& options, const Settings& settings,
                                                   int32_t streamType) {
  if (!IsHttpFamily(streamType) || options.noMetadata) return std::nullopt;
  MetadataConfig config;
  // The option was range-checked when parsed; the stored value is checked the store's way.
  config.period = std::chrono::seconds(
      options.metadataIntervalSeconds.value_or(CheckedPollInterval(settings.metadata.pollIntervalSeconds)));
  if (options.metadata) {
    const MetadataChoice& choice = *options.metadata;
    config.source = choice.source;
    config.fileLocation = choice.fileLocation;
    config.serialDevice = choice.serialDevice;
    config.otsDjServer = choice.otsDjServer;
    config.otsDjPort = choice.otsDjPort;
    return config;
  }
  if (!settings.metadata.enabled) return std::nullopt;
  // A hand-edited type outside the list names no source: none runs, as in the window.
  const std::optional<MetadataSource> source = StoredMetadataSource(settings.metadata.source);
  if (!source) return std::nullopt;
  config.source = *source;
  config.fileLocation = settings.metadata.fileLocation;
  config.serialDevice = SerialDevicePath(settings.metadata.comPort, settings.metadata.serialDevice);
  config.otsDjServer = settings.metadata.otsDjServer;
  config.otsDjPort = settings.metadata.otsDjPort;
  return config;
}

}  // namespace qv
