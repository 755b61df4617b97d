// The control port's answers as text: the Prometheus exposition, the JSON status and the
// Server-Sent Events the page reads. Pure functions of a ControlView, tested byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "control/control_server.h"
#include "encoder/level_meter.h"

namespace qv {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The view in the Prometheus text format 0.0.4. Every family has its HELP and TYPE lines, also
// while it has no sample; figures nobody knows yet are left out, never written as NaN or -Inf.
// Counters end in _total; times are seconds; levels and loudness keep the units audio people
// read them in (dBFS, dBTP, LUFS, LU), named in the metric.
//
// Per output, labelled output="<name>" (output 1 is "main"):
//   quorvalet_bytes_sent_total          counter  bytes handed to the server since the stream started
//   quorvalet_units_sent_total          counter  encoded units handed to the server
//   quorvalet_send_rate_bytes_per_second gauge   over the last 10 s (bytes, Prometheus' base unit:
//                                                the bit rate / 8); absent while disconnected and
//                                                during a connection's first second
//   quorvalet_reconnections_total       counter  connects after the first
//   quorvalet_connected                 gauge    1 while connected
//   quorvalet_connected_seconds         gauge    length of the current connection; 0 while disconnected
//   quorvalet_listeners                 gauge    absent while unknown
//   quorvalet_capture_overruns_total    counter  blocks the sound input lost
// For the stream:
//   quorvalet_streaming                 gauge    1 between ENCODE and STOP
//   quorvalet_input_peak_dbfs{channel="left|right"}  gauge  the meters' peaks (-100: silence)
//   quorvalet_loudness_momentary_lufs   gauge    EBU R128, the last 400 ms
//   quorvalet_loudness_short_term_lufs  gauge    the last 3 s
//   quorvalet_loudness_integrated_lufs  gauge    gated, since the stream started
//   quorvalet_loudness_range_lu         gauge
//   quorvalet_peak_db{channel="left|right",kind="true|sample"}  gauge  the largest peak since the
//       stream started: dBTP for kind="true", dBFS for kind="sample"; one name, since both are
//       decibels below full scale and a stream has only one kind at a time
//   quorvalet_silence                   gauge    1 while the silence alarm stands
//   quorvalet_silence_seconds           gauge    how long the programme has been below the threshold
//   quorvalet_clipping_alarms_total     counter
//   quorvalet_build_info{version="..."} gauge    always 1
// The loudness families have no samples while loudness is off or its figure does not exist yet.
std::string MetricsText(const ControlView& view, std::string_view version);

// The view as one JSON object (UTF-8, no line breaks; bytes that are not UTF-8 in a name, a
// status line or a title become U+FFFD), keys in this order:
// {
//   "product": "Talvo QUORVALET-PC Encoder LE", "version": "0.1.0",
//   "streaming": true,
//   "status": ["line 1", "line 2", ...],        the status box's lines
//   "title": "Artist - Title",                  "" before any
//   "outputs": [{                               output 1 first; [] while not streaming
//     "output": 1, "name": "main", "connected": true,
//     "bytesSent": 123456, "unitsSent": 789, "bytesSinceConnect": 1234, "unitsSinceConnect": 56,
//     "bitsPerSecond": 32100.5 | null,          null while it means nothing (see the metric)
//     "rateWindowSeconds": 10,
//     "reconnections": 0, "overruns": 0,
//     "connectedSeconds": 12.3, "totalConnectedSeconds": 45.6,
//     "listeners": 3 | null                     null: unknown
//   }, ...],
//   "programme": {
//     "loudness": null | {                      null while loudness is off
//       "momentaryLufs": -23.1 | null, "shortTermLufs": ... | null, "integratedLufs": ... | null,
//       "rangeLu": 5.2 | null,
//       "peakKind": "true" | "sample",          dBTP or dBFS
//       "peakDb": {"left": -1.2 | null, "right": -0.8 | null}
//     },
//     "silent": false,                          the silence alarm stands
//     "silentSeconds": 0.0, "clippingAlarms": 0, "measuredSeconds": 12.3,
//     "channels": 2
//   },
//   "levels": {"leftPeak": -12.3, "rightPeak": -11.0, "leftHold": -6.0, "rightHold": -5.5}
// }
// Levels are dBFS rounded to 0.1 dB; -100 is silence (or the meters off).
std::string StatusJson(const ControlView& view, std::string_view version);

// {"leftPeak":-12.3,"rightPeak":-11.0,"leftHold":-6.0,"rightHold":-5.5}: what /events sends ten
// times a second.
std::string LevelsJson(const LevelRecord& levels);

// One Server-Sent Event: "event: NAME\ndata: DATA\n\n". data holds no line break (JSON without
// indentation never does).
std::string EventText(std::string_view name, std::string_view data);

// What in a view makes the page's status event go out at once rather than with the next
// second: streaming or not, the status lines, the title, each output's connection and the
// silence alarm. Two views with the same headline differ only in figures that move by the second.
std::string StatusHeadline(const ControlView& view);

}  // namespace qv
