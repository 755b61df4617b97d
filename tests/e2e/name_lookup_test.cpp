// A name server that never answers must not hold the program: a stop during the look-up ends
// the headless front end at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "process.h"
#include "temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A UDP socket on port 53 of a loopback address of its own (127.77.x.y, a free one picked at
// random), so the silent name server takes no port anybody else uses, another run of this
// test beside it included; it takes queries and never answers them. Invalid when none is free.
UniqueFd SilentNameServer(std::string& address) {
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 50; ++attempt) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return UniqueFd();
    address = "127.77." + std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
  }
  return UniqueFd();
}

bool QueryArrives(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

TEST(NameLookupE2e, InterruptDuringALookUpThatNeverAnswersEndsAtOnce) {
  const char* cli = std::getenv("QV_CLI_PATH");
  ASSERT_NE(cli, nullptr);
  ASSERT_FALSE(test::FindOnPath("unshare").empty());
  std::string silentServer;
  const UniqueFd server = SilentNameServer(silentServer);
  ASSERT_TRUE(server.valid()) << "cannot bind port 53 on any 127.77.x.y";
  test::TempDir dir("qv-lookup");
  ASSERT_TRUE(dir.ok());
  {
    // Long resolver time-outs: unbounded, the look-up would hold the program for minutes.
    std::ofstream resolv(dir / "resolv.conf");
    resolv << "nameserver " << silentServer << "\noptions timeout:30 attempts:3\n";
  }
  // The resolver's configuration is replaced in a mount namespace of the program's own.
  const std::string script = "mount --bind '" + (dir / "resolv.conf").string() + "' /etc/resolv.conf && exec '" +
                             cli + "' --destination icecast --url stream.never-answers.test --port 8000" +
                             " --device alsa:null --settings '" + (dir / "none.conf").string() + "'";
  test::ChildProcess program;
  const auto log = dir / "cli.log";
  ASSERT_TRUE(program.Start({"unshare", "--mount", "--", "sh", "-c", script}, log));
  ASSERT_TRUE(test::WaitForText(log, "Connecting to remote server...", 1, 10000, &program)) << test::ReadTextFile(log);
  ASSERT_TRUE(QueryArrives(server.get(), 5000)) << "no look-up reached the name server";
  std::this_thread::sleep_for(500ms);  // the look-up is under way and will get no answer

  const auto stoppedAt = Clock::now();
  ASSERT_TRUE(program.Signal(SIGINT));
  const std::optional<int> status = program.WaitExit(10000);
  const auto took = Clock::now() - stoppedAt;
  ASSERT_TRUE(status.has_value()) << test::ReadTextFile(log);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_NE(test::ReadTextFile(log).find("Disconnected"), std::string::npos) << test::ReadTextFile(log);
}

}  // namespace
}  // namespace qv
