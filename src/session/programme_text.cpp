/*
 * Formats a programme's loudness, peaks, silence and clipping as short texts. Figures are rounded
 * by OneDecimal, and a missing or non-finite one becomes kUnknownFigure. Nothing is kept between
 * calls.
 */
#include "session/programme_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "session/session_event.h"
#include "session/stream_stats.h"

namespace qv {

namespace {

// Far beyond any loudness or peak a 16-bit input gives, and small enough that the tenths fit
// a 64-bit integer.
constexpr double kLargestFigure = 1e9;

// An unknown value comes back without its unit.
std::string WithUnit(std::optional<double> value, const char* unit) {
  if (!value || !std::isfinite(*value)) return std::string(kUnknownFigure);
  return OneDecimal(*value) + " " + unit;
}

std::string PeakFigure(const std::optional<double>& peak) {
  return peak && std::isfinite(*peak) ? OneDecimal(*peak) : std::string(kUnknownFigure);
}

}  // namespace

std::string OneDecimal(double value) {
  if (!std::isfinite(value)) return std::string(kUnknownFigure);
  // Rounding to whole tenths comes before the sign is chosen, so -0.04 gives "0.0", not "-0.0".
  const int64_t tenths = std::llround(std::clamp(value, -kLargestFigure, kLargestFigure) * 10.0);
  const int64_t magnitude = std::abs(tenths);
  // The sign is written apart because integer division loses it: -0.5 is -5 tenths, and -5 / 10 is
  // 0.
  std::string text = tenths < 0 ? "-" : "";
  text += std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10);
  return text;
}

std::string Lufs(std::optional<double> lufs) { return WithUnit(lufs, "LUFS"); }

std::string Lu(std::optional<double> lu) { return WithUnit(lu, "LU"); }

std::string PeakText(const LoudnessReading& reading) {
  // This binding compiles only while peakDb has exactly two elements.
  const auto& [left, right] = reading.peakDb;
  const bool any = (left && std::isfinite(*left)) || (right && std::isfinite(*right));
  // With one channel known, the other still shows as unknown beside it.
  if (!any) return std::string(kUnknownFigure);
  return PeakFigure(left) + " / " + PeakFigure(right) + (reading.truePeak ? " dBTP" : " dBFS");
}

std::string SilenceText(const ProgrammeStatus& status) {
  const std::string length = SpokenDuration(status.silentFor);
  // Tested before the one-second limit, so a standing alarm is shown whatever its length.
  if (status.silent) return "alarm, " + length;
  // A quiet moment shorter than a second is no silence worth a figure ("0 s").
  if (status.silentFor < std::chrono::seconds(1)) return "none";
  return length;
}

// Zero reads "none" here, whereas FormatProgrammeLine prints the count.
std::string ClippingText(const ProgrammeStatus& status) {
  return status.clippingAlarms == 0 ? "none" : Counted(status.clippingAlarms, "alarm");
}

}  // namespace qv
