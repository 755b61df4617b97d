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
  config.period =
      std::chrono::seconds(options.metadataIntervalSeconds.value_or(CheckedPollInterval(settings.pollIntervalSeconds)));
  if (options.metadata) {
    const MetadataChoice& choice = *options.metadata;
    config.source = choice.source;
    config.fileLocation = choice.fileLocation;
    config.serialDevice = choice.serialDevice;
    config.otsDjServer = choice.otsDjServer;
    config.otsDjPort = choice.otsDjPort;
    return config;
  }
  if (!settings.metadataEnabled) return std::nullopt;
  // A hand-edited type outside the list names no source: none runs, as in the window.
  const std::optional<MetadataSource> source = StoredMetadataSource(settings.metadataType);
  if (!source) return std::nullopt;
  config.source = *source;
  config.fileLocation = settings.fileLocation;
  config.serialDevice = SerialDevicePath(settings.comPort, settings.serialDevice);
  config.otsDjServer = settings.otsDjServer;
  config.otsDjPort = settings.otsDjServerPort;
  return config;
}

}  // namespace qv
