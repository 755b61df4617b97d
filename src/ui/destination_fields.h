// What the "Destination Server" fields do, apart from any one window: the main window's box
// (output 1) and the editor of a further output fill their lists, follow a change of
// destination and check the fields before a stream the same way, so a destination means the
// same in both.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "session/destination.h"
#include "settings/settings.h"

class QComboBox;

namespace qv {

// The Server list: the listed destinations, each at its position (its value).
void FillServerList(QComboBox& list);
// A destination as the Server list names it; "" for one the list does not have.
QString ServerListText(Destination destination);

// The preset list, sorted for the eye; each entry carries its index in the preset table, which
// is what the settings keep.
void FillPresetList(QComboBox& list);
// The list's text for a stored preset index, read as the store reads it (CheckedPresetIndex).
QString PresetListText(int32_t presetIndex);

// After d.method was chosen: the other family's schemes in the address become its own, and
// the file name takes its ending (.sdp for RTSP, .aac for Icecast2).
void RewriteForDestination(DestinationSettings& d);

// Each destination family's port while the other family's destination is chosen: "Port" holds
// the chosen family's, and switching back finds the one typed before (until one is typed, the
// family's default).
class FamilyPorts {
 public:
  explicit FamilyPorts(StreamFamily shown = StreamFamily::Rtp) : shown_(shown) {}
  // The destination's family is now `family`, and the field held `current`: the port it holds
  // now. Within one family the port stays.
  int32_t Switch(StreamFamily family, int32_t current);

 private:
  int32_t& Saved(StreamFamily family) { return family == StreamFamily::Http ? http_ : rtp_; }

  StreamFamily shown_;
  int32_t rtp_ = TraitsOf(Destination::RtspPush).defaultPort;
  int32_t http_ = TraitsOf(Destination::Icecast2).defaultPort;
};

// Why a destination's fields cannot start a stream, and the field to mend.
enum class DestinationField { Url, Port, User };
struct DestinationRefusal {
  DestinationField field;
  QString message;  // the window's words for it
};
// ENCODE's checks of a destination: an RTSP user without control bytes, then for one that
// streams to a server an address that names a host and a port within 1-65535. A port typed
// into the address is moved into d.port, where the stream takes it from. nullopt: it can start.
std::optional<DestinationRefusal> CheckDestination(DestinationSettings& d);

}  // namespace qv
