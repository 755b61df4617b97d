// The control port end to end: the headless front end streams the test tone to a real Icecast2
// server with --control on a loopback port, and the port is asked as Prometheus, a status page
// and playout software would ask it: the metrics pass promtool and their counters move, the
// JSON status agrees with --stats, a pushed title reaches the Icecast2 server's status page,
// and what a hostile or broken client does (no token, a wrong one, an oversize body, a client
// that never finishes its request, a hundred connections at once) changes nothing and never
// holds up the stream.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "e2e_fixture.h"
#include "loopback_peer.h"
#include "mount_listener.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPreset = 22;  // aacPlus stereo 32 kbps 44.1 kHz
constexpr int kConnectWaitMs = 15000;
constexpr int kCliExitMs = 12000;
constexpr const char* kMount = "/live.aac";

// The value of one sample of the metrics text, e.g. quorvalet_bytes_sent_total{output="main"}.
std::optional<double> Sample(const std::string& metrics, const std::string& series) {
  const size_t at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(metrics.c_str() + at + 1 + series.size() + 1, nullptr);
}

class ControlPortE2e : public IcecastE2eTest {
 protected:
  void SetUp() override {
    IcecastE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseTone(44100, 2);
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
  }

  std::unique_ptr<ChildProcess> StartStream(IcecastServer& server, std::vector<std::string> extra,
                                           const std::string& controlAddress = "127.0.0.1") {
    std::vector<std::string> args = {"--preset", std::to_string(kPreset), "--destination", "icecast", "--url",
                                     "127.0.0.1", "--port", std::to_string(server.port()), "--filename", "live.aac",
                                     "--control", controlAddress + ":" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartCli("cli", args, server.sourcePassword());
  }

  void StopCli(ChildProcess& cli) {
    ASSERT_TRUE(cli.Signal(SIGTERM));
    const auto exit = cli.WaitExit(kCliExitMs);
    ASSERT_TRUE(exit.has_value()) << LogText("cli");
    EXPECT_EQ(*exit, 0) << LogText("cli");
  }

  std::string Request(const std::string& method, const std::string& path, const std::string& headers = "",
                      const std::string& body = "") const {
    return BuildRequest(method, path, port_, headers, body);
  }

  // promtool's verdict on a metrics text: "" when it finds no problem.
  std::string Promtool(const std::string& metrics) {
    const std::string promtool = FindOnPath("promtool");
    if (promtool.empty()) return "promtool is not installed (scripts/install-deps.sh installs it)";
    const fs::path file = work_ / "metrics.txt";
    std::ofstream(file) << metrics;
    const fs::path out = work_ / "promtool.out";
    const int rc = std::system(("timeout 60 " + promtool + " check metrics < '" + file.string() + "' > '" +
                                out.string() + "' 2>&1")
                                   .c_str());
    const std::string said = ReadTextFile(out);
    return rc == 0 && said.empty() ? std::string() : "promtool (status " + std::to_string(rc) + "): " + said;
  }

  int port_ = 0;
};

TEST_F(ControlPortE2e, MetricsMoveTheStatusAgreesWithStatsAndAPushedTitleReachesTheServer) {
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  auto cli = StartStream(server, {"--metadata", "push", "--stats"});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected: ", 1, kConnectWaitMs, cli.get())) << LogText("cli");
  ASSERT_TRUE(WaitForText(Log("cli"), "Control: http://127.0.0.1:" + std::to_string(port_) + "/", 1, 1000, cli.get()))
      << LogText("cli");

  // Past the start (the capture's first block may take 2 s): the first figures line.
  ASSERT_TRUE(WaitForText(Log("cli"), "Stats: ", 1, 15000, cli.get())) << LogText("cli");
  const HttpReply first = GetFromControlPort(port_, "/metrics");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Promtool(first.body), "");
  std::this_thread::sleep_for(3s);
  const HttpReply second = GetFromControlPort(port_, "/metrics");
  ASSERT_EQ(second.status, 200);
  const auto bytes1 = Sample(first.body, "quorvalet_bytes_sent_total{output=\"main\"}");
  const auto bytes2 = Sample(second.body, "quorvalet_bytes_sent_total{output=\"main\"}");
  ASSERT_TRUE(bytes1 && bytes2) << second.body;
  // 32 kbit/s for 3 s: about 12 kB.
  EXPECT_GT(*bytes2 - *bytes1, 6000.0) << "the counter moves with the stream";
  EXPECT_EQ(Sample(second.body, "quorvalet_connected{output=\"main\"}"), 1.0);
  EXPECT_EQ(Sample(second.body, "quorvalet_streaming"), 1.0);

  // The JSON status and the --stats line say the same of the stream.
  const HttpReply status = GetFromControlPort(port_, "/status.json");
  ASSERT_EQ(status.status, 200);
  const nlohmann::json json = nlohmann::json::parse(status.body, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << status.body;
  ASSERT_EQ(json["outputs"].size(), 1u) << status.body;
  const nlohmann::json& main = json["outputs"][0];
  EXPECT_EQ(main["name"], "main");
  EXPECT_EQ(main["connected"], true);
  EXPECT_EQ(main["reconnections"], 0);
  ASSERT_TRUE(main["bitsPerSecond"].is_number()) << status.body;
  EXPECT_NEAR(main["bitsPerSecond"].get<double>(), 32000.0, 32000.0 * 0.1);
  EXPECT_GE(main["bytesSent"].get<double>(), *bytes2);
  ASSERT_TRUE(json["status"].is_array() && !json["status"].empty()) << status.body;
  EXPECT_EQ(json["status"][0], "Connected") << status.body;
  const std::string log = LogText("cli");
  EXPECT_NE(log.find("0 reconnections"), std::string::npos) << log;

  // Playout software pushes a title; the server's status page shows it.
  const std::string title = "Ana Moura - Desfado";
  const HttpReply pushed = PushTitleToControlPort(port_, "Ana%20Moura%20-%20Desfado");
  EXPECT_EQ(pushed.status, 204) << pushed.body;
  EXPECT_EQ(server.WaitForSourceField(kMount, "title", title, 15000), title);

  // A body over the limit is refused whole: the title stays.
  const HttpReply big = AskControlPort(
      port_, Request("POST", "/title", "Content-Type: text/plain\r\n", std::string(8192, 'x')));
  EXPECT_EQ(big.status, 413);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.WaitForSourceField(kMount, "title", title, 1000), title);

  StopCli(*cli);
  EXPECT_EQ(CountOf(LogText("cli"), "Retrying"), 0) << LogText("cli");
}

TEST_F(ControlPortE2e, ClientsThatMisbehaveNeverHoldUpTheStream) {
  const fs::path tokenFile = work_ / "control.token";
  std::ofstream(tokenFile) << "s3cret-token-for-the-test\n";
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  auto cli = StartStream(server, {"--control-token-file", tokenFile.string()});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected: ", 1, kConnectWaitMs, cli.get())) << LogText("cli");
  MountListener listener;
  ASSERT_TRUE(listener.Start(server.port(), kMount));
  listener.WaitForAudio(2.0, 44100.0 / 2048, 10000);

  // The token: none, a wrong one, one of another length, the right one.
  EXPECT_EQ(GetFromControlPort(port_, "/metrics").status, 401);
  EXPECT_EQ(AskControlPort(port_, Request("GET", "/metrics", "Authorization: Bearer s3cret-token-for-the-tesT\r\n")).status,
            401);
  EXPECT_EQ(AskControlPort(port_, Request("GET", "/metrics", "Authorization: Bearer s3cret\r\n")).status, 401);
  EXPECT_EQ(AskControlPort(port_, Request("GET", "/status.json", "Authorization: Bearer s3cret-token-for-the-test\r\n"))
                .status,
            200);
  // Without --metadata push no title is taken, even with the token.
  EXPECT_EQ(AskControlPort(port_, Request("POST", "/title",
                                          "Authorization: Bearer s3cret-token-for-the-test\r\nContent-Type: "
                                          "text/plain\r\n",
                                          "Not taken"))
                .status,
            409);

  // A client that never finishes its request, and a hundred that connect at once and say
  // nothing: the stream goes on, and once they are gone the port answers again.
  const auto crowdFrom = Clock::now();
  UniqueFd slow;
  ASSERT_TRUE(ConnectLoopback(slow, port_, 2000));
  ASSERT_TRUE(WriteAll(slow.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::vector<UniqueFd> crowd(100);
  size_t connected = 0;
  for (UniqueFd& fd : crowd) connected += ConnectLoopback(fd, port_, 2000) ? 1 : 0;
  std::this_thread::sleep_for(3s);
  crowd.clear();
  // The slow one is dropped by the server's own time-out (10 s for a whole request).
  const ReadOutcome slowEnd = ReadUntilEof(slow.get(), 20000);
  EXPECT_TRUE(slowEnd.eof || slowEnd.reset) << "a request that never ends is dropped";
  const auto crowdTo = Clock::now();
  HttpReply after;
  for (int i = 0; i < 20 && after.status != 200; ++i) {
    after = AskControlPort(port_, Request("GET", "/metrics", "Authorization: Bearer s3cret-token-for-the-test\r\n"), 5000);
    if (after.status != 200) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(after.status, 200);

  const std::vector<Clock::time_point> frames = listener.FrameTimes();
  Clock::duration longest{0};
  Clock::time_point last = crowdFrom;
  for (const auto t : frames) {
    if (t < crowdFrom || t > crowdTo) continue;
    longest = std::max(longest, t - last);
    last = t;
  }
  longest = std::max(longest, crowdTo - last);
  EXPECT_LT(longest, 2s) << "the stream stood still while the port was crowded";
  listener.Stop();
  StopCli(*cli);
  EXPECT_EQ(CountOf(LogText("cli"), "Retrying"), 0) << LogText("cli");
  std::printf("[ measured ] %zu of 100 connections made at once; the listener's longest gap meanwhile %.2f s\n",
              connected, std::chrono::duration<double>(longest).count());
}

TEST_F(ControlPortE2e, BeyondLoopbackWithoutATokenTheRunDoesNotStart) {
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  auto cli = StartStream(server, {}, "0.0.0.0");
  ASSERT_TRUE(cli);
  const auto exit = cli->WaitExit(kCliExitMs);
  ASSERT_TRUE(exit.has_value()) << LogText("cli");
  EXPECT_EQ(*exit, 2) << LogText("cli");
  const std::string log = LogText("cli");
  EXPECT_NE(log.find("only with a token"), std::string::npos) << log;
  EXPECT_EQ(log.find("Connected"), std::string::npos) << "nothing streamed: " << log;
}

}  // namespace
}  // namespace qv::test
