// The statistics window: each row's text for a running, a reconnecting and a stopped stream,
// the programme's rows for what is measured and what is switched off, the programme shown once
// below the outputs' columns, and the window reading its sources again every second.
#include "ui/stats_dlg.h"
#include "ui/group_box.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using std::chrono::milliseconds;

StreamStatsSnapshot Running() {
  StreamStatsSnapshot s;
  s.bytesSent = 1234567;
  s.unitsSent = 5432;
  s.bytesSinceConnect = 34567;
  s.unitsSinceConnect = 1;
  s.bitsPerSecond = 32149.0;
  s.rateWindow = milliseconds(9900);
  s.reconnections = 2;
  s.overruns = 1;
  s.connected = true;
  s.connectedTime = milliseconds(754000);
  s.totalConnectedTime = milliseconds(90061000);
  s.listeners = 3;
  return s;
}

struct RowCase {
  const char* name;
  std::optional<StreamStatsSnapshot> snapshot;
  std::array<std::string, kStatsRowCount> expected;
};

TEST(StatsRowTexts, RunningDisconnectedAndStoppedStreams) {
  StreamStatsSnapshot away = Running();
  away.connected = false;
  away.connectedTime = milliseconds(0);
  away.bitsPerSecond.reset();
  away.listeners.reset();
  const std::string dash = "\xE2\x80\x94";
  const RowCase cases[] = {
      {"running", Running(),
       {"1,234,567 bytes, 5,432 units", "34,567 bytes, 1 unit", "32.1 kbit/s over the last 10 s", "0:12:34", "25:01:01",
        "2", "1", "3"}},
      {"reconnecting", away,
       {"1,234,567 bytes, 5,432 units", "34,567 bytes, 1 unit", dash, "Not connected", "25:01:01", "2", "1", dash}},
      {"stopped", std::nullopt, {dash, dash, dash, "Not streaming", dash, dash, dash, dash}},
  };
  for (const RowCase& c : cases) {
    EXPECT_EQ(StatsRowTexts(c.snapshot), c.expected) << c.name;
  }
}

// Half a minute of a programme near -23 LUFS, with true peaks measured, quiet for 12 s just now.
ProgrammeView Measured() {
  ProgrammeView v;
  v.config.truePeak = true;
  LoudnessReading r;
  r.momentaryLufs = -21.96;
  r.shortTermLufs = -23.04;
  r.integratedLufs = -23.25;
  r.rangeLu = 6.5;
  r.truePeak = true;
  r.peakDb = {-1.04, 0.26};
  v.status.loudness = r;
  v.status.silentFor = milliseconds(12300);
  v.status.clippingAlarms = 2;
  v.status.measured = milliseconds(30000);
  return v;
}

TEST(ProgrammeRowTexts, MeasuredFiguresWhatIsOffAndWhatDoesNotExistYet) {
  const std::string dash = "\xE2\x80\x94";
  ProgrammeView first = Measured();  // ENCODE, before the first block
  first.status = ProgrammeStatus{};
  ProgrammeView young = Measured();  // the first second: no short-term window, no range yet
  young.status.loudness->shortTermLufs.reset();
  young.status.loudness->integratedLufs.reset();
  young.status.loudness->rangeLu.reset();
  young.status.loudness->peakDb[1].reset();
  young.status.silentFor = milliseconds(0);
  young.status.clippingAlarms = 0;
  young.status.measured = milliseconds(1000);
  ProgrammeView dead = Measured();  // the silence alarm standing, sample peaks
  dead.config.truePeak = false;
  dead.status.loudness->truePeak = false;
  dead.status.silent = true;
  dead.status.silentFor = milliseconds(65000);
  ProgrammeView loudnessOff = Measured();  // silence judged by the peaks alone
  loudnessOff.config.loudness = false;
  loudnessOff.status.loudness.reset();
  ProgrammeView alarmsOff = Measured();
  alarmsOff.config.silenceAlarm = false;
  alarmsOff.config.clippingAlarm = false;
  const struct {
    const char* name;
    std::optional<ProgrammeView> view;
    std::array<std::string, kProgrammeRowCount> expected;
  } cases[] = {
      {"measured", Measured(),
       {"-22.0 LUFS", "-23.0 LUFS", "-23.3 LUFS", "6.5 LU", "-1.0 / 0.3 dBTP", "12 s", "2 alarms"}},
      {"before the first block", first, {dash, dash, dash, dash, dash, dash, dash}},
      {"the first second", young, {"-22.0 LUFS", dash, dash, dash, "-1.0 / " + dash + " dBTP", "none", "none"}},
      {"silence alarm", dead,
       {"-22.0 LUFS", "-23.0 LUFS", "-23.3 LUFS", "6.5 LU", "-1.0 / 0.3 dBFS", "alarm, 1 min 5 s", "2 alarms"}},
      {"loudness off", loudnessOff, {"off", "off", "off", "off", "off", "12 s", "2 alarms"}},
      {"alarms off", alarmsOff,
       {"-22.0 LUFS", "-23.0 LUFS", "-23.3 LUFS", "6.5 LU", "-1.0 / 0.3 dBTP", "off", "off"}},
      {"not streaming", std::nullopt, {dash, dash, dash, dash, dash, dash, dash}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgrammeRowTexts(c.view), c.expected) << c.name;
  }
}

// With several outputs the programme is not a column of each: it shows once, in a frame of its
// own below the table, and with one output in the same place.
TEST(StatsDlg, ShowsTheProgrammeOnceBelowTheOutputsFigures) {
  std::optional<std::vector<OutputStatus>> outputs =
      std::vector<OutputStatus>{{0, "main", true, Running()}, {1, "mobile", true, Running()}};
  std::optional<ProgrammeView> programme = Measured();
  StatsDlg dialog([&] { return outputs; }, [&] { return programme; });
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  ASSERT_EQ(dialog.ColumnTitles(), (std::vector<QString>{"main", "mobile", "All outputs"}));
  EXPECT_EQ(dialog.ProgrammeText(ProgrammeRow::Integrated), "-23.3 LUFS");
  EXPECT_EQ(dialog.ProgrammeText(ProgrammeRow::Peak), "-1.0 / 0.3 dBTP");
  // Once: no value label anywhere else in the window says it.
  int shown = 0;
  for (const QLabel* label : dialog.findChildren<QLabel*>()) {
    if (label->text() == "-23.3 LUFS" && label->isVisible()) ++shown;
  }
  EXPECT_EQ(shown, 1);
  const GroupBox* frame = dialog.programmeFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(frame->caption(), "Programme");
  // Below every figure of the outputs.
  for (const QLabel* label : dialog.findChildren<QLabel*>()) {
    if (!label->isVisible() || frame->isAncestorOf(label)) continue;
    EXPECT_LT(label->mapTo(&dialog, QPoint(0, label->height())).y(), frame->y()) << label->text().toStdString();
  }

  // One output, then none: the same frame, the texts read again.
  outputs = std::vector<OutputStatus>{{0, "main", true, Running()}};
  programme->status.silent = true;
  programme->status.silentFor = milliseconds(31000);
  dialog.Refresh();
  EXPECT_TRUE(dialog.ColumnTitles().empty());
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(dialog.ProgrammeText(ProgrammeRow::Silence), "alarm, 31 s");
  outputs.reset();
  programme.reset();
  dialog.Refresh();
  EXPECT_EQ(dialog.ProgrammeText(ProgrammeRow::Integrated), "\xE2\x80\x94");
}

// The reads are timed as they happen: one when the window opens, then one a second. A window
// that refreshed faster would show figures between their updates; one that refreshed slower
// or stopped would show stale ones.
TEST(StatsDlg, ShowsTheSourceAtOnceAndReadsItAgainEverySecond) {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> reads;
  std::optional<std::vector<OutputStatus>> current = std::vector<OutputStatus>{{0, "main", true, Running()}};
  const Clock::time_point opened = Clock::now();
  StatsDlg dialog([&] {
    reads.push_back(Clock::now());
    return current;
  });
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(dialog.ValueText(StatsRow::Listeners), QStringLiteral("3"));
  EXPECT_LT(reads[0] - opened, std::chrono::milliseconds(500)) << "the first read waited for the timer";

  // What a read returns is what the window shows next.
  current.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.ValueText(StatsRow::Connected) == QStringLiteral("Not streaming"); },
                              5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reads.size() >= 4; }, 10000)) << reads.size() << " reads";
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(reads.back() - reads.front());
  const double perRead = static_cast<double>(span.count()) / static_cast<double>(reads.size() - 1);
  std::printf("[ measured ] %zu reads, %.0f ms apart on average\n", reads.size(), perRead);
  // Qt's coarse timers may fire up to 5 % early; a busy machine may make them late.
  for (size_t i = 1; i < reads.size(); ++i) {
    EXPECT_GE(reads[i] - reads[i - 1], std::chrono::milliseconds(900)) << "read " << i << " came early";
  }
  EXPECT_LT(perRead, 2000.0);
}

}  // namespace
}  // namespace qv
