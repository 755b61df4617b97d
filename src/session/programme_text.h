// The programme's loudness and alarm figures as both front ends show them: loudness in LUFS,
// range in LU and peaks in dBTP or dBFS, each with one decimal built from integers, so a
// locale with a decimal comma cannot turn "-23.4" into "-23,4" beside the other figures.
#pragma once

#include <optional>
#include <string>

#include "encoder/loudness_meter.h"
#include "session/programme_watch.h"

namespace qv {

// A figure in tenths, rounded half away from zero: "-23.4", "0.5", "-0.3"; a value that
// rounds to zero is "0.0", never "-0.0".
std::string OneDecimal(double value);
// "-23.4 LUFS"; kUnknownFigure for a loudness that does not exist yet (too little audio for
// its window, or nothing but silence).
std::string Lufs(std::optional<double> lufs);
// "5.2 LU"; kUnknownFigure while there is no range yet.
std::string Lu(std::optional<double> lu);
// Both channels' peaks since ENCODE, left first, in the reading's unit:
// "-1.2 / -0.8 dBTP" (true peaks) or "-1.2 / -0.8 dBFS" (sample peaks). A channel without a
// peak (silent so far, or no right channel in a mono capture) is kUnknownFigure in its place;
// with neither, the whole text is kUnknownFigure.
std::string PeakText(const LoudnessReading& reading);
// How long the programme has been below the silence threshold: "none" (not, or for less
// than a second), "12 s", and while the alarm stands "alarm, 1 min 5 s" (as SpokenDuration
// says lengths).
std::string SilenceText(const ProgrammeStatus& status);
// The clipping alarms since ENCODE: "none", "1 alarm", "3 alarms".
std::string ClippingText(const ProgrammeStatus& status);

}  // namespace qv
