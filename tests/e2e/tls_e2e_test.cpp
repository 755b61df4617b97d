// The headless front end streaming to a real Icecast2 server over TLS (a second listen socket
// of the server speaks TLS with a certificate the test makes): the stream decodes at a
// listener on the server's plain socket and the title update (TLS as well) shows in the
// status page, with the test's authority given by --tls-ca or an unchecked self-signed
// certificate with --tls-insecure and its warning. A certificate that fails the check (a name
// it does not carry, an authority the system does not know) is a retry line that says so,
// again and again, and a relay in front of the server sees nothing but TLS handshakes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "icecast_server.h"
#include "loopback_peer.h"
#include "platform/deadline.h"
#include "platform/unique_fd.h"
#include "test_certificates.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnectWaitMs = 15000;
constexpr int kStatusWaitMs = 5000;
constexpr int kListenMs = 5000;
constexpr int kStreamSeconds = 10;
constexpr int kExitAfterSignalMs = 1500;
constexpr int kPreset = 22;  // aacPlus stereo 32 kbps 44.1 kHz
constexpr const char* kNotTrustedText = "Retrying: TLS certificate not trusted.";
constexpr const char* kWarningText = "Warning: the server's certificate is not checked (--tls-insecure).";

// A loopback relay in front of the server's TLS socket that notes the first bytes of every
// connection a client opens through it: a TLS client begins with a handshake record (0x16), a
// clear-text one with its request line. Everything else passes both ways untouched.
class RecordingRelay {
 public:
  static constexpr int kStepMs = 50;

  explicit RecordingRelay(int targetPort) : targetPort_(targetPort) {
    if (listener_.ok()) acceptor_ = std::thread([this] { Accept(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& pump : pumps_) pump.join();
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  bool ok() const { return listener_.ok(); }
  int port() const { return listener_.port(); }
  std::vector<std::string> firstBytes() const {
    std::lock_guard lock(mutex_);
    return firstBytes_;
  }

 private:
  void Accept() {
    while (!stop_) {
      UniqueFd client = listener_.Accept(kStepMs, /*nonBlocking=*/true);
      if (!client) continue;
      size_t index;
      {
        std::lock_guard lock(mutex_);
        index = firstBytes_.size();
        firstBytes_.emplace_back();
      }
      pumps_.emplace_back([this, index, owned = std::move(client)]() mutable { Pump(index, std::move(owned)); });
    }
  }

  // Moves what one side sends to the other until either side ends or the relay stops.
  void Pump(size_t index, UniqueFd client) {
    UniqueFd server;
    if (!ConnectLoopback(server, targetPort_, 2000)) return;
    bool first = true;
    char buffer[16384];
    while (!stop_) {
      pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (::poll(p, 2, kStepMs) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (p[side].revents == 0) continue;
        const int from = side == 0 ? client.get() : server.get();
        const int to = side == 0 ? server.get() : client.get();
        const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        if (side == 0 && first) {
          first = false;
          std::lock_guard lock(mutex_);
          firstBytes_[index].assign(buffer, static_cast<size_t>(std::min<ssize_t>(n, 5)));
        }
        if (!SendBounded(to, buffer, static_cast<size_t>(n))) return;
      }
    }
  }

  static bool SendBounded(int fd, const char* data, size_t size) {
    const auto deadline = Clock::now() + 2s;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, MsLeft(deadline)) != 1) return false;
    }
    return true;
  }

  const int targetPort_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> firstBytes_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

class TlsE2e : public IcecastE2eTest {
 protected:
  void SetUp() override {
    IcecastE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseTone(44100, 2);
    authority_ = MakeTestAuthority("Quorvalet Test Authority");
    ASSERT_TRUE(authority_);
    localhost_ = MakeServerCertificate({"localhost"}, &*authority_);
    selfSigned_ = MakeServerCertificate({"localhost"}, nullptr);
    ASSERT_TRUE(localhost_ && selfSigned_);
    caFile_ = (work_ / "test-ca.pem").string();
    ASSERT_TRUE(WritePemFile(caFile_, authority_->certificate));
  }

  // A server with a plain socket and a TLS one that presents this certificate.
  static bool StartTlsServer(IcecastServer& server, const PemCertificate& certificate) {
    return server.UseTls(certificate.Combined()) && server.Start();
  }

  std::unique_ptr<ChildProcess> StartTlsStream(const IcecastServer& server, const std::string& host, int port,
                                               const std::vector<std::string>& tls,
                                               const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--preset", std::to_string(kPreset), "--destination", "icecast", "--url",
                                     "https://" + host, "--port", std::to_string(port), "--filename", "live.aac",
                                     "--name", "E2E TLS", "--title", "Over TLS"};
    args.insert(args.end(), tls.begin(), tls.end());
    args.insert(args.end(), more.begin(), more.end());
    return StartCli("cli", args, server.sourcePassword());
  }

  std::optional<PemCertificate> authority_, localhost_, selfSigned_;
  std::string caFile_;
};

// ---------------------------------------------------------------------------------------
// Certificates the options accept: the stream and its title arrive.

enum class ServerCertificate { OwnAuthority, SelfSigned };

struct AcceptedRow {
  const char* name;
  ServerCertificate certificate;
  const char* host;        // as typed after https://
  bool insecure;           // --tls-insecure, else --tls-ca with the test's authority
};

void PrintTo(const AcceptedRow& row, std::ostream* os) { *os << row.name; }

class TlsAcceptedE2e : public TlsE2e, public ::testing::WithParamInterface<AcceptedRow> {};

TEST_P(TlsAcceptedE2e, ListenerDecodesTheToneAndTheTitleArrives) {
  const AcceptedRow& row = GetParam();
  IcecastServer server;
  ASSERT_TRUE(StartTlsServer(server, row.certificate == ServerCertificate::SelfSigned ? *selfSigned_ : *localhost_))
      << server.ErrorLog();
  const std::vector<std::string> tls =
      row.insecure ? std::vector<std::string>{"--tls-insecure"} : std::vector<std::string>{"--tls-ca", caFile_};
  auto cli = StartTlsStream(server, row.host, server.tlsPort(), tls, {"--duration", std::to_string(kStreamSeconds)});
  ASSERT_TRUE(cli);
  const std::string connected =
      "Connected: https://" + std::string(row.host) + ":" + std::to_string(server.tlsPort()) + "/live.aac";
  ASSERT_TRUE(WaitForText(Log("cli"), connected, 1, kConnectWaitMs, cli.get())) << LogText("cli") << server.ErrorLog();
  // Players reach the server the same way, over TLS.
  const std::string listen = "Listen: https://" + std::string(row.host) + ":" + std::to_string(server.tlsPort()) +
                             "/live.aac";
  EXPECT_TRUE(WaitForText(Log("cli"), listen, 1, kStatusWaitMs, cli.get())) << LogText("cli");

  // The SOURCE request's headers came through, and the title update, on a TLS connection of
  // its own to the same socket, changed the mount's title.
  EXPECT_EQ(server.WaitForSourceField("/live.aac", "server_name", "E2E TLS", kStatusWaitMs).value_or("<absent>"),
            "E2E TLS");
  EXPECT_EQ(server.WaitForSourceField("/live.aac", "title", "Over TLS", kStatusWaitMs).value_or("<absent>"),
            "Over TLS");

  // A listener on the server's plain socket hears what went in over TLS.
  const std::vector<unsigned char> heard = server.Listen("/live.aac", 1 << 20, kListenMs);
  const AdtsHeader adts = ExpectAdtsHeard(heard, 22050, 2);
  const Heard checked = ExpectHeard(heard, "heard", "HE-AAC", 44100, 2, 2);
  std::printf("[ measured ] %s: %zu bytes, %zu ADTS frames; ffprobe %s %s Hz %s ch;", row.name, heard.size(),
              adts.frames, checked.probed.Field("profile").c_str(), checked.probed.Field("sample_rate").c_str(),
              checked.probed.Field("channels").c_str());
  PrintTones(checked.tones);
  std::printf("\n");

  const auto exit = cli->WaitExit((kStreamSeconds + 8) * 1000);
  ASSERT_TRUE(exit.has_value()) << LogText("cli");
  EXPECT_EQ(*exit, 0) << LogText("cli");
  const std::string log = LogText("cli");
  EXPECT_EQ(CountOf(log, "Retrying:"), 0) << log;
  // One warning for the one connection, and only when nothing is checked.
  EXPECT_EQ(CountOf(log, kWarningText), row.insecure ? 1 : 0) << log;
  EXPECT_EQ(CountOf(log, "Connected:"), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsAcceptedE2e,
    ::testing::Values(AcceptedRow{"OwnAuthorityWithTlsCa", ServerCertificate::OwnAuthority, "localhost", false},
                      AcceptedRow{"SelfSignedWithTlsInsecure", ServerCertificate::SelfSigned, "127.0.0.1", true}),
    [](const ::testing::TestParamInfo<AcceptedRow>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------
// Certificates that fail the check: retries that say so, and no byte in clear text.

struct RefusedRow {
  const char* name;
  const char* host;  // as typed after https://
  bool withTlsCa;    // --tls-ca with the test's authority, else the system's store
};

void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }

class TlsRefusedE2e : public TlsE2e, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(TlsRefusedE2e, RetriesSayTheCertificateIsNotTrustedAndNeverFallBackToClearText) {
  const RefusedRow& row = GetParam();
  IcecastServer server;
  ASSERT_TRUE(StartTlsServer(server, *localhost_)) << server.ErrorLog();
  RecordingRelay relay(server.tlsPort());
  ASSERT_TRUE(relay.ok());
  const std::vector<std::string> tls =
      row.withTlsCa ? std::vector<std::string>{"--tls-ca", caFile_} : std::vector<std::string>{};
  auto cli = StartTlsStream(server, row.host, relay.port(), tls);
  ASSERT_TRUE(cli);

  const auto t0 = Clock::now();
  ASSERT_TRUE(WaitForText(Log("cli"), kNotTrustedText, 3, kConnectWaitMs, cli.get())) << LogText("cli");
  const long long ms =
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  ASSERT_TRUE(cli->running() && !cli->WaitExit(0)) << LogText("cli");

  ASSERT_TRUE(cli->Signal(SIGTERM));
  const auto exit = cli->WaitExit(kExitAfterSignalMs);
  ASSERT_TRUE(exit.has_value()) << "still running " << kExitAfterSignalMs << " ms after SIGTERM\n" << LogText("cli");
  EXPECT_EQ(*exit, 0) << LogText("cli");

  const std::string log = LogText("cli");
  const int notices = CountOf(log, kNotTrustedText);
  // Every retry line names the certificate, each after a "Disconnected"; none is a plain
  // connection's, and nothing ever connected.
  EXPECT_EQ(CountOf(log, "Retrying:"), notices) << log;
  EXPECT_EQ(CountOf(log, std::string("Disconnected\n") + kNotTrustedText), notices) << log;
  EXPECT_EQ(CountOf(log, "Connected:"), 0) << log;
  EXPECT_EQ(CountOf(log, kWarningText), 0) << log;
  const std::vector<std::string> first = relay.firstBytes();
  EXPECT_GE(first.size(), 3u);
  for (const std::string& bytes : first) {
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], '\x16') << "a TLS handshake record, never a request: " << bytes;
  }
  const auto status = server.FetchStatusJson();
  ASSERT_TRUE(status);
  EXPECT_FALSE(IcecastServer::SourceField(*status, "/live.aac", "listenurl")) << *status;
  std::printf("[ measured ] %s: 3 notices within %lld ms; %d notices, %zu connections through the relay in all\n",
              row.name, ms, notices, first.size());
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsRefusedE2e,
                         ::testing::Values(RefusedRow{"AddressTheCertificateDoesNotName", "127.0.0.1", true},
                                           RefusedRow{"AuthorityUnknownToTheSystemStore", "localhost", false}),
                         [](const ::testing::TestParamInfo<RefusedRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv::test
