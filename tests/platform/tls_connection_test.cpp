// The TLS layer against loopback peers: which certificates pass the check (authority, name,
// the system store, insecure), that the bytes really travel encrypted, and that every wait
// (handshake, send, receive) keeps its bound and ends at a stop.
#include "platform/tls_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "set_later.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "tls_peer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Status = TlsConnection::HandshakeStatus;
using test::LoopbackListener;
using test::PemCertificate;
using test::TlsPeer;

// Bounds the connect poll in ConnectTo and Open as well as the peers' accepts. It is a ceiling:
// the polls return as soon as the socket is writable.
constexpr int kConnectWaitMs = 2000;
constexpr int kHandshakeMs = 5000;
constexpr int kPeerWaitMs = 3000;

// The span borrows the string's memory. A temporary as in Bytes("x") lives to the end of the full
// expression, which covers the SendAll call it is passed to; a span kept in a variable would need
// a named string behind it.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The cast drops the fraction, so 399.9 ms reads as 399. The lower limits in the tests sit below
// the nominal time and leave room for that.
long long MsSince(Clock::time_point t) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A plain socket connected to 127.0.0.1:port, ready for the handshake.
bool ConnectTo(TcpSocket& socket, int port) {
  if (!socket.Open(true, 0)) return false;
  // Any status but Failed goes on to the poll, because a connect on this socket may still be under
  // way when the call returns.
  if (socket.Connect(std::string("127.0.0.1"), port) == TcpSocket::ConnectStatus::Failed) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  while (Clock::now() < deadline) {
    // Polls in steps of 10 ms until the deadline. IsWritable stays false for a refused connect, so
    // such a socket uses up the whole 2000 ms and then returns false.
    if (socket.IsWritable(10)) return true;
  }
  return false;
}

// The certificates of one test run, and the files a client reads them from.
class Pki {
 public:
  // Builds everything up front and leaves the verdict in ok_. A test must check ok() before it
  // calls localhost() or selfSigned(), since those dereference optionals that stay empty when a
  // certificate could not be made.
  Pki() {
    authority_ = test::MakeTestAuthority("Test Authority");
    otherAuthority_ = test::MakeTestAuthority("Other Authority");
    // The server certificate needs the authority to sign it, so without one it stays empty and ok_
    // comes out false.
    if (authority_) localhostCert_ = test::MakeServerCertificate({"localhost"}, &*authority_);
    selfSigned_ = test::MakeServerCertificate({"localhost"}, nullptr);
    // The order matters: the && chain stops at the first failure, so authority_ and
    // otherAuthority_ are dereferenced only once they are known to hold a value, and files are
    // written only into a folder that exists.
    ok_ = authority_ && otherAuthority_ && localhostCert_ && selfSigned_ && dir_.ok() &&
          test::WritePemFile(CaFile(), authority_->certificate) &&
          test::WritePemFile(OtherCaFile(), otherAuthority_->certificate) &&
          test::WritePemFile(NotPemFile(), "no certificate here\n");
  }
  bool ok() const { return ok_; }
  const PemCertificate& localhost() const { return *localhostCert_; }
  const PemCertificate& selfSigned() const { return *selfSigned_; }
  std::string CaFile() const { return (dir_ / "ca.pem").string(); }
  std::string OtherCaFile() const { return (dir_ / "other-ca.pem").string(); }
  std::string NotPemFile() const { return (dir_ / "not-pem.pem").string(); }
  // The constructor writes the other three paths but not this one, so it names a file that does
  // not exist in a folder that does.
  std::string MissingFile() const { return (dir_ / "missing.pem").string(); }

 private:
  test::TempDir dir_{"qv_tls"};
  std::optional<PemCertificate> authority_, otherAuthority_, localhostCert_, selfSigned_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------------------
// The check of the server's certificate.

enum class ServerCert { SignedForLocalhost, SelfSigned };
enum class Trust { CaFile, OtherCaFile, SystemStore, Insecure, MissingCaFile, NotPemCaFile };

struct CheckRow {
  // Also becomes the last part of the test's name through the generator at the end of the
  // instantiation, so it must be unique and made of letters, digits and underscores only.
  const char* name;
  ServerCert server;
  Trust trust;
  const char* serverName;  // as the operator typed the host
  Status expected;
};

// GoogleTest finds this by argument-dependent look-up and prints the row's name in failure
// messages; without it the row would be shown as raw bytes.
void PrintTo(const CheckRow& row, std::ostream* os) { *os << row.name; }

class TlsCheckTest : public ::testing::TestWithParam<CheckRow> {};

// Runs one connection per row and then splits on the expected status: a refused handshake must
// have let no application data through, while an accepted one must carry a request to the peer and
// back.
TEST_P(TlsCheckTest, AcceptsOnlyWhatTheOptionsTrust) {
  const CheckRow& row = GetParam();
  const Pki pki;
  ASSERT_TRUE(pki.ok());
  TlsPeer peer(row.server == ServerCert::SelfSigned ? pki.selfSigned() : pki.localhost(), TlsPeer::Mode::Echo);
  ASSERT_TRUE(peer.ok());
  TlsOptions options;
  // SystemStore sets nothing, so that row runs with TlsOptions exactly as it is constructed by
  // default.
  switch (row.trust) {
    case Trust::CaFile: options.caFile = pki.CaFile(); break;
    case Trust::OtherCaFile: options.caFile = pki.OtherCaFile(); break;
    case Trust::SystemStore: break;
    case Trust::Insecure: options.insecure = true; break;
    case Trust::MissingCaFile: options.caFile = pki.MissingFile(); break;
    case Trust::NotPemCaFile: options.caFile = pki.NotPemFile(); break;
  }

  TcpSocket socket;
  ASSERT_TRUE(ConnectTo(socket, peer.port()));
  TlsConnection tls;
  Event stop(Event::Mode::ManualReset);
  Event* stops[] = {&stop};
  EXPECT_EQ(tls.Handshake(socket, row.serverName, options, kHandshakeMs, stops), row.expected);
  EXPECT_EQ(tls.IsOpen(), row.expected == Status::Done);

  if (row.expected != Status::Done) {
    // Nothing can go out on a connection that failed its check.
    EXPECT_EQ(tls.SendAll(Bytes("SOURCE /live.aac HTTP/1.0\r\n\r\n"), 1000, stops).status, TcpSocket::IoStatus::Failed);
    // The client closes before the wait below, so that the peer can see the connection end. What
    // the peer recorded is read only after that, when it can no longer grow.
    tls.Close();
    socket.Close();
    ASSERT_TRUE(peer.WaitFor([](const auto& c) { return c.size() == 1 && c[0].ended; }, kPeerWaitMs));
    const TlsPeer::Connection c = peer.connections().at(0);
    EXPECT_FALSE(c.handshakeDone);
    EXPECT_EQ(c.received, "");
    // An unreadable CA file ends the attempt before anything is sent.
    if (row.expected == Status::NoCaFile) {
      EXPECT_EQ(c.firstBytes, "");
    } else {
      // A certificate can be refused only after the server has sent it, and the server sends it in
      // answer to the client's hello. So here, unlike with an unreadable CA file, bytes must have
      // reached the peer.
      ASSERT_FALSE(c.firstBytes.empty());
      EXPECT_EQ(c.firstBytes[0], '\x16') << "the first record is a TLS handshake";
    }
    return;
  }

  // An encrypted round trip: the peer decrypts what was sent and sends it back.
  const std::string text = "SOURCE /live.aac HTTP/1.0\r\n\r\n";
  const TcpSocket::IoResult sent = tls.SendAll(Bytes(text), 2000, stops);
  EXPECT_EQ(sent.status, TcpSocket::IoStatus::Done);
  EXPECT_EQ(sent.bytes, text.size());
  std::string echoed(text.size(), '\0');
  const TcpSocket::IoResult got =
      tls.ReceiveExact({reinterpret_cast<uint8_t*>(echoed.data()), echoed.size()}, 2000, stops);
  EXPECT_EQ(got.status, TcpSocket::IoStatus::Done);
  EXPECT_EQ(echoed, text);
  // The echo has come back in full by now, so the peer's record is read without the wait that the
  // refused rows need.
  const TlsPeer::Connection c = peer.connections().at(0);
  EXPECT_TRUE(c.handshakeDone);
  EXPECT_EQ(c.received, text);
  ASSERT_FALSE(c.firstBytes.empty());
  // firstBytes holds what came over the wire and received holds the decrypted text. A request sent
  // in the clear would start with 'S', 0x53, instead of the handshake record type 0x16.
  EXPECT_EQ(c.firstBytes[0], '\x16');
}

// Each refused row differs from the first, accepted one in just one of server, trust and
// serverName, so a wrong result points at that one check. SelfSignedInsecure changes all three and
// must still connect.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsCheckTest,
    ::testing::Values(
        CheckRow{"OwnAuthorityAndTheNameOnTheCertificate", ServerCert::SignedForLocalhost, Trust::CaFile, "localhost",
                 Status::Done},
        CheckRow{"AnAddressTheCertificateDoesNotName", ServerCert::SignedForLocalhost, Trust::CaFile, "127.0.0.1",
                 Status::NotTrusted},
        CheckRow{"ANameTheCertificateDoesNotName", ServerCert::SignedForLocalhost, Trust::CaFile, "radio.example",
                 Status::NotTrusted},
        CheckRow{"AnotherAuthority", ServerCert::SignedForLocalhost, Trust::OtherCaFile, "localhost",
                 Status::NotTrusted},
        CheckRow{"SystemStoreDoesNotKnowTheTestAuthority", ServerCert::SignedForLocalhost, Trust::SystemStore,
                 "localhost", Status::NotTrusted},
        CheckRow{"SelfSignedAgainstTheAuthority", ServerCert::SelfSigned, Trust::CaFile, "localhost",
                 Status::NotTrusted},
        CheckRow{"SelfSignedInsecure", ServerCert::SelfSigned, Trust::Insecure, "127.0.0.1", Status::Done},
        CheckRow{"MissingCaFile", ServerCert::SignedForLocalhost, Trust::MissingCaFile, "localhost",
                 Status::NoCaFile},
        CheckRow{"CaFileWithoutACertificate", ServerCert::SignedForLocalhost, Trust::NotPemCaFile, "localhost",
                 Status::NoCaFile}),
    [](const ::testing::TestParamInfo<CheckRow>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------
// The handshake's bound, its stop, and a peer that is no TLS server.

TEST(TlsConnection, HandshakeWithASilentPeerEndsAtItsTimeOutOrAtAStop) {
  LoopbackListener listener;
  const TlsOptions insecure{"", true};

  // No answer at all: the time-out.
  TcpSocket socket;
  ASSERT_TRUE(ConnectTo(socket, listener.port()));
  // Held to the end of the test and never written to: the client's hello gets no answer, and the
  // connection does not end from this side, so only the bound can end the handshake.
  const UniqueFd held = listener.Accept(kConnectWaitMs);
  ASSERT_TRUE(held.valid());
  TlsConnection tls;
  Event stop(Event::Mode::ManualReset);
  Event other(Event::Mode::AutoReset);
  Event* stops[] = {&other, &stop};
  auto t0 = Clock::now();
  EXPECT_EQ(tls.Handshake(socket, "localhost", insecure, 400, stops), Status::TimedOut);
  const long long timedOutMs = MsSince(t0);
  EXPECT_GE(timedOutMs, 350);
  EXPECT_LT(timedOutMs, 5000);
  EXPECT_FALSE(tls.IsOpen());

  // A stop 200 ms in ends a 20-s handshake long before its bound.
  TcpSocket second;
  ASSERT_TRUE(ConnectTo(second, listener.port()));
  const UniqueFd heldToo = listener.Accept(kConnectWaitMs);
  t0 = Clock::now();
  test::SetLater later(stop, 200ms);
  // The same TlsConnection goes on to a fresh socket, so a handshake that timed out must leave it
  // able to begin another.
  EXPECT_EQ(tls.Handshake(second, "localhost", insecure, 20000, stops), Status::Stopped);
  const long long stoppedMs = MsSince(t0);
  EXPECT_GE(stoppedMs, 150);
  EXPECT_LT(stoppedMs, 5000);
  std::printf("[ measured ] silent peer: time-out after %lld ms (bound 400), stop after %lld ms (set at 200)\n",
              timedOutMs, stoppedMs);
}

TEST(TlsConnection, APeerThatIsNoTlsServerFailsTheHandshake) {
  LoopbackListener listener;
  std::thread plainServer([&listener] {
    const UniqueFd fd = listener.Accept(kConnectWaitMs);
    if (!fd) return;
    // Five bytes is the length of a TLS record header. Waiting for them makes sure the client has
    // begun its handshake before the plain-text answer arrives.
    test::ReadExactly(fd.get(), 5, kConnectWaitMs);  // the start of the client's hello
    test::WriteAll(fd.get(), "HTTP/1.0 400 Bad Request\r\n\r\n");
    ::shutdown(fd.get(), SHUT_RDWR);
  });
  TcpSocket socket;
  ASSERT_TRUE(ConnectTo(socket, listener.port()));
  TlsConnection tls;
  Event stop(Event::Mode::ManualReset);
  Event* stops[] = {&stop};
  const auto t0 = Clock::now();
  // The certificate check is off, so the failure can come only from the answer not being TLS. The
  // time check after it rules out a handshake that merely ran to its bound.
  EXPECT_EQ(tls.Handshake(socket, "localhost", TlsOptions{"", true}, kHandshakeMs, stops), Status::Failed);
  EXPECT_LT(MsSince(t0), kHandshakeMs);
  plainServer.join();
}

// ---------------------------------------------------------------------------------------
// Sends and receives on an open connection.

class OpenTlsConnection : public ::testing::Test {
 protected:
  // Connects to a peer of this mode with the test authority's certificate for localhost.
  void Open(TlsPeer::Mode mode, int receiveBufferBytes = 0) {
    ASSERT_TRUE(pki_.ok());
    // The peer is built here and not with the fixture because its mode differs from test to test.
    // The optional also lets a test destroy it early to make the server vanish.
    peer_.emplace(pki_.localhost(), mode, receiveBufferBytes);
    ASSERT_TRUE(peer_->ok());
    // A small send buffer as well, so a peer that stops reading stalls the sender soon.
    ASSERT_TRUE(socket_.Open(true, receiveBufferBytes));
    ASSERT_NE(socket_.Connect(std::string("127.0.0.1"), peer_->port()), TcpSocket::ConnectStatus::Failed);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
    while (!socket_.IsWritable(10) && Clock::now() < deadline) {
    }
    // The check is on and the authority is the one that signed the peer's certificate, so these
    // tests run on a fully verified connection.
    ASSERT_EQ(tls_.Handshake(socket_, "localhost", TlsOptions{pki_.CaFile(), false}, kHandshakeMs, stops_),
              Status::Done);
  }

  // Members are destroyed in reverse order: tls_ goes before the socket_ it was opened on, and
  // both go before the peer_.
  Pki pki_;
  std::optional<TlsPeer> peer_;
  TcpSocket socket_;
  TlsConnection tls_;
  Event stop_{Event::Mode::ManualReset};
  Event* stops_[1] = {&stop_};
};

TEST_F(OpenTlsConnection, ASendToAPeerThatStopsReadingEndsAtTheTimeOutOrAStopAndBreaksTheConnection) {
  Open(TlsPeer::Mode::Stall, 4096);
  // 8 << 20 is 8,388,608 bytes, far more than the buffers of 4096 bytes asked for at both ends can
  // take, so the send has to stall.
  const std::vector<uint8_t> big(8 << 20, 0x5A);

  auto t0 = Clock::now();
  const TcpSocket::IoResult timedOut = tls_.SendAll(big, 500, stops_);
  const long long timedOutMs = MsSince(t0);
  EXPECT_EQ(timedOut.status, TcpSocket::IoStatus::TimedOut);
  EXPECT_LT(timedOut.bytes, big.size());
  EXPECT_GE(timedOutMs, 450);
  EXPECT_LT(timedOutMs, 5000);
  // Part of a unit is out (or held by the library): nothing else may follow it.
  EXPECT_TRUE(tls_.broken());
  t0 = Clock::now();
  // The bound is 5000 ms but the call must return within 1000, so the refusal comes from the
  // broken state and not from a second time-out.
  EXPECT_EQ(tls_.SendAll(Bytes("x"), 5000, stops_).status, TcpSocket::IoStatus::Failed);
  EXPECT_LT(MsSince(t0), 1000);
  std::printf("[ measured ] stalled peer: %zu of %zu bytes taken, time-out after %lld ms (bound 500)\n",
              timedOut.bytes, big.size(), timedOutMs);
}

TEST_F(OpenTlsConnection, AStopEndsAStalledSendAtOnce) {
  Open(TlsPeer::Mode::Stall, 4096);
  const std::vector<uint8_t> big(8 << 20, 0x5A);
  const auto t0 = Clock::now();
  // The stop comes at 300 ms and the send's own bound is 20000, so an end before 5000 ms can only
  // be the stop's doing.
  test::SetLater later(stop_, 300ms);
  const TcpSocket::IoResult stopped = tls_.SendAll(big, 20000, stops_);
  const long long ms = MsSince(t0);
  EXPECT_EQ(stopped.status, TcpSocket::IoStatus::Stopped);
  EXPECT_EQ(stopped.stopIndex, 0u);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 5000);
  EXPECT_TRUE(tls_.broken());
}

// A stop ends a wait, not a send that needs none. The event is manual-reset and set beforehand, so
// it stays set through the whole send, which must still finish and leave the connection usable.
TEST_F(OpenTlsConnection, ASendThatGoesOutAtOnceIsNotHeldBackByASetStop) {
  Open(TlsPeer::Mode::Collect);
  stop_.Set();
  const std::string unit(1500, 'u');
  const TcpSocket::IoResult sent = tls_.SendAll(Bytes(unit), 1000, stops_);
  EXPECT_EQ(sent.status, TcpSocket::IoStatus::Done);
  EXPECT_FALSE(tls_.broken());
  // Done says only that the bytes were handed over, not that they have arrived, so the peer's
  // record is polled. The empty() test guards c[0] while no connection is recorded yet.
  EXPECT_TRUE(peer_->WaitFor([&unit](const auto& c) { return !c.empty() && c[0].received == unit; }, kPeerWaitMs));
}

// The three endings run in turn on one connection: unlike a send, a receive that timed out or was
// stopped leaves it fit for the next receive.
TEST_F(OpenTlsConnection, ReceiveEndsAtItsTimeOutAStopOrThePeersEnd) {
  Open(TlsPeer::Mode::Collect);
  uint8_t byte = 0;

  auto t0 = Clock::now();
  EXPECT_EQ(tls_.ReceiveExact({&byte, 1}, 300, stops_).status, TcpSocket::IoStatus::TimedOut);
  const long long timedOutMs = MsSince(t0);
  EXPECT_GE(timedOutMs, 250);
  EXPECT_LT(timedOutMs, 5000);

  t0 = Clock::now();
  {
    test::SetLater later(stop_, 200ms);
    EXPECT_EQ(tls_.ReceiveExact({&byte, 1}, 20000, stops_).status, TcpSocket::IoStatus::Stopped);
  }
  EXPECT_LT(MsSince(t0), 5000);
  // The event is manual-reset and still set after ending the receive; left so, the last receive
  // could report Stopped instead of Closed.
  stop_.Reset();

  // The peer goes away without TLS's close notification.
  peer_.reset();
  t0 = Clock::now();
  EXPECT_EQ(tls_.ReceiveExact({&byte, 1}, 5000, stops_).status, TcpSocket::IoStatus::Closed);
  // Below the receive's bound of 5000 ms, so the end was noticed and not waited out.
  EXPECT_LT(MsSince(t0), 4000);
}

}  // namespace
}  // namespace qv
