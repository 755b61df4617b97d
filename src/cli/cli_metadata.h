// Which title source a headless stream runs, from the options and the stored settings.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/cli_options.h"
#include "metadata/metadata_runner.h"
#include "settings/settings.h"

namespace qv {

// The source --metadata names, else the stored one when its switch is on; nullopt with
// --no-metadata, for a stored type outside the list, and always for a destination that takes no titles (only SHOUTcast and
// Icecast2 do). The poll period is --metadata-interval, else the stored interval.
std::optional<MetadataConfig> ChooseMetadataConfig(const CliOptions& options, const Settings& settings,
                                                   int32_t streamType);

}  // namespace qv
