// Why a retry happens, as the sessions tell it: each failed attempt against a loopback fake (a
// refused port, a connect that never completes, a server that refuses the password, holds the
// mount, answers something else, says nothing or closes) is one row, and the first retry's
// ConnectionLost must carry the sentence for it beside the family's unchanged retry line. The
// sentences themselves, cleaned of what a server or an operator may put into them, in a table
// of their own.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loopback_peer.h"
#include "recording_observer.h"
#include "rtsp_peer.h"
#include "scripted_reply_peer.h"
#include "session/session_event.h"
#include "session/session_factory.h"
#include "session/stream_request.h"
#include "short_timers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::IsEvent;
using test::RecordingObserver;

// ---------------------------------------------------------------------------------------------
// The sentences.

using Kind = AttemptFailure::Kind;

AttemptFailure Failure(Kind kind, std::string host = {}, int port = 0, int waitMs = 0, int osError = 0) {
  AttemptFailure f;
  f.kind = kind;
  f.host = std::move(host);
  f.port = port;
  f.waitMs = waitMs;
  f.osError = osError;
  return f;
}

AttemptFailure Answered(std::string status) {
  AttemptFailure f;
  f.kind = Kind::Status;
  f.status = std::move(status);
  return f;
}

TEST(AttemptFailureText, SaysWhatTheSenderKnewInOneCleanSentence) {
  const struct {
    const char* what;
    AttemptFailure failure;
    std::string text;
  } rows[] = {
      {"nothing known", AttemptFailure{}, ""},
      {"no such name", Failure(Kind::NameNotFound, "radio.invalid", 8000), "The name radio.invalid does not resolve."},
      {"look-up without answer", Failure(Kind::LookUpTimedOut, "radio.example.net", 8000, 10000),
       "The look-up of radio.example.net got no answer within 10 s."},
      {"refused", Failure(Kind::Refused, "127.0.0.1", 8001), "Nothing answers at 127.0.0.1:8001."},
      {"refused, IPv6", Failure(Kind::Refused, "::1", 8000), "Nothing answers at [::1]:8000."},
      {"refused, IPv6 in brackets already", Failure(Kind::Refused, "[::1]", 8000), "Nothing answers at [::1]:8000."},
      {"no route", Failure(Kind::Unreachable, "192.0.2.7", 8000), "There is no route to 192.0.2.7:8000."},
      {"other connect error", Failure(Kind::ConnectFailed, "10.1.2.3", 554, 0, ECONNRESET),
       "The connection to 10.1.2.3:554 failed: Connection reset by peer."},
      {"connect error without a number", Failure(Kind::ConnectFailed, "10.1.2.3", 554, 0, -1),
       "The connection to 10.1.2.3:554 failed."},
      {"silent connect", Failure(Kind::NoReply, "", 0, 20000), "No answer within 20 s."},
      {"silent reply on short timers", Failure(Kind::NoReply, "", 0, 1000), "No answer within 1 s."},
      {"a wait with a fraction", Failure(Kind::NoReply, "", 0, 1250), "No answer within 1.25 s."},
      {"closed", Failure(Kind::Closed), "The server closed the connection."},
      {"stalled", Failure(Kind::Stalled, "", 0, 15000), "The server took no data for 15 s."},
      {"password", Failure(Kind::PasswordRefused), "The server refused the password."},
      {"mount", Failure(Kind::MountInUse), "The mount point is in use."},
      {"status", Answered("404 Not Found"), "The server answered: 404 Not Found."},
      // What a server sends is outside input: no control bytes, no bytes of unknown encoding,
      // one full stop at the end, and no more than a line's worth.
      {"status with control bytes",
       Answered("500 Oops\x1b[2J\r\nX-Injected: 1\t\x7f\xc3\xa9."),
       "The server answered: 500 Oops[2JX-Injected: 1."},
      {"status that is only control bytes", Answered("\r\n\x01"),
       "The server's answer was not understood."},
      {"long status", Answered("599 " + std::string(300, 'x')),
       "The server answered: 599 " + std::string(76, 'x') + "."},
      // The host is the operator's text: control bytes go, a long one is cut (not inside a
      // character).
      {"host with a line break", Failure(Kind::NameNotFound, "radio\n.invalid", 0),
       "The name radio.invalid does not resolve."},
      {"long host", Failure(Kind::NameNotFound, std::string(99, 'h') + "\xc3\xa9" + "tail", 0),
       "The name " + std::string(99, 'h') + " does not resolve."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string text = AttemptFailureText(row.failure);
    EXPECT_EQ(text, row.text);
    for (const char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a control byte";
  }
}

TEST(AttemptFailureText, RidesOnTheLostNotificationBesideTheUnchangedRetryLine) {
  const Notification n = Notification::Lost(StreamFamily::Http, LostCause::Connection,
                                            AttemptFailureText(Failure(Kind::PasswordRefused)));
  EXPECT_EQ(n.event, SessionEvent::ConnectionLost);
  EXPECT_EQ(ConnectionLostText(n.family, n.cause), "Retrying: HTTP over TCP connection failed.");
  EXPECT_EQ(n.text, "The server refused the password.");
  EXPECT_EQ(Notification::Lost(StreamFamily::Rtp).text, "");
}

// ---------------------------------------------------------------------------------------------
// The sessions against loopback fakes.

// What a row's fake gives the session: the port to stream to and the sentence the first retry
// must carry (it names the port, known only once the fake runs). The fake lives as long as the
// peer.
struct Peer {
  std::shared_ptr<void> fake;
  int port = 0;
  std::string cause;
};

// Peers that answer with a script: Icecast2 sources send a request ending in a blank line,
// SHOUTcast sources their password line first (to the port above the one they were given).
Peer HttpReply(std::vector<test::ReplySegment> reply, bool closeAfter, bool shoutcast, std::string cause) {
  auto peer = std::make_shared<test::ScriptedReplyPeer>(
      std::move(reply), closeAfter, [shoutcast](const std::string& got) {
        return got.find(shoutcast ? "\r\n" : "\r\n\r\n") != std::string::npos;
      });
  const int port = shoutcast ? peer->port() - 1 : peer->port();
  return {peer, port, std::move(cause)};
}

// A port that refuses every connect; a SHOUTcast source is given the port below it.
Peer Refusing(bool shoutcast) {
  auto refusing = std::make_shared<test::RefusingPort>();
  return {refusing, shoutcast ? refusing->port() - 1 : refusing->port(),
          "Nothing answers at 127.0.0.1:" + std::to_string(refusing->port()) + "."};
}

// A listener whose only queue place is taken by a connection never accepted: every further
// connect hangs, as with a server behind a firewall that drops it.
struct HangingListener {
  HangingListener() : listener(0, 0, /*backlog=*/0) { test::ConnectLoopback(queued, listener.port(), 2000); }
  test::LoopbackListener listener;
  UniqueFd queued;
};

Peer Hanging(const std::string& cause) {
  auto hanging = std::make_shared<HangingListener>();
  return {hanging, hanging->listener.port(), cause};
}

Peer Rtsp(test::PeerScript script, std::string cause) {
  auto peer = std::make_shared<test::ScriptedRtspPeer>(std::move(script));
  return {peer, peer->port(), std::move(cause)};
}

// What Icecast 2.4.4 answers a wrong password, and a second source on a mount in use.
const std::string kIcecast401 =
    "HTTP/1.0 401 Authentication Required\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\n"
    "Date: Mon, 14 Dec 2026 19:17:05 GMT\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "WWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\nCache-Control: no-cache, no-store\r\n"
    "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma: no-cache\r\n\r\nYou need to authenticate\r\n";
const std::string kIcecast403Head =
    "HTTP/1.0 403 Forbidden\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\n"
    "Date: Mon, 14 Dec 2026 19:17:05 GMT\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-cache, no-store\r\nExpires: Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma: no-cache\r\n\r\n";

constexpr Destination kRtsp = Destination::RtspPush;
constexpr Destination kShoutcast = Destination::Shoutcast;
constexpr Destination kIcecast = Destination::Icecast2;

struct CauseRow {
  const char* name;
  Destination destination;
  std::function<Peer(const SessionTimers&)> make;
  // The connect failed: the retry still comes only after the connect time, as it always did.
  bool afterConnectTime = false;
};

void PrintTo(const CauseRow& row, std::ostream* os) { *os << row.name; }

class RetryCauseTest : public ::testing::TestWithParam<CauseRow> {};

TEST_P(RetryCauseTest, TheFirstRetrySaysWhy) {
  const CauseRow& row = GetParam();
  const SessionTimers timers = test::ShortTimers();
  const Peer peer = row.make(timers);
  ASSERT_GT(peer.port, 0);

  StreamRequest v;
  v.destination = row.destination;
  v.url = row.destination == kRtsp ? "rtsp://127.0.0.1" : "127.0.0.1";
  v.port = peer.port;
  v.fileName = row.destination == kRtsp ? "live.sdp" : "live.aac";
  v.user = "user";
  v.password = "pw";
  v.presetIndex = 11;
  // Never opened: every attempt here fails before the sound input is.
  v.deviceKey = "alsa:null";
  v.metersOn = false;
  const std::optional<StreamParams> params = BuildStreamParams(v);
  ASSERT_TRUE(params);

  RecordingObserver observer(false);
  std::unique_ptr<EncoderSession> session = CreateSession(params->type, observer, timers);
  ASSERT_TRUE(session);
  const auto started = Clock::now();
  ASSERT_TRUE(session->StartSession(*params));
  const std::optional<Clock::time_point> lost = observer.WaitFor(IsEvent(SessionEvent::ConnectionLost), 1, 15s);
  session->StopSession();
  ASSERT_TRUE(lost) << "no retry";

  std::optional<Notification> first;
  for (const Notification& n : observer.All()) {
    if (n.event == SessionEvent::ConnectionLost) {
      first = n;
      break;
    }
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, peer.cause);
  EXPECT_EQ(first->cause, LostCause::Connection);
  EXPECT_EQ(ConnectionLostText(first->family, first->cause), row.destination == kRtsp
                                                                 ? "Retrying: RTP over TCP connection failed."
                                                                 : "Retrying: HTTP over TCP connection failed.");
  EXPECT_EQ(observer.Count(test::IsStep(SessionStep::Connected)), 0u);
  EXPECT_EQ(observer.Count(IsEvent(SessionEvent::SessionError)), 0u);
  if (row.afterConnectTime) {
    EXPECT_GE(*lost - started, std::chrono::milliseconds(timers.connectTimeoutMs));
  }
}

std::string Seconds(int ms) { return std::to_string(ms / 1000) + " s"; }

INSTANTIATE_TEST_SUITE_P(
    FailedAttempts, RetryCauseTest,
    ::testing::Values(
        CauseRow{"IcecastPortClosed", kIcecast, [](const SessionTimers&) { return Refusing(false); }, true},
        // A SHOUTcast source connects to the port above the one given, and names that one.
        CauseRow{"ShoutcastPortClosed", kShoutcast, [](const SessionTimers&) { return Refusing(true); }, true},
        CauseRow{"IcecastConnectNeverCompletes", kIcecast,
                 [](const SessionTimers& timers) {
                   return Hanging("No answer within " + Seconds(timers.connectTimeoutMs) + ".");
                 },
                 true},
        CauseRow{"IcecastWrongPassword", kIcecast,
                 [](const SessionTimers&) {
                   return HttpReply({{0, kIcecast401}}, true, false, "The server refused the password.");
                 }},
        CauseRow{"IcecastMountInUse", kIcecast,
                 [](const SessionTimers&) {
                   return HttpReply({{0, kIcecast403Head + "Mountpoint in use"}}, true, false,
                                    "The mount point is in use.");
                 }},
        // The reason may come in a segment of its own, a moment after the headers.
        CauseRow{"IcecastMountInUseReasonLater", kIcecast,
                 [](const SessionTimers&) {
                   return HttpReply({{0, kIcecast403Head}, {100, "Mountpoint in use"}}, true, false,
                                    "The mount point is in use.");
                 }},
        CauseRow{"IcecastOtherRefusal", kIcecast,
                 [](const SessionTimers&) {
                   return HttpReply({{0, kIcecast403Head + "Content-type not supported"}}, true, false,
                                    "The server answered: 403 Forbidden.");
                 }},
        CauseRow{"IcecastNoSuchPlace", kIcecast,
                 [](const SessionTimers&) {
                   return HttpReply({{0, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}, false, false,
                                    "The server answered: 404 Not Found.");
                 }},
        CauseRow{"IcecastSilentAfterTheRequest", kIcecast,
                 [](const SessionTimers& timers) {
                   return HttpReply({}, false, false, "No answer within " + Seconds(timers.replyTimeoutMs) + ".");
                 }},
        CauseRow{"IcecastClosesWithoutAnswer", kIcecast,
                 [](const SessionTimers&) { return HttpReply({}, true, false, "The server closed the connection."); }},
        // A SHOUTcast v1 server says so in one line and closes, without a blank line.
        CauseRow{"ShoutcastInvalidPassword", kShoutcast,
                 [](const SessionTimers&) {
                   return HttpReply({{0, "invalid password\r\n"}}, true, true, "The server refused the password.");
                 }},
        CauseRow{"ShoutcastClosesWithoutAnswer", kShoutcast,
                 [](const SessionTimers&) { return HttpReply({}, true, true, "The server closed the connection."); }},
        CauseRow{"RtspPortClosed", kRtsp, [](const SessionTimers&) { return Refusing(false); }, true},
        CauseRow{"RtspConnectNeverCompletes", kRtsp,
                 [](const SessionTimers& timers) {
                   return Hanging("No answer within " + Seconds(timers.connectTimeoutMs) + ".");
                 },
                 true},
        // The server challenges, and then refuses the credentials the client answered with.
        CauseRow{"RtspWrongPassword", kRtsp,
                 [](const SessionTimers&) {
                   return Rtsp({{{test::Challenge(), test::Challenge()}}}, "The server refused the password.");
                 }},
        CauseRow{"RtspSetupRefused", kRtsp,
                 [](const SessionTimers&) {
                   return Rtsp({{{test::Ok(), test::Refuse(404)}}}, "The server answered: 404 Refused.");
                 }},
        CauseRow{"RtspSilentAfterAnnounce", kRtsp,
                 [](const SessionTimers& timers) {
                   return Rtsp({{{test::Silent()}}}, "No answer within " + Seconds(timers.replyTimeoutMs) + ".");
                 }},
        CauseRow{"RtspClosesInsteadOfAnswering", kRtsp,
                 [](const SessionTimers&) {
                   return Rtsp({{{test::CloseInstead()}}}, "The server closed the connection.");
                 }}),
    [](const ::testing::TestParamInfo<CauseRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv
