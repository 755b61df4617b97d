// The headless front end's --stats against a real Icecast2: the figures move while it streams,
// the measured bitrate is the preset's, the server's listener count shows the one listener, and
// a server restart counts as a reconnection in the line printed at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "icecast_server.h"

namespace qv::test {
namespace {

constexpr int kPreset = 22;  // aacPlus stereo 32 kbps 44.1 kHz
constexpr double kPresetKbps = 32.0;
constexpr int kConnectWaitMs = 15000;
// The listener count is read at the start and every 30 s, the line printed every 10 s.
constexpr int kListenerLineWaitMs = 50000;
// A server that went away: the attempt that met the closed port waits out its 20-s connect
// time-out, then the retry pause, then the connect itself.
constexpr int kReconnectWaitMs = 20000 + 1000 + kConnectWaitMs;
constexpr int kExitWaitMs = 12000;

struct StatsLine {
  uint64_t bytes = 0;
  std::optional<double> kbps;
  int reconnections = -1;
  std::string listeners;
};

uint64_t Digits(const std::string& grouped) {
  std::string plain;
  for (char c : grouped) {
    if (c != ',') plain += c;
  }
  return std::strtoull(plain.c_str(), nullptr, 10);
}

// The last "Stats:" line of the log, read back into its figures.
std::optional<StatsLine> LastStatsLine(const std::string& log) {
  static const std::regex line(
      R"(Stats: ([0-9,]+) bytes? / [0-9,]+ units? sent .*?, (?:([0-9.]+) kbit/s over [0-9]+ s|\S+ kbit/s), )"
      R"(([0-9,]+) reconnections?, .*, listeners (\S+))");
  std::optional<StatsLine> last;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    StatsLine s;
    s.bytes = Digits(m[1]);
    if (m[2].matched) s.kbps = std::strtod(m[2].str().c_str(), nullptr);
    s.reconnections = static_cast<int>(Digits(m[3]));
    s.listeners = m[4];
    last = s;
  }
  return last;
}

class StreamStatsE2e : public IcecastE2eTest {
 protected:
  void SetUp() override {
    IcecastE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseTone(44100, 2);
  }
};

TEST_F(StreamStatsE2e, FiguresMoveListenerIsCountedAndAServerRestartIsAReconnection) {
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::string connected = "Connected: 127.0.0.1:" + std::to_string(server.port()) + "/live.aac";
  auto cli = StartCli("cli",
                      {"--preset", std::to_string(kPreset), "--destination", "icecast", "--url", "127.0.0.1", "--port",
                       std::to_string(server.port()), "--filename", "live.aac", "--stats"},
                      server.sourcePassword());
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitForText(Log("cli"), connected, 1, kConnectWaitMs, cli.get())) << LogText("cli");

  // One listener for the length of the wait; the server's restart below ends it early.
  std::thread listener([&server] { server.Listen("/live.aac", 1 << 24, kListenerLineWaitMs); });
  const bool counted = WaitForText(Log("cli"), "listeners 1", 1, kListenerLineWaitMs, cli.get());
  const std::string log = LogText("cli");
  EXPECT_TRUE(counted) << log;
  const std::optional<StatsLine> during = LastStatsLine(log);
  ASSERT_TRUE(during) << log;
  EXPECT_EQ(during->listeners, "1") << log;
  EXPECT_EQ(during->reconnections, 0) << log;
  ASSERT_TRUE(during->kbps) << log;
  EXPECT_NEAR(*during->kbps, kPresetKbps, kPresetKbps * 0.05) << log;
  EXPECT_GT(during->bytes, 0u) << log;

  server.Stop();
  listener.join();
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  ASSERT_TRUE(WaitForText(Log("cli"), connected, 2, kReconnectWaitMs, cli.get())) << LogText("cli");

  ASSERT_TRUE(cli->Signal(SIGTERM));
  const auto exit = cli->WaitExit(kExitWaitMs);
  ASSERT_TRUE(exit.has_value()) << LogText("cli");
  EXPECT_EQ(*exit, 0) << LogText("cli");
  const std::optional<StatsLine> atEnd = LastStatsLine(LogText("cli"));
  ASSERT_TRUE(atEnd) << LogText("cli");
  EXPECT_EQ(atEnd->reconnections, 1) << LogText("cli");
  EXPECT_GT(atEnd->bytes, during->bytes) << LogText("cli");
  const auto lastStatsText = [](const std::string& text) {
    const size_t at = text.rfind("Stats: ");
    return text.substr(at, text.find('\n', at) - at);
  };
  std::printf("[ measured ] while streaming: %s\n[ measured ] at the end: %s\n", lastStatsText(log).c_str(),
              lastStatsText(LogText("cli")).c_str());
  std::printf("[ measured ] stats: %.1f kbit/s over 10 s (preset %.0f), listeners %s, %llu bytes before the "
              "restart, %llu at the end, %d reconnection(s)\n",
              *during->kbps, kPresetKbps, during->listeners.c_str(), static_cast<unsigned long long>(during->bytes),
              static_cast<unsigned long long>(atEnd->bytes), atEnd->reconnections);
}

}  // namespace
}  // namespace qv::test
