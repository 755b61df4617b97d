// The stream figures with a clock the test moves by hand: the measured bitrate against streams of
// known rate, what a reconnect and a disconnect do to the counts and times, a reader on another
// thread, and the headless front end's line byte for byte.
#include "session/stream_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using TimePoint = StreamStats::TimePoint;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// An arbitrary start far from the clock's zero, so nothing depends on it.
const TimePoint kStart = TimePoint{} + 1000h;

// One stretch of sending: units of `unitBytes` every `period` for `length`, the first at its start.
struct Phase {
  size_t unitBytes;
  microseconds period;
  milliseconds length;
};

// Feeds the phases one after the other from `from`; returns the time after the last one and
// counts the units and bytes handed over.
TimePoint Feed(StreamStats& stats, TimePoint from, const std::vector<Phase>& phases, uint64_t* units = nullptr,
               uint64_t* bytes = nullptr) {
  TimePoint t = from;
  for (const Phase& phase : phases) {
    const TimePoint end = t + phase.length;
    if (phase.unitBytes > 0) {
      for (TimePoint at = t; at < end; at += phase.period) {
        stats.AddSent(phase.unitBytes, at);
        if (units != nullptr) ++*units;
        if (bytes != nullptr) *bytes += phase.unitBytes;
      }
    }
    t = end;
  }
  return t;
}

// 32 kbit/s as 128-byte units every 32 ms; 128 kbit/s as 512-byte ones; 64 kbit/s as 256-byte ones.
constexpr Phase k32(milliseconds length) { return {128, 32000us, length}; }
constexpr Phase k64(milliseconds length) { return {256, 32000us, length}; }
constexpr Phase k128(milliseconds length) { return {512, 32000us, length}; }
constexpr Phase kQuiet(milliseconds length) { return {0, 32000us, length}; }

struct RateRow {
  const char* name;
  std::vector<Phase> phases;  // from the connect; read at their end
  std::optional<double> bitsPerSecond;
  milliseconds windowAtLeast, windowAtMost;
};
void PrintTo(const RateRow& row, std::ostream* os) { *os << row.name; }

class StreamStatsRate : public ::testing::TestWithParam<RateRow> {};

TEST_P(StreamStatsRate, MeasuresTheBytesOfTheLastTenSeconds) {
  const RateRow& row = GetParam();
  StreamStats stats;
  stats.OnConnected(kStart);
  const TimePoint end = Feed(stats, kStart, row.phases);
  const StreamStatsSnapshot s = stats.Read(end);

  ASSERT_EQ(s.bitsPerSecond.has_value(), row.bitsPerSecond.has_value());
  if (row.bitsPerSecond) {
    EXPECT_NEAR(*s.bitsPerSecond, *row.bitsPerSecond, *row.bitsPerSecond * 0.01 + 1e-9);
    EXPECT_GE(s.rateWindow, row.windowAtLeast);
    EXPECT_LE(s.rateWindow, row.windowAtMost);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamStatsRate,
    ::testing::Values(
        RateRow{"kbps32_over_12s", {k32(12s)}, 32000.0, 9900ms, 10000ms},
        RateRow{"kbps128_over_an_hour", {k128(3600s)}, 128000.0, 9900ms, 10000ms},
        RateRow{"kbps32_for_5s_is_measured_over_5s", {k32(5s)}, 32000.0, 5000ms, 5000ms},
        RateRow{"kbps64_then_kbps32_the_old_rate_has_left_the_window", {k64(10s), k32(12s)}, 32000.0, 9900ms,
                10000ms},
        RateRow{"half_the_window_at_each_rate", {k64(15s), k32(5s)}, 48000.0, 9900ms, 10000ms},
        RateRow{"quiet_for_a_whole_window", {k32(5s), kQuiet(15s)}, 0.0, 9900ms, 10000ms},
        RateRow{"first_second_is_unknown", {k32(900ms)}, std::nullopt, 0ms, 0ms},
        // The input starts a moment after the connect: measured from the first unit, not diluted.
        RateRow{"from_the_first_unit_not_the_connect", {kQuiet(2s), k32(5s)}, 32000.0, 5000ms, 5000ms}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StreamStats, ReconnectStartsTheConnectCountsAfreshAndTimeStopsWhileDisconnected) {
  StreamStats stats;
  uint64_t units = 0;
  uint64_t bytes = 0;

  stats.OnConnected(kStart);
  TimePoint t = Feed(stats, kStart, {k32(5s)}, &units, &bytes);
  const uint64_t firstUnits = units;
  StreamStatsSnapshot s = stats.Read(t);
  EXPECT_EQ(s.reconnections, 0u);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.connectedTime, 5s);
  EXPECT_EQ(s.unitsSinceConnect, firstUnits);

  stats.OnDisconnected(t);
  t += 3s;
  s = stats.Read(t);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.connectedTime, 0s);
  EXPECT_EQ(s.totalConnectedTime, 5s);  // the 3 s away do not count
  EXPECT_EQ(s.bitsPerSecond, std::nullopt);
  EXPECT_EQ(s.unitsSent, firstUnits);
  stats.OnDisconnected(t + 1s);  // a second report of the same loss changes nothing
  EXPECT_EQ(stats.Read(t + 1s).totalConnectedTime, 5s);

  stats.OnConnected(t);
  const TimePoint reconnectedAt = t;
  t = Feed(stats, t, {k64(2s)}, &units, &bytes);
  s = stats.Read(t);
  EXPECT_EQ(s.reconnections, 1u);
  EXPECT_EQ(s.unitsSent, units);
  EXPECT_EQ(s.bytesSent, bytes);
  EXPECT_EQ(s.unitsSinceConnect, units - firstUnits);
  EXPECT_EQ(s.bytesSinceConnect, (units - firstUnits) * 256);
  EXPECT_EQ(s.connectedTime, 2s);
  EXPECT_EQ(s.totalConnectedTime, 7s);
  // Only the new connection's bytes: its 64 kbit/s, not a blend with the 32 before.
  ASSERT_TRUE(s.bitsPerSecond.has_value());
  EXPECT_NEAR(*s.bitsPerSecond, 64000.0, 640.0);
  EXPECT_EQ(s.rateWindow, 2s);

  // A connect without a reported loss in between ends the previous connection there.
  stats.OnConnected(t + 1s);
  s = stats.Read(t + 2s);
  EXPECT_EQ(s.reconnections, 2u);
  EXPECT_EQ(s.connectedTime, 1s);
  EXPECT_EQ(s.totalConnectedTime, (t + 1s - reconnectedAt) + 5s + 1s);

  stats.SetOverruns(4);
  stats.SetListeners(3);
  s = stats.Read(t + 2s);
  EXPECT_EQ(s.overruns, 4u);
  EXPECT_EQ(s.listeners, 3);

  // ENCODE again: a new run, whose first connect is no reconnection.
  stats.Reset();
  s = stats.Read(t + 3s);
  EXPECT_EQ(s.unitsSent, 0u);
  EXPECT_EQ(s.bytesSent, 0u);
  EXPECT_EQ(s.overruns, 0u);
  EXPECT_EQ(s.listeners, std::nullopt);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.totalConnectedTime, 0s);
  stats.OnConnected(t + 3s);
  EXPECT_EQ(stats.Read(t + 4s).reconnections, 0u);
}

TEST(StreamStats, AReaderOnAnotherThreadSeesConsistentFigures) {
  StreamStats stats;
  stats.OnConnected(kStart);
  constexpr size_t kUnitBytes = 300;
  constexpr int kUnits = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    TimePoint t = kStart;
    for (int i = 0; i < kUnits; ++i) {
      stats.AddSent(kUnitBytes, t);
      t += 20ms;
    }
    done = true;
  });
  uint64_t lastUnits = 0;
  int reads = 0;
  bool consistent = true;
  while (!done || reads == 0) {
    const StreamStatsSnapshot s = stats.Read(kStart + 1s);
    // Counts taken together: a snapshot never shows the bytes of one unit without the unit.
    consistent = consistent && s.bytesSent == s.unitsSent * kUnitBytes && s.unitsSent >= lastUnits;
    lastUnits = s.unitsSent;
    ++reads;
  }
  writer.join();
  EXPECT_TRUE(consistent);
  EXPECT_EQ(stats.Read(kStart + 1s).unitsSent, static_cast<uint64_t>(kUnits));
}

struct LineRow {
  const char* name;
  StreamStatsSnapshot snapshot;
  std::string expected;
};

StreamStatsSnapshot Snapshot(uint64_t bytes, uint64_t units, uint64_t bytesSince, uint64_t unitsSince,
                             std::optional<double> bps, milliseconds window, uint64_t reconnections,
                             uint64_t overruns, bool connected, milliseconds connectedTime, milliseconds total,
                             std::optional<int> listeners) {
  StreamStatsSnapshot s;
  s.bytesSent = bytes;
  s.unitsSent = units;
  s.bytesSinceConnect = bytesSince;
  s.unitsSinceConnect = unitsSince;
  s.bitsPerSecond = bps;
  s.rateWindow = window;
  s.reconnections = reconnections;
  s.overruns = overruns;
  s.connected = connected;
  s.connectedTime = connectedTime;
  s.totalConnectedTime = total;
  s.listeners = listeners;
  return s;
}

TEST(FormatStatsLine, OneLineForTheHeadlessFrontEnd) {
  const LineRow rows[] = {
      {"a running stream",
       Snapshot(1234567, 5432, 34567, 152, 32140.0, 9950ms, 0, 0, true, 754s, 3723s, 1),
       "Stats: 1,234,567 bytes / 5,432 units sent (since connect: 34,567 bytes / 152 units), 32.1 kbit/s over "
       "10 s, 0 reconnections, 0 overruns, connected 0:12:34 (total 1:02:03), listeners 1"},
      {"nothing known yet",
       Snapshot(0, 0, 0, 0, std::nullopt, 0ms, 0, 0, false, 0ms, 0ms, std::nullopt),
       "Stats: 0 bytes / 0 units sent (since connect: 0 bytes / 0 units), \xE2\x80\x94 kbit/s, 0 reconnections, "
       "0 overruns, not connected (total 0:00:00), listeners \xE2\x80\x94"},
      {"one of each, a short window, a run of days",
       Snapshot(1, 1, 1, 1, 127950.0, 4400ms, 1, 1, true, 360005999ms, 360005999ms, 0),
       "Stats: 1 byte / 1 unit sent (since connect: 1 byte / 1 unit), 128.0 kbit/s over 4 s, 1 reconnection, "
       "1 overrun, connected 100:00:05 (total 100:00:05), listeners 0"},
      {"disconnected after several connects",
       Snapshot(1000, 999, 12, 3, std::nullopt, 0ms, 12, 1000000, false, 0ms, 61s, std::nullopt),
       "Stats: 1,000 bytes / 999 units sent (since connect: 12 bytes / 3 units), \xE2\x80\x94 kbit/s, "
       "12 reconnections, 1,000,000 overruns, not connected (total 0:01:01), listeners \xE2\x80\x94"},
      {"below one kbit/s, window of 1.5 s",
       Snapshot(100, 100, 100, 100, 949.0, 1500ms, 0, 0, true, 1500ms, 1500ms, 12345),
       "Stats: 100 bytes / 100 units sent (since connect: 100 bytes / 100 units), 0.9 kbit/s over 2 s, "
       "0 reconnections, 0 overruns, connected 0:00:01 (total 0:00:01), listeners 12345"},
  };
  for (const LineRow& row : rows) EXPECT_EQ(FormatStatsLine(row.snapshot), row.expected) << row.name;
}

// The sum of several outputs: amounts add up, the one capture's overruns are counted once, a
// listener count is unknown only when no output knows its own, and the rate only from the
// outputs that have one.
TEST(StreamStats, TheSumOfSeveralOutputs) {
  using std::chrono::milliseconds;
  StreamStatsSnapshot a;
  a.bytesSent = 1000;
  a.unitsSent = 10;
  a.bytesSinceConnect = 600;
  a.unitsSinceConnect = 6;
  a.bitsPerSecond = 128000;
  a.rateWindow = milliseconds(10000);
  a.reconnections = 1;
  a.overruns = 3;
  a.connected = true;
  a.connectedTime = milliseconds(5000);
  a.totalConnectedTime = milliseconds(9000);
  a.listeners = 4;
  StreamStatsSnapshot b;  // disconnected, never counted
  b.bytesSent = 500;
  b.unitsSent = 20;
  b.reconnections = 2;
  b.overruns = 3;
  b.totalConnectedTime = milliseconds(1000);
  StreamStatsSnapshot c = a;
  c.bitsPerSecond = 32000;
  c.rateWindow = milliseconds(4000);
  c.listeners = 0;

  const StreamStatsSnapshot ab = SumOfStats({{0, "main", true, a}, {1, "b", false, b}});
  EXPECT_EQ(ab.bytesSent, 1500u);
  EXPECT_EQ(ab.unitsSent, 30u);
  EXPECT_EQ(ab.bytesSinceConnect, 600u);
  EXPECT_EQ(ab.reconnections, 3u);
  EXPECT_EQ(ab.overruns, 3u);
  EXPECT_TRUE(ab.connected);
  EXPECT_EQ(ab.totalConnectedTime, milliseconds(10000));
  ASSERT_TRUE(ab.bitsPerSecond.has_value());
  EXPECT_DOUBLE_EQ(*ab.bitsPerSecond, 128000);
  EXPECT_EQ(ab.listeners, std::optional<int>(4));

  const StreamStatsSnapshot ac = SumOfStats({{0, "main", true, a}, {1, "c", true, c}});
  EXPECT_DOUBLE_EQ(ac.bitsPerSecond.value_or(0), 160000);
  EXPECT_EQ(ac.rateWindow, milliseconds(10000));
  EXPECT_EQ(ac.listeners, std::optional<int>(4));

  const StreamStatsSnapshot bOnly = SumOfStats({{1, "b", false, b}});
  EXPECT_FALSE(bOnly.connected);
  EXPECT_FALSE(bOnly.bitsPerSecond.has_value());
  EXPECT_FALSE(bOnly.listeners.has_value());
}

}  // namespace
}  // namespace qv
