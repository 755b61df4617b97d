// The programme as the headless front end prints it: the --stats line of the one sound input
// and the short-term loudness --meters adds beside the peak levels.
#pragma once

#include <optional>
#include <string>

#include "session/programme_watch.h"

namespace qv {

// The programme in one line, e.g. (on one line)
// "Loudness: momentary -23.1 LUFS, short-term -23.0 LUFS, integrated -23.0 LUFS, range 1.2 LU,
// sample peak -20.0 / -20.0 dBFS, silence none, 0 clipping alarms".
// A figure not there yet is "—", its unit after it as after any figure. The peaks are one per channel of the capture, left first, and
// "true peak ... dBTP" when measured so. The silence: "none", the quiet run below the alarm's
// time ("silence 12 s", "none" under a second) or the standing alarm with its length ("silence alarm, 1 min 5 s").
// With loudness off: "Loudness: off, silence none, 0 clipping alarms".
std::string FormatProgrammeLine(const ProgrammeStatus& status);

// What the meters add beside the peak levels: "S -23.0 LUFS", the short-term loudness, or
// "S — LUFS" before there is one (and in digital silence); "" with loudness off.
std::string ShortTermMeterText(const ProgrammeStatus& status);

}  // namespace qv
