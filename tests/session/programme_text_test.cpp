// The programme's figures as the front ends show them, byte for byte: the rounding to one
// decimal (signs and halves), the units, and the texts for figures that do not exist yet.
#include "session/programme_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace qv {
namespace {

using std::chrono::milliseconds;

const std::string kDash = "\xE2\x80\x94";

TEST(ProgrammeText, OneDecimalRoundsHalvesAwayFromZeroAndNeverWritesMinusZero) {
  const struct {
    double value;
    const char* expected;
  } rows[] = {
      // Halves that binary fractions hold exactly, so the rounding rule itself is what is seen.
      {-23.25, "-23.3"}, {-0.25, "-0.3"}, {0.25, "0.3"}, {12.75, "12.8"},
      {-23.0, "-23.0"},  {-23.04, "-23.0"}, {-22.96, "-23.0"}, {-0.3, "-0.3"}, {-0.04, "0.0"},
      {0.0, "0.0"},      {0.94, "0.9"},     {-70.0, "-70.0"},  {-120.7, "-120.7"}, {3.0, "3.0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(OneDecimal(row.value), row.expected) << row.value;
  }
  EXPECT_EQ(OneDecimal(std::numeric_limits<double>::quiet_NaN()), kDash);
  EXPECT_EQ(OneDecimal(-std::numeric_limits<double>::infinity()), kDash);
}

TEST(ProgrammeText, LoudnessRangeAndPeaksWithTheirUnits) {
  EXPECT_EQ(Lufs(-23.44), "-23.4 LUFS");
  EXPECT_EQ(Lufs(-9.96), "-10.0 LUFS");
  EXPECT_EQ(Lufs(std::nullopt), kDash);
  EXPECT_EQ(Lufs(-std::numeric_limits<double>::infinity()), kDash);
  EXPECT_EQ(Lu(6.54), "6.5 LU");
  EXPECT_EQ(Lu(0.0), "0.0 LU");
  EXPECT_EQ(Lu(std::nullopt), kDash);

  struct PeakRow {
    const char* what;
    bool truePeak;
    std::optional<double> left;
    std::optional<double> right;
    const char* expected;
  };
  const PeakRow rows[] = {
      {"sample peaks", false, -6.02, -12.0, "-6.0 / -12.0 dBFS"},
      {"true peaks above full scale", true, 0.54, -0.96, "0.5 / -1.0 dBTP"},
      {"a right channel silent so far", false, -3.0, std::nullopt, "-3.0 / " "\xE2\x80\x94" " dBFS"},
      {"a left channel silent so far", true, std::nullopt, -18.06, "\xE2\x80\x94" " / -18.1 dBTP"},
      {"nothing but silence yet", true, std::nullopt, std::nullopt, "\xE2\x80\x94"},
  };
  for (const PeakRow& row : rows) {
    LoudnessReading reading;
    reading.truePeak = row.truePeak;
    reading.peakDb = {row.left, row.right};
    // The last block's peaks are the clipping watch's, not the figures since ENCODE.
    reading.lastAddPeakDb = {0.0, 0.0};
    EXPECT_EQ(PeakText(reading), row.expected) << row.what;
  }
}

TEST(ProgrammeText, SilenceAndClippingSayNoneACountOrTheStandingAlarm) {
  struct Row {
    const char* what;
    bool silent;
    milliseconds silentFor;
    uint64_t clippingAlarms;
    const char* silence;
    const char* clipping;
  };
  const Row rows[] = {
      {"sound", false, milliseconds(0), 0, "none", "none"},
      {"a pause under a second", false, milliseconds(999), 1, "none", "1 alarm"},
      {"quiet for a while, no alarm yet", false, milliseconds(12400), 2, "12 s", "2 alarms"},
      {"the alarm standing", true, milliseconds(65000), 0, "alarm, 1 min 5 s", "none"},
      {"the alarm after an hour", true, milliseconds(3600000), 1234, "alarm, 1 h", "1,234 alarms"},
  };
  for (const Row& row : rows) {
    ProgrammeStatus status;
    status.silent = row.silent;
    status.silentFor = row.silentFor;
    status.clippingAlarms = row.clippingAlarms;
    EXPECT_EQ(SilenceText(status), row.silence) << row.what;
    EXPECT_EQ(ClippingText(status), row.clipping) << row.what;
  }
}

}  // namespace
}  // namespace qv
