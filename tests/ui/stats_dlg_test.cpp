// The statistics window: each row's text for a running, a reconnecting and a stopped stream,
// and the window reading its source again every second.
#include "ui/stats_dlg.h"

#include <gtest/gtest.h>

#include <QTest>
#include <optional>
#include <string>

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

TEST(StatsDlg, ShowsTheSourceAtOnceAndReadsItAgainEverySecond) {
  int reads = 0;
  std::optional<StreamStatsSnapshot> current = Running();
  StatsDlg dialog([&] {
    ++reads;
    return current;
  });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(dialog.ValueText(StatsRow::Listeners), QStringLiteral("3"));
  EXPECT_EQ(dialog.timer().interval(), StatsDlg::kRefreshMs);
  current.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.ValueText(StatsRow::Connected) == QStringLiteral("Not streaming"); },
                              3 * StatsDlg::kRefreshMs));
  EXPECT_GE(reads, 2);
}

}  // namespace
}  // namespace qv
