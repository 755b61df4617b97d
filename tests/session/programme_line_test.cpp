/*
 * Compares the stats line and the short-term meter text with literal strings. Reading fills in the
 * loudness figures and peaks, and Status wraps them with the channel count, silence state and
 * alarm count. A missing figure and a missing reading are different cases: in the stats line the
 * first leaves its label and unit in place, while the second drops the loudness and peak parts but
 * keeps silence and clipping.
 */
#include "session/programme_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace qv {
namespace {

using namespace std::chrono_literals;

// A mono reading passes its peak as left and std::nullopt as right. truePeak picks the wording,
// "true peak" with dBTP or "sample peak" with dBFS.
LoudnessReading Reading(std::optional<double> momentary, std::optional<double> shortTerm,
                        std::optional<double> integrated, std::optional<double> range, std::optional<double> left,
                        std::optional<double> right, bool truePeak = false) {
  LoudnessReading r;
  r.momentaryLufs = momentary;
  r.shortTermLufs = shortTerm;
  r.integratedLufs = integrated;
  r.rangeLu = range;
  r.peakDb = {left, right};
  r.truePeak = truePeak;
  return r;
}

// silent and silentFor are separate because quiet time is shown before the alarm stands: 12400ms
// with silent false reads "silence 12 s", 65000ms with silent true "silence alarm, 1 min 5 s".
ProgrammeStatus Status(std::optional<LoudnessReading> loudness, uint16_t channels = 2, bool silent = false,
                       std::chrono::milliseconds silentFor = 0ms, uint64_t clippingAlarms = 0) {
  ProgrammeStatus s;
  s.loudness = loudness;
  s.channels = channels;
  s.silent = silent;
  s.silentFor = silentFor;
  s.clippingAlarms = clippingAlarms;
  return s;
}

TEST(ProgrammeLine, TheStatsLineByteForByte) {
  const LoudnessReading steady = Reading(-23.1, -23.0, -23.0, 1.2, -20.0, -20.0);
  const LoudnessReading nothingYet = Reading(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt);
  // Some inputs are there for the rounding: -18.25 is an exact tie and must give -18.3, away from
  // zero, and -0.04 must give 0.0 without a minus sign. A one-channel status prints one peak,
  // while a stereo one with no right peak still shows a place for it. One alarm takes the
  // singular, 1234 a thousands comma, and 3600000ms prints as "1 h" with no zero minutes or
  // seconds.
  const struct {
    const char* what;
    ProgrammeStatus status;
    const char* line;
  } rows[] = {
      {"a steady programme", Status(steady),
       "Loudness: momentary -23.1 LUFS, short-term -23.0 LUFS, integrated -23.0 LUFS, range 1.2 LU, "
       "sample peak -20.0 / -20.0 dBFS, silence none, 0 clipping alarms"},
      {"nothing measured yet", Status(nothingYet),
       "Loudness: momentary \xE2\x80\x94 LUFS, short-term \xE2\x80\x94 LUFS, integrated \xE2\x80\x94 LUFS, "
       "range \xE2\x80\x94 LU, sample peak \xE2\x80\x94 / \xE2\x80\x94 dBFS, silence none, 0 clipping alarms"},
      {"under 3 s: momentary only, one channel silent",
       Status(Reading(-18.25, std::nullopt, -18.3, std::nullopt, -12.0, std::nullopt)),
       "Loudness: momentary -18.3 LUFS, short-term \xE2\x80\x94 LUFS, integrated -18.3 LUFS, range \xE2\x80\x94 LU, "
       "sample peak -12.0 / \xE2\x80\x94 dBFS, silence none, 0 clipping alarms"},
      {"mono with true peaks over full scale", Status(Reading(-9.0, -9.5, -10.0, 4.0, 0.34, std::nullopt, true), 1),
       "Loudness: momentary -9.0 LUFS, short-term -9.5 LUFS, integrated -10.0 LUFS, range 4.0 LU, "
       "true peak 0.3 dBTP, silence none, 0 clipping alarms"},
      {"stereo true peaks", Status(Reading(-14.0, -14.0, -14.0, 0.0, -1.0, -0.04, true), 2, false, 0ms, 1),
       "Loudness: momentary -14.0 LUFS, short-term -14.0 LUFS, integrated -14.0 LUFS, range 0.0 LU, "
       "true peak -1.0 / 0.0 dBTP, silence none, 1 clipping alarm"},
      {"a quiet run below the alarm's time", Status(steady, 2, false, 12400ms),
       "Loudness: momentary -23.1 LUFS, short-term -23.0 LUFS, integrated -23.0 LUFS, range 1.2 LU, "
       "sample peak -20.0 / -20.0 dBFS, silence 12 s, 0 clipping alarms"},
      {"the silence alarm stands", Status(nothingYet, 2, true, 65000ms, 3),
       "Loudness: momentary \xE2\x80\x94 LUFS, short-term \xE2\x80\x94 LUFS, integrated \xE2\x80\x94 LUFS, "
       "range \xE2\x80\x94 LU, sample peak \xE2\x80\x94 / \xE2\x80\x94 dBFS, silence alarm, 1 min 5 s, "
       "3 clipping alarms"},
      {"loudness off", Status(std::nullopt), "Loudness: off, silence none, 0 clipping alarms"},
      {"loudness off, silence judged by the peaks", Status(std::nullopt, 1, true, 3600000ms, 1234),
       "Loudness: off, silence alarm, 1 h, 1,234 clipping alarms"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(FormatProgrammeLine(row.status), row.line);
  }
}

TEST(ProgrammeLine, TheMetersShortTermFigure) {
  EXPECT_EQ(ShortTermMeterText(Status(Reading(-23.1, -23.04, std::nullopt, std::nullopt, -20.0, -20.0))),
            "S -23.0 LUFS");
  // The momentary figure of -40.0 must not stand in for the missing short-term one.
  EXPECT_EQ(ShortTermMeterText(Status(Reading(-40.0, std::nullopt, std::nullopt, std::nullopt, -20.0, -20.0))),
            "S \xE2\x80\x94 LUFS");
  EXPECT_EQ(ShortTermMeterText(Status(std::nullopt)), "");
}

}  // namespace
}  // namespace qv
