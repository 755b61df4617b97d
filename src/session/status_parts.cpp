/*
 * Joins the non-empty news texts with separators, in the order of the add calls; the connected and
 * failed flags decide which texts go in and where.
 */
#include "session/status_parts.h"

#include <algorithm>

namespace qv {

std::string StatusLine3(const StatusParts& p) {
  std::string line;
  auto add = [&line](std::string_view part) {
    if (part.empty()) return;
    if (!line.empty()) line += kStatusPartSeparator;
    line += part;
  };
  add(p.silence);
  add(p.clipping);
  add(p.soundBack);
  if (!p.connected) add(p.retryCause);
  add(p.control);
  // The flag picks this early place or the later one, so the server text appears once at most.
  if (p.serverFailed) add(p.server);
  if (p.recordingFailed) add(p.recording);
  for (const StatusParts::Further& output : p.further) {
    if (output.recordingFailed) add(output.recordingLine);
  }
  if (p.connected) add(p.destination);
  if (!p.serverFailed) add(p.server);
  if (!p.recordingFailed) add(p.recording);
  for (const StatusParts::Further& output : p.further) {
    if (!output.recordingFailed) add(output.recordingLine);
  }
  if (!p.further.empty()) {
    // Output 1 is not in further and is counted apart: with it and one of two further outputs
    // connected, this gives "2 of 3 outputs connected".
    const auto connected = (p.connected ? 1 : 0) + std::count_if(p.further.begin(), p.further.end(),
                                                                 [](const StatusParts::Further& o) { return o.connected; });
    add(std::to_string(connected) + " of " + std::to_string(p.further.size() + 1) + " outputs connected");
  }
  return line;
}

}  // namespace qv
