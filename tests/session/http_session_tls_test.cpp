// The HTTP session with an https:// Icecast2 destination, against loopback TLS peers: a
// certificate that fails the check is a retry line that says so, again and again, with
// nothing but handshakes on the wire; an unchecked one streams with a warning; SHOUTcast
// refuses https:// instead of streaming in clear text. The retry texts per cause.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "loopback_peer.h"
#include "recording_observer.h"
#include "session/encoder_session.h"
#include "session/session_event.h"
#include "session/stream_request.h"
#include "short_timers.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "tls_peer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::IsEvent;
using test::IsStep;
using test::RecordingObserver;
using test::TlsPeer;

constexpr int kPeerWaitMs = 10000;

test::NotificationMatch IsLostFor(LostCause cause) {
  return [cause](const Notification& n) { return n.event == SessionEvent::ConnectionLost && n.cause == cause; };
}

class HttpSessionTls : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = test::MakeTestAuthority("Test Authority");
    ASSERT_TRUE(authority_);
    localhost_ = test::MakeServerCertificate({"localhost"}, &*authority_);
    selfSigned_ = test::MakeServerCertificate({"localhost"}, nullptr);
    ASSERT_TRUE(localhost_ && selfSigned_ && dir_.ok());
    caFile_ = (dir_ / "ca.pem").string();
    ASSERT_TRUE(test::WritePemFile(caFile_, authority_->certificate));
  }

  // What the front ends build for this destination; ALSA's null device captures silence as
  // fast as it is read, which is all a stream to a peer needs.
  static StreamParams Params(Destination destination, const std::string& url, int port, const TlsOptions& tls) {
    StreamRequest v;
    v.destination = destination;
    v.presetIndex = 11;
    v.deviceKey = "alsa:null";
    v.metersOn = false;
    v.url = url;
    v.port = port;
    v.fileName = "live.aac";
    v.password = "pw";
    v.tls = tls;
    return *BuildHttpStreamParams(v);
  }

  test::TempDir dir_{"qv_session_tls"};
  std::optional<test::PemCertificate> authority_, localhost_, selfSigned_;
  std::string caFile_;
};

TEST_F(HttpSessionTls, ACertificateThatFailsTheCheckIsARetryThatSaysSoWithNothingInClearText) {
  TlsPeer peer(*localhost_, TlsPeer::Mode::Icecast);
  ASSERT_TRUE(peer.ok());
  RecordingObserver observer(false);
  // The retries come a tenth of a second apart instead of the program's second.
  const SessionTimers timers = test::ShortTimers();
  EncoderSession session(observer, timers);
  // The certificate names localhost only.
  ASSERT_TRUE(session.StartSession(
      Params(Destination::Icecast2, "https://127.0.0.1", peer.port(), TlsOptions{caFile_, false})));
  ASSERT_TRUE(observer.WaitFor(IsEvent(SessionEvent::ConnectionLost), 3, 15s));
  session.StopSession();
  // Each failed handshake is followed by the pause before the retry.
  for (size_t n = 2; n <= 3; ++n) {
    EXPECT_GE(*observer.WaitFor(IsEvent(SessionEvent::ConnectionLost), n, 0s) -
                  *observer.WaitFor(IsEvent(SessionEvent::ConnectionLost), n - 1, 0s),
              std::chrono::milliseconds(timers.httpRetryPauseMs))
        << "retry " << n;
  }

  EXPECT_EQ(observer.Count(IsLostFor(LostCause::TlsNotTrusted)), observer.Count(SessionEvent::ConnectionLost));
  EXPECT_EQ(observer.Count(IsStep(SessionStep::Connected)), 0u);
  EXPECT_EQ(observer.Count(SessionEvent::SessionError), 0u);
  EXPECT_EQ(observer.Count(SessionEvent::Warning), 0u);
  const auto connections = peer.connections();
  EXPECT_GE(connections.size(), 3u);
  for (const TlsPeer::Connection& c : connections) {
    ASSERT_FALSE(c.firstBytes.empty());
    EXPECT_EQ(c.firstBytes[0], '\x16') << "a TLS handshake record, never a request";
    EXPECT_FALSE(c.handshakeDone);
    EXPECT_EQ(c.received, "");
  }
}

TEST_F(HttpSessionTls, AnUncheckedCertificateStreamsWithAWarningForTheConnection) {
  TlsPeer peer(*selfSigned_, TlsPeer::Mode::Icecast);
  ASSERT_TRUE(peer.ok());
  RecordingObserver observer(false);
  EncoderSession session(observer);
  ASSERT_TRUE(
      session.StartSession(Params(Destination::Icecast2, "https://127.0.0.1", peer.port(), TlsOptions{"", true})));
  ASSERT_TRUE(observer.WaitFor(IsStep(SessionStep::Connected), 1, 15s));
  // Units flow behind the SOURCE request, all of it decrypted by the peer.
  const bool flowing = peer.WaitFor(
      [](const auto& c) { return !c.empty() && c[0].received.starts_with("SOURCE /live.aac HTTP/1.0\r\n") &&
                                 c[0].received.size() > 4000; },
      kPeerWaitMs);
  session.StopSession();
  EXPECT_TRUE(flowing);

  ASSERT_EQ(observer.Count(SessionEvent::Warning), 1u);
  for (const Notification& n : observer.All()) {
    if (n.event == SessionEvent::Warning) {
      EXPECT_EQ(n.text, kTlsUncheckedText);
    }
  }
  // Said before the connection counts as made.
  EXPECT_LT(*observer.WaitFor(IsEvent(SessionEvent::Warning), 1, 0s),
            *observer.WaitFor(IsStep(SessionStep::Connected), 1, 0s));
  EXPECT_EQ(observer.Count(SessionEvent::ConnectionLost), 0u);
}

TEST_F(HttpSessionTls, ShoutcastRefusesHttpsInsteadOfStreamingInClearText) {
  test::ListenerPair ports;
  ASSERT_TRUE(ports.ok());
  RecordingObserver observer(false);
  EncoderSession session(observer);
  ASSERT_TRUE(
      session.StartSession(Params(Destination::Shoutcast, "https://127.0.0.1", ports.base.port(), TlsOptions{})));
  ASSERT_TRUE(observer.WaitFor(IsEvent(SessionEvent::SessionError), 1, 5s));
  session.StopSession();
  SessionError error = SessionError::None;
  for (const Notification& n : observer.All()) {
    if (n.event == SessionEvent::SessionError) error = n.error;
  }
  EXPECT_EQ(error, SessionError::TlsNotForShoutcast);
  EXPECT_EQ(SessionErrorText(error), "SHOUTcast servers take no https:// address: TLS works with Icecast2 only.");
  EXPECT_FALSE(ports.base.Accept(200).valid());
  EXPECT_FALSE(ports.next.Accept(0).valid());
}

TEST(ConnectionLostText, SaysWhatFailedForEachCause) {
  const struct {
    StreamFamily family;
    LostCause cause;
    const char* text;
  } rows[] = {
      {StreamFamily::Http, LostCause::Connection, "Retrying: HTTP over TCP connection failed."},
      {StreamFamily::Rtp, LostCause::Connection, "Retrying: RTP over TCP connection failed."},
      {StreamFamily::Http, LostCause::TlsNotTrusted, "Retrying: TLS certificate not trusted."},
      {StreamFamily::Http, LostCause::TlsHandshake, "Retrying: TLS handshake failed."},
      {StreamFamily::Http, LostCause::TlsCaFile, "Retrying: TLS CA file cannot be read."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ConnectionLostText(row.family, row.cause), row.text);
    const Notification n = Notification::Lost(row.family, row.cause);
    EXPECT_EQ(ConnectionLostText(n.family, n.cause), row.text);
  }
}

}  // namespace
}  // namespace qv
