// The headless front end says why it retries, on a line of its own right below the unchanged
// retry line: a wrong password against a real Icecast2, a port where nothing listens and a
// name that does not resolve (asked of a name server of the test's own on loopback, never of
// the machine's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "icecast_server.h"
#include "loopback_peer.h"
#include "platform/unique_fd.h"
#include "process.h"
#include "temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRetryLine = "Disconnected\nRetrying: HTTP over TCP connection failed.\n";
// The program waits 20 s for a connect that fails before it says so; the first retry then
// comes within this.
constexpr int kFirstRetryWaitMs = 40000;
constexpr int kConnectTimeoutMs = 20000;

// A name server on port 53 of a loopback address of its own (127.78.x.y, a free one picked at
// random) that answers every query "no such name". The program's look-ups are sent here by
// the resolver configuration of its own mount namespace, so none leaves the machine.
class NoSuchNameServer {
 public:
  NoSuchNameServer() {
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 50 && !fd_; ++attempt) {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!fd) return;
      address_ = "127.78." + std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) fd_ = std::move(fd);
    }
    if (fd_) thread_ = std::thread([this] { Serve(); });
  }
  ~NoSuchNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return fd_.valid(); }
  const std::string& address() const { return address_; }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      uint8_t query[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 12) continue;
      // The header and the question, as asked: the name's labels, then its type and class.
      size_t end = 12;
      while (end < static_cast<size_t>(n) && query[end] != 0) end += 1 + query[end];
      end += 1 + 4;
      if (end > static_cast<size_t>(n)) continue;
      std::vector<uint8_t> reply(query, query + end);
      reply[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79));  // a response; opcode and RD as asked
      reply[3] = 0x80 | 0x03;                                      // recursion available; no such name
      for (size_t i = 6; i < 12; ++i) reply[i] = 0;                // no answer, authority or extra records
      ++queries_;
      ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
    }
  }

  UniqueFd fd_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// SIGTERM, then the exit within a few seconds with status 0.
void ExpectStoppedOnTerminate(test::ChildProcess& program, const std::filesystem::path& log) {
  ASSERT_TRUE(program.Signal(SIGTERM));
  const std::optional<int> status = program.WaitExit(5000);
  ASSERT_TRUE(status.has_value()) << test::ReadTextFile(log);
  EXPECT_EQ(*status, 0) << test::ReadTextFile(log);
}

TEST(RetryCauseE2e, TheCauseFollowsTheRetryLine) {
  const char* cli = std::getenv("QV_CLI_PATH");
  ASSERT_NE(cli, nullptr);
  if (const std::string why = test::IcecastServer::Unavailable(); !why.empty()) GTEST_FAIL() << why;
  ASSERT_FALSE(test::FindOnPath("unshare").empty());
  test::TempDir dir("qv-retry-cause");
  ASSERT_TRUE(dir.ok());
  test::IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const test::RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  NoSuchNameServer names;
  ASSERT_TRUE(names.ok()) << "cannot bind port 53 on any 127.78.x.y";
  {
    std::ofstream resolv(dir / "resolv.conf");
    resolv << "nameserver " << names.address() << "\noptions timeout:2 attempts:1\n";
  }

  // Three programs side by side: each one's first retry is all it has to show.
  struct Run {
    const char* what;
    std::vector<std::string> destination;
    std::string cause;
    bool inOwnResolver;
    bool afterConnectTime;
  };
  const Run runs[] = {
      {"wrong password", {"--url", "127.0.0.1", "--port", std::to_string(server.port())},
       "The server refused the password.\n", false, false},
      {"closed port", {"--url", "127.0.0.1", "--port", std::to_string(closed.port())},
       "Nothing answers at 127.0.0.1:" + std::to_string(closed.port()) + ".\n", false, true},
      {"name that does not resolve", {"--url", "radio.invalid", "--port", "8000"},
       "The name radio.invalid does not resolve.\n", true, true},
  };
  constexpr size_t kRuns = std::size(runs);
  test::ChildProcess programs[kRuns];
  std::filesystem::path logs[kRuns];
  const std::string program = cli;
  const auto started = Clock::now();
  for (size_t i = 0; i < kRuns; ++i) {
    const Run& run = runs[i];
    logs[i] = dir / (std::string(run.what) + ".log");
    std::string command = "exec '" + program + "' --settings '" + (dir / "none.conf").string() +
                          "' --device alsa:null --destination icecast --filename live.aac";
    for (const std::string& word : run.destination) command += " '" + word + "'";
    std::vector<std::string> argv = {"sh", "-c", command};
    if (run.inOwnResolver) {
      // The resolver's configuration is replaced in a mount namespace of the program's own.
      argv = {"unshare", "--mount", "--", "sh", "-c",
              "mount --bind '" + (dir / "resolv.conf").string() + "' /etc/resolv.conf && " + command};
    }
    ASSERT_TRUE(programs[i].Start(argv, {{"QUORVALET_PASSWORD", "not-the-password"}}, {}, logs[i], logs[i]))
        << run.what;
  }

  // When each program's first retry showed, all of them watched at once.
  std::optional<Clock::time_point> seenAt[kRuns];
  const auto deadline = started + std::chrono::milliseconds(kFirstRetryWaitMs);
  for (size_t left = kRuns; left > 0 && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    for (size_t i = 0; i < kRuns; ++i) {
      if (!seenAt[i] && test::ReadTextFile(logs[i]).find(kRetryLine + runs[i].cause) != std::string::npos) {
        seenAt[i] = Clock::now();
        --left;
      }
    }
  }
  for (size_t i = 0; i < kRuns; ++i) {
    const Run& run = runs[i];
    SCOPED_TRACE(run.what);
    const std::string log = test::ReadTextFile(logs[i]);
    ASSERT_TRUE(seenAt[i]) << log;
    // Each retry carries the cause once, right below its retry line.
    EXPECT_EQ(test::CountOf(log, kRetryLine + run.cause), test::CountOf(log, kRetryLine)) << log;
    if (run.afterConnectTime) {
      EXPECT_GE(*seenAt[i] - started, std::chrono::milliseconds(kConnectTimeoutMs)) << "the connect wait was cut short";
    }
    std::printf("[ measured ] %s: first retry %.1f s after the start\n", run.what,
                std::chrono::duration<double>(*seenAt[i] - started).count());
  }
  EXPECT_GT(names.queries(), 0) << "the look-up never reached the test's name server";
  for (size_t i = 0; i < kRuns; ++i) ExpectStoppedOnTerminate(programs[i], logs[i]);
}

}  // namespace
}  // namespace qv
