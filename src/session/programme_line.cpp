#include "session/programme_line.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "session/programme_text.h"
#include "session/session_event.h"
#include "session/stream_stats.h"

namespace qv {

namespace {

std::string Figure(const std::optional<double>& value) {
  return value ? OneDecimal(*value) : std::string(kUnknownFigure);
}

// A line that a script may read: the unit stays where it stands, also after "—".
std::string WithUnit(const std::optional<double>& value, const char* unit) { return Figure(value) + " " + unit; }

// "-20.0 / -19.5 dBFS": one figure per channel of the capture. A status that names no channels
// (none made by a watch) shows room for two.
std::string Peaks(const LoudnessReading& reading, uint16_t channels) {
  const size_t shown = channels == 0 ? kLoudnessMaxChannels : std::min<size_t>(channels, kLoudnessMaxChannels);
  std::string text = reading.truePeak ? "true peak " : "sample peak ";
  for (size_t c = 0; c < shown; ++c) {
    if (c > 0) text += " / ";
    text += Figure(reading.peakDb[c]);
  }
  return text + (reading.truePeak ? " dBTP" : " dBFS");
}

}  // namespace

std::string FormatProgrammeLine(const ProgrammeStatus& status) {
  std::string line = "Loudness: ";
  if (const std::optional<LoudnessReading>& r = status.loudness) {
    line += "momentary " + WithUnit(r->momentaryLufs, "LUFS") + ", short-term " + WithUnit(r->shortTermLufs, "LUFS") +
            ", integrated " + WithUnit(r->integratedLufs, "LUFS") + ", range " + WithUnit(r->rangeLu, "LU") + ", " + Peaks(*r, status.channels);
  } else {
    line += "off";
  }
  return line + ", silence " + SilenceText(status) + ", " + Counted(status.clippingAlarms, "clipping alarm");
}

std::string ShortTermMeterText(const ProgrammeStatus& status) {
  if (!status.loudness) return {};
  return "S " + WithUnit(status.loudness->shortTermLufs, "LUFS");
}

}  // namespace qv
