#include "session/programme_line.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "session/session_event.h"
#include "session/stream_stats.h"

namespace qv {

namespace {

std::string Lufs(const std::optional<double>& value) { return OneDecimal(value) + " LUFS"; }

// "-20.0 / -19.5 dBFS": one figure per channel of the capture. A status that names no channels
// (none made by a watch) shows room for two.
std::string Peaks(const LoudnessReading& reading, uint16_t channels) {
  const size_t shown = channels == 0 ? kLoudnessMaxChannels : std::min<size_t>(channels, kLoudnessMaxChannels);
  std::string text = reading.truePeak ? "true peak " : "sample peak ";
  for (size_t c = 0; c < shown; ++c) {
    if (c > 0) text += " / ";
    text += OneDecimal(reading.peakDb[c]);
  }
  return text + (reading.truePeak ? " dBTP" : " dBFS");
}

std::string Silence(const ProgrammeStatus& status) {
  if (status.silent) return "silence alarm, " + SpokenDuration(status.silentFor);
  if (status.silentFor > std::chrono::milliseconds{0}) return "silence " + SpokenDuration(status.silentFor);
  return "silence none";
}

}  // namespace

std::string OneDecimal(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::string(kUnknownFigure);
  // The tenths as one integer, its sign apart: dividing a negative one would put the sign on
  // both sides of the point ("-23.-1") and lose it above -1 ("0.5" for -0.5).
  const long long tenths = std::llround(*value * 10.0);
  const unsigned long long magnitude = tenths < 0 ? 0ULL - static_cast<unsigned long long>(tenths)
                                                  : static_cast<unsigned long long>(tenths);
  return (tenths < 0 ? "-" : "") + std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10);
}

std::string FormatProgrammeLine(const ProgrammeStatus& status) {
  std::string line = "Loudness: ";
  if (const std::optional<LoudnessReading>& r = status.loudness) {
    line += "momentary " + Lufs(r->momentaryLufs) + ", short-term " + Lufs(r->shortTermLufs) + ", integrated " +
            Lufs(r->integratedLufs) + ", range " + OneDecimal(r->rangeLu) + " LU, " + Peaks(*r, status.channels);
  } else {
    line += "off";
  }
  return line + ", " + Silence(status) + ", " + Counted(status.clippingAlarms, "clipping alarm");
}

std::string ShortTermMeterText(const ProgrammeStatus& status) {
  if (!status.loudness) return {};
  return "S " + Lufs(status.loudness->shortTermLufs);
}

}  // namespace qv
