// The Icecast2 source client over TLS against a loopback TLS peer: the whole conversation and
// the title updates arrive encrypted, and a server whose certificate fails the check gets
// nothing but handshakes, never a request in clear text.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/http_protocol.h"
#include "http/icecast_sender.h"
#include "loopback_peer.h"
#include "set_later.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "tls_peer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TlsPeer;
using Status = TlsConnection::HandshakeStatus;

constexpr int kSendBuffer16sAt32kbps = 64000;
constexpr int kPeerWaitMs = 5000;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool WaitWritable(SocketSender& sender, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (sender.IsWritable()) return true;
  }
  return false;
}

bool StartsWithTlsHandshake(const TlsPeer::Connection& c) { return !c.firstBytes.empty() && c.firstBytes[0] == '\x16'; }

class IcecastTlsSender : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = test::MakeTestAuthority("Test Authority");
    ASSERT_TRUE(authority_);
    server_ = test::MakeServerCertificate({"localhost"}, &*authority_);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(dir_.ok());
    caFile_ = (dir_ / "ca.pem").string();
    ASSERT_TRUE(test::WritePemFile(caFile_, authority_->certificate));
  }

  test::TempDir dir_{"qv_tls_sender"};
  std::optional<test::PemCertificate> authority_;
  std::optional<test::PemCertificate> server_;
  std::string caFile_;
};

TEST_F(IcecastTlsSender, SourceRequestUnitsAndTitlesGoEncrypted) {
  TlsPeer peer(*server_, TlsPeer::Mode::Icecast);
  ASSERT_TRUE(peer.ok());
  Event sessionStop(Event::Mode::ManualReset);
  IcecastSender sender("live.aac", sessionStop, TlsOptions{caFile_, false});
  EXPECT_TRUE(sender.usesTls());
  sender.Connect("localhost", peer.port(), kSendBuffer16sAt32kbps);
  ASSERT_TRUE(WaitWritable(sender, 2000ms));
  ASSERT_EQ(sender.StartTls(), Status::Done);

  EXPECT_EQ(sender.Login("pw"), SocketSender::Reply::Accepted);
  EXPECT_EQ(sender.SendHeaders("Name", "Desc", "http://radio.example/", 32, "Jazz", false, 44100, 2),
            SocketSender::Reply::Accepted);
  const std::string unit(700, '\xA5');
  EXPECT_EQ(sender.Send(Bytes(unit)), 700);

  const std::string request = BuildSourceRequest("live.aac", SourceCredentials("pw"), "Name", "Desc", "Jazz",
                                                 "http://radio.example/", false, 32, 44100, 2);
  ASSERT_TRUE(peer.WaitFor([&](const auto& c) { return !c.empty() && c[0].received == request + unit; },
                           kPeerWaitMs))
      << peer.connections().at(0).received;

  // The title goes on a connection of its own, encrypted as well.
  sender.SetTitle("Caf\xC3\xA9");
  const std::string update = BuildIcecastTitleRequest("live.aac", "Caf\xC3\xA9", SourceCredentials("pw"));
  ASSERT_TRUE(peer.WaitFor([&](const auto& c) { return c.size() == 2 && c[1].received == update && c[1].ended; },
                           kPeerWaitMs));
  for (const TlsPeer::Connection& c : peer.connections()) {
    EXPECT_TRUE(StartsWithTlsHandshake(c));
    EXPECT_TRUE(c.handshakeDone);
  }

  const auto t0 = Clock::now();
  sender.Stop();
  EXPECT_LT(Clock::now() - t0, 1000ms);
  EXPECT_TRUE(peer.WaitFor([](const auto& c) { return c[0].ended; }, kPeerWaitMs));
}

// A server the options do not trust: whatever the session would try next, nothing but the
// handshakes reaches it.
struct UntrustedRow {
  const char* name;
  const char* host;  // as typed
  bool withCaFile;   // the test authority, else the system's store
};

void PrintTo(const UntrustedRow& row, std::ostream* os) { *os << row.name; }

class UntrustedServer : public IcecastTlsSender, public ::testing::WithParamInterface<UntrustedRow> {};

TEST_P(UntrustedServer, GetsNoRequestInClearText) {
  const UntrustedRow& row = GetParam();
  TlsPeer peer(*server_, TlsPeer::Mode::Icecast);
  ASSERT_TRUE(peer.ok());
  Event sessionStop(Event::Mode::ManualReset);
  IcecastSender sender("live.aac", sessionStop, TlsOptions{row.withCaFile ? caFile_ : "", false});
  sender.Connect(row.host, peer.port(), kSendBuffer16sAt32kbps);
  ASSERT_TRUE(WaitWritable(sender, 2000ms));
  EXPECT_EQ(sender.StartTls(), Status::NotTrusted);

  EXPECT_EQ(sender.Login("pw"), SocketSender::Reply::Accepted);  // sends nothing
  EXPECT_EQ(sender.SendHeaders("Name", "Desc", "", 32, "Jazz", false, 44100, 2), SocketSender::Reply::Incomplete);
  EXPECT_EQ(sender.Send(Bytes(std::string(700, '\xA5'))), -1);
  sender.SetTitle("Song");
  ASSERT_TRUE(peer.WaitFor([](const auto& c) { return c.size() == 2 && c[1].ended; }, kPeerWaitMs));
  sender.Stop();
  ASSERT_TRUE(peer.WaitFor([](const auto& c) { return c[0].ended; }, kPeerWaitMs));
  for (const TlsPeer::Connection& c : peer.connections()) {
    EXPECT_TRUE(StartsWithTlsHandshake(c)) << c.firstBytes;
    EXPECT_FALSE(c.handshakeDone);
    EXPECT_EQ(c.received, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, UntrustedServer,
                         ::testing::Values(UntrustedRow{"AddressTheCertificateDoesNotName", "127.0.0.1", true},
                                           UntrustedRow{"UnknownAuthority", "localhost", false}),
                         [](const ::testing::TestParamInfo<UntrustedRow>& row) { return std::string(row.param.name); });

TEST_F(IcecastTlsSender, ASessionStopEndsAHandshakeThatGetsNoAnswer) {
  test::LoopbackListener silent;
  Event sessionStop(Event::Mode::ManualReset);
  IcecastSender sender("live.aac", sessionStop, TlsOptions{caFile_, false});
  sender.Connect("127.0.0.1", silent.port(), kSendBuffer16sAt32kbps);
  const UniqueFd held = silent.Accept(2000);
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(WaitWritable(sender, 2000ms));
  test::SetLater stopper(sessionStop, 200ms);
  const auto t0 = Clock::now();
  EXPECT_EQ(sender.StartTls(), Status::Stopped);
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3000ms);
  EXPECT_EQ(sender.SendHeaders("n", "d", "u", 32, "g", false, 44100, 2), SocketSender::Reply::Incomplete);
}

}  // namespace
}  // namespace qv
