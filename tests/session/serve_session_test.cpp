// The built-in RTSP server inside a session, on a real capture device (a private sound server
// returns a tone): when it starts and what the front end is told, a port in use or an address
// that is not this machine's leaving the stream alone, the session without a destination, and
// a server that stays up, its player connected, while the destination's connection is retried.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "peer_thread.h"
#include "platform/deadline.h"
#include "recording_observer.h"
#include "rtsp_ask.h"
#include "session/encoder_session.h"
#include "session/session_factory.h"
#include "session/stream_request.h"
#include "short_timers.h"
#include "sound_server.h"
#include "preset_index.h"
#include "tone.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::IsEvent;
using test::IsStep;
using test::RecordingObserver;

constexpr auto kConnectWait = 10s;  // the steps up to Connected; no network peer to wait for
constexpr int kAnswerTimeoutMs = 5000;
// An address of the range kept for documentation (192.0.2.0/24): no machine's own, so the
// server cannot bind it. Nothing is sent to it.
constexpr const char* kForeignAddress = "192.0.2.1";

// The record the front ends build, serving on 127.0.0.1:port (0: any free port).
StreamParams ServeParams(Destination destination, int port, const std::string& bindAddress, int preset) {
  StreamRequest v;
  v.destination = destination;
  v.presetIndex = preset;
  v.deviceKey = "alsa:qvtest";
  v.metersOn = false;
  v.url = "127.0.0.1";
  v.fileName = "live.aac";
  RtspServerConfig serve;
  serve.port = port;
  serve.bindAddress = bindAddress;
  v.serve = serve;
  return *BuildStreamParams(v);
}

// The port of "rtsp://127.0.0.1:PORT/live"; 0 for anything else.
int PortOfUrl(const std::string& url) {
  const std::string prefix = "rtsp://127.0.0.1:";
  if (!url.starts_with(prefix) || !url.ends_with("/live")) return 0;
  return std::atoi(url.substr(prefix.size()).c_str());
}

std::string Describe(int fd, const std::string& url, int cseq) {
  return test::AskRtsp(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                               "\r\nAccept: application/sdp\r\n\r\n");
}

// True when the server closes the connection within timeoutMs.
bool ClosedByPeer(int fd, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) != 1) return false;
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

std::vector<SessionStep> Steps(RecordingObserver& observer) {
  std::vector<SessionStep> steps;
  for (const Notification& n : observer.All()) {
    if (n.event == SessionEvent::SessionStatus) steps.push_back(n.step);
  }
  return steps;
}

// The server notifications, and where the first one came among the steps: how many steps
// were shown before it.
struct ServerReports {
  std::vector<Notification> reports;
  size_t stepsBefore = 0;
};
ServerReports ServerNotifications(RecordingObserver& observer) {
  ServerReports out;
  size_t steps = 0;
  for (const Notification& n : observer.All()) {
    if (n.event == SessionEvent::SessionStatus) ++steps;
    if (n.event != SessionEvent::ServerStatus) continue;
    if (out.reports.empty()) out.stepsBefore = steps;
    out.reports.push_back(n);
  }
  return out;
}

class ServeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sound_.Start()) << sound_.Error();
    // 30 s of a 1 kHz tone at half scale, stereo 44.1 kHz: longer than any test reads.
    ASSERT_TRUE(sound_.UseFileInput("tone.raw", test::TonePcm(44100, 2, 30, 0.5, 1000)));
  }

  test::SoundServer sound_;
};

// ---------------------------------------------------------------------------------------------
// Serving only: the steps run as for a destination, "Connected" names none, and the server's
// address (or why it is missing) comes between the encoder's step and the connect step. A
// server that cannot start is said once, with the port, and the stream runs regardless.

struct StartRow {
  const char* name;
  enum class Port { Free, Taken, ForeignAddress } port;
  int preset;
  ServerStatus status;
};

void PrintTo(const StartRow& row, std::ostream* os) { *os << row.name; }

class ServeOnlySessionTest : public ServeSessionTest, public ::testing::WithParamInterface<StartRow> {};

TEST_P(ServeOnlySessionTest, StepsAsForADestinationAndTheServerSaysWhereOrWhyNot) {
  const StartRow& row = GetParam();
  test::LoopbackListener taken;
  ASSERT_TRUE(taken.ok());
  const int port = row.port == StartRow::Port::Free ? 0 : taken.port();
  const std::string address = row.port == StartRow::Port::ForeignAddress ? kForeignAddress : "127.0.0.1";

  RecordingObserver observer(false);
  std::unique_ptr<EncoderSession> session = CreateSession(kStreamServeOnly, observer);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->StartSession(ServeParams(Destination::ServeOnly, port, address, row.preset)));
  ASSERT_TRUE(observer.WaitFor(IsStep(SessionStep::Connected), 1, kConnectWait));
  // The stream runs: blocks go through the encoder and back to the device.
  const auto t0 = Clock::now();
  while (session->blocksRequeued() < 20 && Clock::now() - t0 < 10s) std::this_thread::sleep_for(20ms);
  EXPECT_GE(session->blocksRequeued(), 20u);

  EXPECT_EQ(Steps(observer), (std::vector<SessionStep>{SessionStep::InitEncoder, SessionStep::Connecting,
                                                       SessionStep::InitSound, SessionStep::Connected}));
  for (const Notification& n : observer.All()) {
    if (n.event == SessionEvent::SessionStatus && n.step == SessionStep::Connected) {
      EXPECT_EQ(n.text, "");
    }
  }
  const ServerReports server = ServerNotifications(observer);
  ASSERT_EQ(server.reports.size(), 1u);
  EXPECT_EQ(server.stepsBefore, 1u) << "after the encoder's step, before the connect step";
  const Notification& report = server.reports.front();
  EXPECT_EQ(report.server, row.status);
  EXPECT_EQ(observer.Count(SessionEvent::SessionError), 0u);
  EXPECT_EQ(observer.Count(SessionEvent::ConnectionLost), 0u);

  const std::string portText = std::to_string(taken.port());
  switch (row.port) {
    case StartRow::Port::Free: {
      // Players find the stream there.
      const int served = PortOfUrl(report.text);
      ASSERT_GT(served, 0) << report.text;
      UniqueFd player;
      ASSERT_TRUE(test::ConnectLoopback(player, served, 2000));
      const std::string sdp = Describe(player.get(), report.text, 1);
      EXPECT_TRUE(sdp.starts_with("RTSP/1.0 200")) << sdp;
      EXPECT_NE(sdp.find("MPEG4-GENERIC"), std::string::npos) << sdp;
      // STOP ends the server with the session: the player's connection is closed, the port
      // no longer taken.
      session->StopSession();
      EXPECT_TRUE(ClosedByPeer(player.get(), 2000));
      UniqueFd late;
      EXPECT_FALSE(test::ConnectLoopback(late, served, 1000));
      break;
    }
    case StartRow::Port::Taken:
      EXPECT_EQ(report.text, "RTSP server: port " + portText +
                                 " (address 127.0.0.1) is in use; the stream goes on without it.");
      break;
    case StartRow::Port::ForeignAddress:
      EXPECT_EQ(report.text, "RTSP server: cannot start on port " + portText + " (address " + kForeignAddress +
                                 "); the stream goes on without it.");
      break;
  }
  session->StopSession();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ServeOnlySessionTest,
    ::testing::Values(StartRow{"FreePortAacLc", StartRow::Port::Free, 11, ServerStatus::Serving},
                      StartRow{"FreePortHeAacV2", StartRow::Port::Free, 25, ServerStatus::Serving},
                      StartRow{"PortInUse", StartRow::Port::Taken, 11, ServerStatus::PortInUse},
                      StartRow{"AddressNotOnThisMachine", StartRow::Port::ForeignAddress, 11, ServerStatus::Failed}),
    [](const ::testing::TestParamInfo<StartRow>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Beside a destination that drops: the session retries the connection again and again, and the
// server, started once, keeps its players connected all along; once the destination takes the
// stream again, the same players get it again.

// An Icecast2 look-alike: while it takes sources it answers the SOURCE request and reads the
// stream; told to refuse, it drops the source it has and closes every new connection at once,
// so each login fails and the session arranges its next attempt.
class SwitchablePeer {
 public:
  int port() const { return thread_.port(); }
  void SetTaking(bool taking) { taking_ = taking; }
  std::atomic<int> sources{0};  // SOURCE requests answered
  std::atomic<int> refused{0};  // connections closed at once

 private:
  // Before every accept: the source it holds is read, or dropped when told to refuse.
  void Between() {
    if (source_ && !taking_) source_.reset();
    if (source_) {
      char sink[65536];
      while (::recv(source_.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
  }

  void Serve(UniqueFd fd) {
    if (!taking_) {
      ++refused;
      return;
    }
    const std::string request = thread_.ReadHead(fd.get(), 5s);
    if (!request.starts_with("SOURCE ") || !test::WriteAll(fd.get(), "HTTP/1.0 200 OK\r\n\r\n")) return;
    ++sources;
    source_ = std::move(fd);
  }

  std::atomic<bool> taking_{true};
  UniqueFd source_;  // the source connection taken; only the peer's thread touches it
  test::PeerThread thread_{{.acceptSliceMs = 50}, [this](UniqueFd fd) { Serve(std::move(fd)); },
                           [this] { Between(); }};
};

// A player over RTSP with RTP interleaved on its one connection, driven by hand.
class InterleavedPlayer {
 public:
  // DESCRIBE, SETUP, PLAY; true when PLAY was answered 200.
  bool Play(int port, const std::string& url) {
    if (!test::ConnectLoopback(fd_, port, 2000)) return false;
    const std::string sdp = Describe(fd_.get(), url, 1);
    const size_t control = sdp.rfind("a=control:");
    if (!sdp.starts_with("RTSP/1.0 200") || control == std::string::npos) return false;
    std::string track = sdp.substr(control + 10, sdp.find("\r\n", control) - control - 10);
    if (!track.starts_with("rtsp://")) track = url + "/" + track;
    const std::string setup = test::AskRtsp(
        fd_.get(), "SETUP " + track + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    const size_t at = setup.find("Session: ");
    if (!setup.starts_with("RTSP/1.0 200") || at == std::string::npos) return false;
    session_ = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    const std::string play = test::AskRtsp(
        fd_.get(), "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session_ + "\r\nRange: npt=0-\r\n\r\n");
    return play.starts_with("RTSP/1.0 200");
  }

  // The bytes that came within `window` (RTP and RTCP in their interleaved frames); a closed
  // connection ends the count early.
  size_t BytesWithin(std::chrono::milliseconds window) {
    const auto deadline = Clock::now() + window;
    size_t total = 0;
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, MsLeft(deadline)) != 1) return total;
      char buffer[65536];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }

  // Reads until `quiet` passes without a byte (at most `limit`): true when it went quiet.
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (BytesWithin(quiet) == 0) return true;
    }
    return false;
  }

  // OPTIONS on the connection: true when the server answers it (among whatever interleaved
  // frames still come).
  bool AnswersOptions(int cseq) {
    const std::string cseqLine = "CSeq: " + std::to_string(cseq) + "\r\n";
    if (!test::WriteAll(fd_.get(), "OPTIONS * RTSP/1.0\r\n" + cseqLine + "Session: " + session_ + "\r\n\r\n")) {
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    std::string seen;
    for (;;) {
      const size_t answer = seen.find("RTSP/1.0 200 OK\r\n");
      if (answer != std::string::npos && seen.find(cseqLine, answer) != std::string::npos) return true;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, MsLeft(deadline)) != 1) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
  }

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string session_;
};

TEST_F(ServeSessionTest, PlayersStayConnectedWhileTheDestinationIsRetriedAndTheServerEndsWithTheSession) {
  SwitchablePeer peer;
  ASSERT_GT(peer.port(), 0);
  StreamParams params = ServeParams(Destination::Icecast2, 0, "127.0.0.1", 11);
  params.port = peer.port();

  RecordingObserver observer(false);
  // The retries come a tenth of a second apart instead of the program's second.
  std::unique_ptr<EncoderSession> session = CreateSession(kStreamIcecast2, observer, test::ShortTimers());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->StartSession(params));
  ASSERT_TRUE(observer.WaitFor(IsStep(SessionStep::Connected), 1, kConnectWait));
  const std::string url = ServerNotifications(observer).reports.at(0).text;
  const int served = PortOfUrl(url);
  ASSERT_GT(served, 0) << url;

  InterleavedPlayer player;
  ASSERT_TRUE(player.Play(served, url));
  // 128 kbps of AAC is 16 kB a second; a quarter of that is plenty to tell it flows.
  constexpr size_t kFlowing = 4000;
  EXPECT_GT(player.BytesWithin(2s), kFlowing);

  // The destination goes away and refuses the next attempts: the session retries them.
  peer.SetTaking(false);
  ASSERT_TRUE(observer.WaitFor(IsEvent(SessionEvent::ConnectionLost), 3, 20s)) << peer.refused;
  EXPECT_GE(peer.refused, 2);
  // Nothing to play meanwhile, but the player's connection is the server's as before.
  EXPECT_TRUE(player.WaitQuiet(500ms, 5s));
  EXPECT_TRUE(player.AnswersOptions(4));

  // The destination is back: the same player gets the stream again.
  peer.SetTaking(true);
  ASSERT_TRUE(observer.WaitFor(IsStep(SessionStep::Connected), 2, 20s));
  EXPECT_GT(player.BytesWithin(2s), kFlowing);
  EXPECT_EQ(observer.Count(SessionEvent::ServerStatus), 1u);
  EXPECT_GE(observer.Count(IsStep(SessionStep::InitEncoder)), 3u) << "each attempt makes its encoder again";

  const auto stopStart = Clock::now();
  session->StopSession();
  EXPECT_LT(Clock::now() - stopStart,
            std::chrono::milliseconds(EncoderSession::kStopDoneWaitMs + EncoderSession::kStopJoinWaitMs));
  EXPECT_TRUE(ClosedByPeer(player.fd(), 2000)) << "the server ends with the session";
  EXPECT_EQ(observer.Count(SessionEvent::SessionError), 0u);
}

// ---------------------------------------------------------------------------------------------
// Several outputs: the server plays each one's own encoder, output 1 at /live and a further one
// at the path its name gives, and says where each is.

// A further output whose connection takes every unit, as the serving-only one does.
class AcceptingKind : public OutputKind {
 public:
  class Sink : public StreamSink {
   public:
    void Close() override {}
    int Send(std::span<const uint8_t> unit) override { return static_cast<int>(unit.size()); }
    void SendReport() override {}
    void SetTitle(const std::string&) override {}
    void Stop() override {}
  };
  ConnectResult Connect(Output& output) override {
    output.AdoptSink(std::make_unique<Sink>());
    return {ConnectOutcome::Connected};
  }
  void NotifyConnectionLost(Output&, std::string) override {}
};

TEST_F(ServeSessionTest, EveryOutputIsServedAtItsOwnPathInItsOwnFormat) {
  StreamRequest v;
  v.destination = Destination::ServeOnly;
  v.presetIndex = test::PresetIndex("AAC Stereo 128-kbps 44.1-kHz");
  v.deviceKey = "alsa:qvtest";
  v.metersOn = false;
  RtspServerConfig serve;
  serve.port = 0;
  v.serve = serve;
  OutputRequest mobile;
  mobile.name = "mobile phones";
  mobile.destination = Destination::Icecast2;
  mobile.url = "http://127.0.0.1";
  mobile.port = 8000;
  mobile.presetIndex = test::PresetIndex("aacPlus Mono 8-kbps 24-kHz");
  v.outputs.push_back(mobile);
  const StreamParams params = *BuildStreamParams(v);

  RecordingObserver observer;
  SessionSeams seams;
  seams.makeKind = [](const StreamParams& p) -> std::unique_ptr<OutputKind> {
    if (p.outputName == "mobile phones") return std::make_unique<AcceptingKind>();
    return MakeOutputKind(p);
  };
  EncoderSession session(observer, {}, seams);
  ASSERT_TRUE(session.StartSession(params));
  ASSERT_TRUE(observer.WaitFor(IsStep(SessionStep::Connected), 2, kConnectWait));
  const ServerReports served = ServerNotifications(observer);
  ASSERT_EQ(served.reports.size(), 2u);
  const Notification& main = served.reports[0];
  const Notification& further = served.reports[1];
  EXPECT_EQ(main.outputName, "");
  EXPECT_EQ(further.outputName, "mobile phones");
  const int port = PortOfUrl(main.text);
  ASSERT_GT(port, 0) << main.text;
  EXPECT_EQ(further.text, "rtsp://127.0.0.1:" + std::to_string(port) + "/mobile_phones");

  struct Row {
    std::string url;
    const char* rtpmap;
  };
  // The HE-AAC output's ADTS frames describe their AAC core, at half the rate (the players find
  // the SBR part in the stream).
  const Row rows[] = {{main.text, "MPEG4-GENERIC/44100/2"}, {further.text, "MPEG4-GENERIC/12000/1"}};
  int cseq = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    UniqueFd fd;
    ASSERT_TRUE(test::ConnectLoopback(fd, port, kAnswerTimeoutMs));
    const std::string sdp = Describe(fd.get(), row.url, cseq++);
    EXPECT_TRUE(sdp.starts_with("RTSP/1.0 200")) << sdp;
    EXPECT_NE(sdp.find(row.rtpmap), std::string::npos) << sdp;
  }
  session.StopSession();
  EXPECT_EQ(observer.Count(SessionEvent::SessionError), 0u);
}

}  // namespace
}  // namespace qv
