// The one way from the settings to a stream: what ENCODE starts, made from the settings as they
// stand. The window calls it with its members, the headless front end with the stored settings
// under its options; so a setting means the same to both.
#pragma once

#include <optional>
#include <string>

#include "metadata/metadata_runner.h"
#include "session/destination.h"
#include "session/stream_request.h"
#include "settings/settings.h"

namespace qv {

// What a stream needs: the request the session starts from (the destination, the description,
// the built-in RTSP server, the recording and the TLS check) and the title source that runs
// beside it.
struct StreamSetup {
  StreamRequest request;
  std::optional<MetadataConfig> titleSource;  // nullopt: no title source runs
};

// `deviceKey` is the sound input the stored index names, which only the running program can
// tell from its device list. The server password is settings.destination.password: the one
// the front end chose (the window's field; the headless front end's file, environment,
// keyring or store). Values a hand-edited file could hold out of range are taken the store's
// way (settings.h), as Load does, so a part a window gave back reads the same.
StreamSetup MakeStreamSetup(const Settings& settings, std::string deviceKey);

// The title source the metadata settings name for a stream to `destination`: nullopt when
// they are switched off, when the stored type is outside the list (none is guessed for a
// hand-edited one) and for a destination that takes no titles (only SHOUTcast and Icecast2 do).
// For HTTP push the config names the source alone: nothing is polled, the front end hands the
// titles the control port takes to the stream (and starts no MetadataRunner for them).
std::optional<MetadataConfig> TitleSourceConfig(const MetadataSettings& metadata, Destination destination);

// Whether a stream made from these settings takes the titles pushed to the control port: its
// title source is HTTP push, switched on, and some output takes titles.
bool TakesPushedTitles(const Settings& settings);

}  // namespace qv
