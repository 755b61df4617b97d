/*
 * Fills the server and preset lists from constant tables and edits a DestinationSettings in place.
 * RewriteForDestination and CheckDestination both look up the traits of d.method, so the method
 * must be set before either runs. Only FamilyPorts keeps state between calls: the caller passes in
 * the field's port and stores the one it gets back.
 */
#include "ui/destination_fields.h"

#include <QComboBox>
#include <algorithm>
#include <string>
#include <string_view>

#include "encoder/encoder_preset.h"
#include "session/server_address.h"
#include "session/stream_request.h"
#include "ui/field_messages.h"

namespace qv {

namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text is found at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the search text is
  // not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void FillServerList(QComboBox& list) {
  for (const DestinationTraits& destination : kDestinationTraits) {
    // Entries carry no data, so position alone ties one to its destination; an unlisted
    // destination ahead of a listed one would shift it.
    if (IsListed(destination.destination)) list.addItem(Q(destination.listText));
  }
}

QString ServerListText(Destination destination) { return Q(TraitsOf(destination).listText); }

void FillPresetList(QComboBox& list) {
  for (int index : PresetsInListOrder()) {
    list.addItem(Q(kEncoderPresets[static_cast<size_t>(index)].displayText), index);
  }
}

QString PresetListText(int32_t presetIndex) {
  return Q(kEncoderPresets[static_cast<size_t>(CheckedPresetIndex(presetIndex))].displayText);
}

void RewriteForDestination(DestinationSettings& d) {
  const DestinationTraits& destination = TraitsOf(d.method);
  for (std::string_view scheme : destination.replacedSchemes) ReplaceAll(d.url, scheme, destination.scheme);
  ReplaceAll(d.fileName, destination.fileRewrite.from, destination.fileRewrite.to);
}

int32_t FamilyPorts::Switch(StreamFamily family, int32_t current) {
  if (family == shown_) return current;
  // Must come before shown_ changes. With Rtp shown and 8554 in the field, switching to Http
  // stores 8554 in rtp_ and returns http_; switching back returns 8554.
  Saved(shown_) = current;
  shown_ = family;
  return Saved(family);
}

// A refusal leaves d as typed; url and port are written only once every check has passed.
std::optional<DestinationRefusal> CheckDestination(DestinationSettings& d) {
  const DestinationTraits& destination = TraitsOf(d.method);
  if (destination.fields.user && !RtspUserUsable(d.user)) {
    // The name goes into every request's Authorization line.
    return DestinationRefusal{DestinationField::User, Q(kRtspUserControlText)};
  }
  if (!destination.needsServer) return std::nullopt;
  const QString rangeMessage = kRangeMessage.arg(kMinTcpPort).arg(kMaxTcpPort);
  const ServerAddressCheck check = CheckServerAddress(d.url, d.port, false);
  switch (check.fault) {
    case ServerAddressFault::None:
      break;
    case ServerAddressFault::PortInAddressOutOfRange:
    case ServerAddressFault::PortsDiffer:  // not with a port that may be taken over
      return DestinationRefusal{DestinationField::Url, rangeMessage};
    case ServerAddressFault::NoHost:
      return DestinationRefusal{DestinationField::Url, Q(kNoAddressText)};
    case ServerAddressFault::PortOutOfRange:
      return DestinationRefusal{DestinationField::Port, rangeMessage};
  }
  // A port typed into the address would become part of the host name.
  d.url = check.taken.url;
  d.port = check.taken.port;
  return std::nullopt;
}

}  // namespace qv
