// The headless front end's status lines: what the dialog's status box would show for each
// notification, the --stats lines and the --show-destination addresses. While a stream has
// several outputs, a line about one of them begins with its name in brackets ("[mobile] ").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "encoder/level_meter.h"
#include "session/programme_watch.h"
#include "session/session_event.h"
#include "session/stream_request.h"
#include "session/stream_stats.h"

namespace qv {

// `lines` (each ending in '\n') with "[name] " before each one; unchanged for an empty name.
std::string Tagged(std::string_view name, std::string_view lines);

// The request as output `output` sees it: its destination fields (destination, address, port,
// user, file name, password, SDP file, preset) in the place of output 1's. Output 0, and an
// index the request has no output for, give output 1's.
StreamRequest OutputView(const StreamRequest& request, size_t output);

// The lines for one notification, each ending in '\n' ("" for levels), tagged with
// n.outputName when the session set it. A Connected line names the destination of the output
// the notification is about.
std::string StatusLines(const Notification& n, const StreamRequest& request);

// --stats with several outputs: "[NAME] Stats: ..." for each output, then "Stats: ..." for their
// sum (SumOfStats).
std::string StatsLines(const std::vector<OutputStatus>& outputs);

// --meters: "Levels L -20.0 (hold -20.0) R -19.5 (hold -18.0) dB", then the short-term loudness
// while loudness is measured (", S -23.0 LUFS"; "S — LUFS" before there is a figure), with '\n'.
std::string LevelsLine(const LevelRecord& levels, const ProgrammeStatus& programme);

// --show-destination: the address a player opens for each output that has one, tagged with the
// output's name when the request has further outputs; "" when none has one (serving only).
std::string DestinationLines(const StreamRequest& request);

}  // namespace qv
