// The headless front end when the server says no, goes away, stalls or cannot be reached:
// it retries about once a second after a refusal, reconnects after the server comes back
// without leaking threads or descriptors, gives up a stalled stream after the send time-out,
// and ends promptly on SIGTERM in every state.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "icecast_server.h"
#include "loopback_peer.h"
#include "peer_thread.h"
#include "platform/unique_fd.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnectWaitMs = 15000;
constexpr int kExitAfterSignalMs = 1500;
constexpr int kPreset = 22;  // aacPlus stereo 32 kbps 44.1 kHz
// The session's own bounds, as the tests expect to see them.
constexpr auto kRetryPause = 1000ms;
constexpr auto kConnectTimeout = 20000ms;
constexpr auto kSendTimeout = 15000ms;
// How long the sound input stays away.
constexpr auto kInputAway = 3000ms;
// Threads and descriptors count as settled once they held still this long; they get at most
// kSettleBound to get there, and to come back to their count before a restart.
constexpr auto kQuiet = 500ms;
constexpr auto kSettleBound = 15000ms;

long long MsSince(Clock::time_point t) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A process's threads and open descriptors.
struct ProcCounts {
  int threads = -1;
  int descriptors = -1;
  bool operator==(const ProcCounts&) const = default;
};

ProcCounts CountsOf(pid_t pid) { return {CountProcEntries(pid, "task"), CountProcEntries(pid, "fd")}; }

// The counts once they have held still for kQuiet: the short-lived thread or socket of a
// connect or a title update is gone by then. The last counts when they never do.
ProcCounts SettledCounts(pid_t pid) {
  const auto deadline = Clock::now() + kSettleBound;
  ProcCounts last = CountsOf(pid);
  auto stillSince = Clock::now();
  while (Clock::now() - stillSince < kQuiet && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const ProcCounts now = CountsOf(pid);
    if (now != last) stillSince = Clock::now();
    last = now;
  }
  return last;
}

// Waits, bounded, until the counts are `expected` again: what a restart let go of may take a
// moment to end. The counts then, or the last ones seen.
ProcCounts CountsBackTo(pid_t pid, const ProcCounts& expected) {
  const auto deadline = Clock::now() + kSettleBound;
  ProcCounts now = CountsOf(pid);
  while (now != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    now = CountsOf(pid);
  }
  return now;
}

// An Icecast2 look-alike that accepts every SOURCE request and then never reads again; its
// connections have a small receive buffer, so the client's send buffer fills up. Title
// updates (their own short connections) are answered and closed.
class StalledPeer {
 public:
  static constexpr int kReceiveBufferBytes = 4096;

  int port() const { return thread_.port(); }
  // When each source connection was accepted (its SOURCE request answered).
  std::vector<Clock::time_point> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void Serve(UniqueFd fd) {
    const std::string request = thread_.ReadHead(fd.get(), 5s);
    if (request.find("\r\n\r\n") == std::string::npos) return;
    static constexpr char kOk[] = "HTTP/1.0 200 OK\r\n\r\n";
    if (::send(fd.get(), kOk, sizeof kOk - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kOk - 1)) return;
    if (!request.starts_with("SOURCE ")) return;
    std::lock_guard lock(mutex_);
    accepted_.push_back(Clock::now());
    held_.push_back(std::move(fd));  // open, never read
  }

  mutable std::mutex mutex_;
  std::vector<Clock::time_point> accepted_;
  std::vector<UniqueFd> held_;
  // Accepted sockets inherit the small receive buffer.
  PeerThread thread_{{.receiveBufferBytes = kReceiveBufferBytes, .backlog = 4, .acceptSliceMs = 100},
                     [this](UniqueFd fd) { Serve(std::move(fd)); }};
};

// The unsent and unacknowledged bytes (tx_queue) of the established loopback connection to
// remotePort, from /proc/net/tcp; nullopt when there is none. The first one found counts.
std::optional<long> SendQueueTo(int remotePort) {
  std::istringstream table(ReadTextFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const size_t colon = remote.find(':');
    if (colon == std::string::npos || state != "01") continue;
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) != remotePort) continue;
    return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

// The largest send queue seen so far on the connection to a port, and when it last grew.
struct SendQueueWatch {
  SendQueueWatch(int port, Clock::time_point from) : remotePort(port), lastGrowth(from) {}
  void Poll() {
    if (const auto queued = SendQueueTo(remotePort); queued && *queued > most) {
      most = *queued;
      lastGrowth = Clock::now();
    }
  }
  int remotePort;
  long most = 0;
  Clock::time_point lastGrowth;
};

class HttpResilienceE2e : public IcecastE2eTest {
 protected:
  void SetUp() override {
    IcecastE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseTone(44100, 2);
  }

  std::unique_ptr<ChildProcess> StartStream(const std::string& tag, const std::string& destination, int port,
                                            const std::string& password, const std::string& name = "E2E",
                                            const std::string& title = "E2E title") {
    return StartCli(tag,
                    {"--preset", std::to_string(kPreset), "--destination", destination, "--url", "127.0.0.1",
                     "--port", std::to_string(port), "--filename", "live.aac", "--name", name, "--title", title},
                    password);
  }

  // The line the front end prints once it streams to the server's /live.aac.
  static std::string ConnectedLine(const IcecastServer& server) {
    return "Connected: 127.0.0.1:" + std::to_string(server.port()) + "/live.aac";
  }

  // Starts the front end on the server's mount and waits for its "Connected" line; null (with
  // the failure recorded) when it does not get there.
  std::unique_ptr<ChildProcess> StartConnected(const IcecastServer& server) {
    auto cli = StartStream("cli", "icecast", server.port(), server.sourcePassword());
    if (!cli || !WaitForText(Log("cli"), ConnectedLine(server), 1, kConnectWaitMs, cli.get())) {
      ADD_FAILURE() << "not connected\n" << LogText("cli");
      return nullptr;
    }
    return cli;
  }

  // SIGTERM, then the exit within kExitAfterSignalMs with status 0. Returns the time it took.
  long long TerminateAndExpectPromptExit(ChildProcess& cli, const std::string& tag) {
    EXPECT_TRUE(cli.Signal(SIGTERM));
    const auto t0 = Clock::now();
    const auto exit = cli.WaitExit(kExitAfterSignalMs);
    const long long ms = MsSince(t0);
    EXPECT_TRUE(exit.has_value()) << tag << " still running " << kExitAfterSignalMs << " ms after SIGTERM\n"
                                  << LogText(tag);
    if (exit) {
      EXPECT_EQ(*exit, 0) << LogText(tag);
    }
    return ms;
  }
};

// ---------------------------------------------------------------------------------------
// A refused login: a new attempt about once a second, each one announced, until SIGTERM.

struct RefusalRow {
  const char* name;
  const char* destination;
  const char* mount;  // where the stream would have shown up
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class RefusedLoginE2e : public HttpResilienceE2e, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusedLoginE2e, RetriesAboutOnceASecondUntilTerminated) {
  const RefusalRow& row = GetParam();
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  auto cli = StartStream("cli", row.destination, server.port(), "not-the-password");
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitForText(Log("cli"), kConnectingText, 1, kConnectWaitMs, cli.get())) << LogText("cli");

  // Note when each retry notice appears over six seconds.
  constexpr auto kWindow = 6000ms;
  const auto windowStart = Clock::now();
  const int retriesBefore = CountOf(LogText("cli"), kRetryText);
  std::vector<long long> noticeMs;
  for (int seen = retriesBefore; Clock::now() - windowStart < kWindow; std::this_thread::sleep_for(20ms)) {
    const int now = CountOf(LogText("cli"), kRetryText);
    for (; seen < now; ++seen) noticeMs.push_back(MsSince(windowStart));
  }
  ASSERT_TRUE(cli->running() && !cli->WaitExit(0)) << LogText("cli");
  const std::string log = LogText("cli");
  const int retries = static_cast<int>(noticeMs.size());
  std::printf("[ measured ] %s: %d retry notices in %lld ms, at ms", row.name, retries,
              static_cast<long long>(kWindow.count()));
  for (long long ms : noticeMs) std::printf(" %lld", ms);
  std::printf("\n");
  EXPECT_GE(retries, 3) << log;
  EXPECT_LE(retries, 7) << log;
  for (size_t i = 1; i < noticeMs.size(); ++i) {
    const long long gap = noticeMs[i] - noticeMs[i - 1];
    EXPECT_GE(gap, kRetryPause.count() * 8 / 10) << "notice " << i;
    EXPECT_LE(gap, kRetryPause.count() * 25 / 10) << "notice " << i;
  }
  // One notice per attempt (the attempt under way when counting stopped may lack its own),
  // each after a "Disconnected", and never a connection.
  const int attempts = CountOf(log, kConnectingText);
  const int notices = CountOf(log, kRetryText);
  EXPECT_TRUE(attempts == notices || attempts == notices + 1) << attempts << " attempts, " << notices << " notices";
  EXPECT_EQ(CountOf(log, std::string("Disconnected\n") + kRetryText), notices);
  EXPECT_EQ(CountOf(log, "Connected:"), 0) << log;
  const auto status = server.FetchStatusJson();
  ASSERT_TRUE(status);
  EXPECT_FALSE(IcecastServer::SourceField(*status, row.mount, "listenurl")) << *status;

  const long long exitMs = TerminateAndExpectPromptExit(*cli, "cli");
  std::printf("[ measured ] %s: exit %lld ms after SIGTERM\n", row.name, exitMs);
}

INSTANTIATE_TEST_SUITE_P(WrongPassword, RefusedLoginE2e,
                         ::testing::Values(RefusalRow{"Icecast401", "icecast", "/live.aac"},
                                           RefusalRow{"ShoutcastSilentClose", "shoutcast", "/stream"}),
                         [](const ::testing::TestParamInfo<RefusalRow>& row) { return std::string(row.param.name); });

// A mount in use: the second source keeps trying and takes over once the first one leaves.
TEST_F(HttpResilienceE2e, SecondSourceOnABusyMountConnectsWhenTheFirstLeaves) {
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  auto first = StartStream("first", "icecast", server.port(), server.sourcePassword(), "First");
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitForText(Log("first"), "Connected:", 1, kConnectWaitMs, first.get())) << LogText("first");
  ASSERT_EQ(server.WaitForSourceField("/live.aac", "server_name", "First", 5000).value_or("<absent>"), "First");

  auto second = StartStream("second", "icecast", server.port(), server.sourcePassword(), "Second");
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitForText(Log("second"), kRetryText, 3, kConnectWaitMs, second.get())) << LogText("second");
  EXPECT_EQ(CountOf(LogText("second"), "Connected:"), 0) << LogText("second");
  EXPECT_EQ(server.WaitForSourceField("/live.aac", "server_name", "First", 1000).value_or("<absent>"), "First");

  const long long firstExitMs = TerminateAndExpectPromptExit(*first, "first");
  const auto firstGone = Clock::now();
  ASSERT_TRUE(WaitForText(Log("second"), ConnectedLine(server), 1, 5000, second.get())) << LogText("second");
  const long long takeOverMs = MsSince(firstGone);
  EXPECT_EQ(server.WaitForSourceField("/live.aac", "server_name", "Second", 5000).value_or("<absent>"), "Second");
  // The first capture block of a new stream can take up to 2 s to arrive.
  EXPECT_GT(FirstAdtsHeader(server.Listen("/live.aac", 1 << 20, 4000)).frames, 20u);
  std::printf("[ measured ] busy mount: %d retries of the second while the first streamed; first exited %lld ms "
              "after SIGTERM; second connected %lld ms after that\n",
              CountOf(LogText("second"), kRetryText), firstExitMs, takeOverMs);
  TerminateAndExpectPromptExit(*second, "second");
}

// ---------------------------------------------------------------------------------------
// The sound input goes away in the middle of a stream (the sound server crashes or is
// restarted, a USB input is unplugged) and comes back.

TEST_F(HttpResilienceE2e, ALostSoundInputIsReportedAndTheStreamResumesWhenItIsBack) {
  const std::string lost = "Retrying: sound input lost.";
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::string connected = ConnectedLine(server);
  auto cli = StartConnected(server);
  ASSERT_TRUE(cli);
  EXPECT_GT(FirstAdtsHeader(server.Listen("/live.aac", 1 << 20, 4000)).frames, 20u);

  sound_.KillServer();
  const auto killed = Clock::now();
  ASSERT_TRUE(WaitForText(Log("cli"), lost, 1, 5000, cli.get())) << LogText("cli");
  const long long noticeMs = MsSince(killed);
  EXPECT_LT(noticeMs, 2000) << LogText("cli");
  // While the input stays away: one attempt a second, never a fatal error.
  std::this_thread::sleep_for(kInputAway);
  const long long awayMs = MsSince(killed);
  const int retries = CountOf(LogText("cli"), lost);
  EXPECT_GE(retries, 2) << LogText("cli");
  EXPECT_LE(retries, awayMs / 1000 + 1) << LogText("cli");
  EXPECT_EQ(CountOf(LogText("cli"), "Unable to open sound device"), 0) << LogText("cli");

  ASSERT_TRUE(sound_.Resume()) << sound_.Error();
  const auto back = Clock::now();
  ASSERT_TRUE(WaitForText(Log("cli"), connected, 2, kConnectWaitMs, cli.get())) << LogText("cli");
  const long long resumedMs = MsSince(back);
  // A new listener hears the stream again.
  EXPECT_GT(FirstAdtsHeader(server.Listen("/live.aac", 1 << 20, 4000)).frames, 20u);
  std::printf("[ measured ] sound input lost: noticed after %lld ms, %d retry lines in %lld ms, streaming again "
              "%lld ms after the input came back\n",
              noticeMs, retries, awayMs, resumedMs);
  TerminateAndExpectPromptExit(*cli, "cli");
}

// ---------------------------------------------------------------------------------------
// The server goes away in the middle of a stream and comes back on the same port.

TEST_F(HttpResilienceE2e, ReconnectsAfterTheServerRestartsWithoutLeakingThreadsOrDescriptors) {
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::string connected = ConnectedLine(server);
  auto cli = StartConnected(server);
  ASSERT_TRUE(cli);
  // Counted once the stream is all there: the title on the server, a listener served.
  EXPECT_EQ(server.WaitForSourceField("/live.aac", "title", "E2E title", 5000).value_or("<absent>"), "E2E title");
  EXPECT_GT(FirstAdtsHeader(server.Listen("/live.aac", 1 << 20, 2000)).frames, 20u);
  const ProcCounts before = SettledCounts(cli->pid());

  server.Stop();
  const auto killed = Clock::now();
  ASSERT_TRUE(WaitForText(Log("cli"), kRetryText, 1, 5000, cli.get())) << LogText("cli");
  const long long noticeMs = MsSince(killed);
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const long long restartedMs = MsSince(killed);
  // An attempt that met the closed port waits out its connect time-out before the next one.
  ASSERT_TRUE(WaitForText(Log("cli"), connected, 2,
                          static_cast<int>((kConnectTimeout + kRetryPause).count()) + kConnectWaitMs, cli.get()))
      << LogText("cli");
  const long long reconnectedMs = MsSince(killed);
  // The new server knows the stream only from the new connection: its headers and the title.
  EXPECT_EQ(server.WaitForSourceField("/live.aac", "server_name", "E2E", 5000).value_or("<absent>"), "E2E");
  EXPECT_EQ(server.WaitForSourceField("/live.aac", "title", "E2E title", 5000).value_or("<absent>"), "E2E title");
  const std::vector<unsigned char> heard = server.Listen("/live.aac", 1 << 20, 2000);
  const AdtsHeader adts = FirstAdtsHeader(heard);
  EXPECT_GT(adts.frames, 20u) << heard.size() << " bytes heard after the reconnect";
  const auto countedFrom = Clock::now();
  const ProcCounts after = CountsBackTo(cli->pid(), before);
  std::printf("[ measured ] server restart: retry notice %lld ms after the kill, server back at %lld ms, "
              "reconnected at %lld ms (%d retry notices); %zu ADTS frames heard after; threads %d -> %d, "
              "descriptors %d -> %d (the second counts %lld ms after a 2-s listen)\n",
              noticeMs, restartedMs, reconnectedMs, CountOf(LogText("cli"), kRetryText), adts.frames, before.threads,
              after.threads, before.descriptors, after.descriptors, MsSince(countedFrom));
  EXPECT_GT(before.threads, 0);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.descriptors, before.descriptors);
  TerminateAndExpectPromptExit(*cli, "cli");
}

// ---------------------------------------------------------------------------------------
// A server that stops reading: the send times out and the session starts over.

TEST_F(HttpResilienceE2e, StalledServerMakesTheSendTimeOutAndTheSessionReconnect) {
  StalledPeer peer;
  ASSERT_NE(peer.port(), 0);
  auto cli = StartStream("cli", "icecast", peer.port(), "any");
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected:", 1, kConnectWaitMs, cli.get())) << LogText("cli");
  const auto connectedAt = Clock::now();
  // The send buffer holds 16 s of the stream (the kernel allots twice what is asked for), the
  // peer's receive buffer a little more. The client's send queue grows until both are full;
  // the unit that finds no more room then waits out the send time-out, and the connection
  // counts as lost.
  constexpr auto kStallBound = 90s;
  SendQueueWatch first(peer.port(), connectedAt);
  while (CountOf(LogText("cli"), kRetryText) == 0) {
    ASSERT_LT(Clock::now() - connectedAt, kStallBound) << LogText("cli");
    ASSERT_FALSE(cli->WaitExit(0)) << LogText("cli");
    first.Poll();
    std::this_thread::sleep_for(50ms);
  }
  const long sendQueueMax = first.most;
  const long long noticeMs = MsSince(connectedAt);
  const long long stalledMs = MsSince(first.lastGrowth);
  EXPECT_GE(stalledMs, kSendTimeout.count() - 500);
  EXPECT_LE(stalledMs, kSendTimeout.count() + 2000);
  const auto deadline = Clock::now() + 5s;
  while (peer.accepted().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto accepted = peer.accepted();
  ASSERT_EQ(accepted.size(), 2u) << LogText("cli");
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected:", 2, kConnectWaitMs, cli.get())) << LogText("cli");
  std::printf("[ measured ] stalled peer: send queue grew to %ld bytes; retry notice %lld ms after the connect and "
              "%lld ms after the send queue last grew; second connection %lld ms after the first\n",
              sendQueueMax, noticeMs, stalledMs,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(accepted[1] - accepted[0]).count()));
  // Stalled again: once the second connection's send queue has filled as the first one did and
  // stopped growing for a second, a send waits for room that never comes, and SIGTERM must cut
  // it short. (A queue that stops while small is the restarted capture's first block on its way.)
  const auto secondConnectedAt = Clock::now();
  SendQueueWatch second(peer.port(), secondConnectedAt);
  while (second.most < sendQueueMax / 2 || Clock::now() - second.lastGrowth < 1s) {
    ASSERT_LT(Clock::now() - secondConnectedAt, kStallBound) << LogText("cli");
    second.Poll();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(CountOf(LogText("cli"), kRetryText), 1) << "the second send timed out before the SIGTERM";
  const long long exitMs = TerminateAndExpectPromptExit(*cli, "cli");
  std::printf("[ measured ] stalled peer: second send queue full at %ld bytes; exit %lld ms after SIGTERM, sent %lld ms "
              "after the queue last grew\n",
              second.most, exitMs, MsSince(second.lastGrowth) - exitMs);
}

// ---------------------------------------------------------------------------------------
// STOP during the connect wait.

TEST_F(HttpResilienceE2e, TerminateDuringAHangingConnectEndsWithinASecond) {
  // A listener with a backlog of 0 that never accepts: once its queue holds one connection,
  // the kernel drops further SYNs, so a connect neither completes nor fails for minutes.
  LoopbackListener listener(0, 0, /*backlog=*/0);
  const int port = listener.port();
  ASSERT_NE(port, 0);
  std::vector<UniqueFd> queued;
  UniqueFd probe;
  for (int i = 0; i < 8 && ConnectLoopback(probe, port, 300); ++i) queued.push_back(std::move(probe));
  ASSERT_FALSE(queued.empty());
  ASSERT_FALSE(ConnectLoopback(probe, port, 1500)) << "a connect to the full queue completed: it does not hang";
  probe = UniqueFd();

  auto cli = StartStream("cli", "icecast", port, "any");
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitForText(Log("cli"), kConnectingText, 1, kConnectWaitMs, cli.get())) << LogText("cli");
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(cli->running() && !cli->WaitExit(0)) << LogText("cli");
  const long long exitMs = TerminateAndExpectPromptExit(*cli, "cli");
  std::printf("[ measured ] hanging connect: %zu queued connections fill the backlog; exit %lld ms after SIGTERM "
              "sent 2 s into the connect wait\n",
              queued.size(), exitMs);
  const std::string log = LogText("cli");
  EXPECT_EQ(CountOf(log, "Connected:"), 0) << log;
  EXPECT_EQ(CountOf(log, kRetryText), 0) << log;
}

}  // namespace
}  // namespace qv::test
