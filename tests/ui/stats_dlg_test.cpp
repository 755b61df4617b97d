// The statistics window: each row's text for a running, a reconnecting and a stopped stream,
// and the window reading its source again every second.
#include "ui/stats_dlg.h"

#include <gtest/gtest.h>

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
