// The RTSP session pushing to a scripted RTSP peer on loopback: the requests and their CSeq
// numbers, Digest, the RTP sequence numbers that follow them, the sender reports, TEARDOWN,
// the exchange chosen after a refusal, the retry paths after a failure and after a connect that
// never completes (on shortened timers, and once each on the program's 10 s and 20 s), a stop
// cutting every wait short, and a peer that floods the connection while the stream runs. The
// session runs for real: a private sound server gives paced capture of a known tone.
#include "session/encoder_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "recording_observer.h"
#include "rtp/rtcp_builder.h"
#include "rtp/rtsp_digest.h"
#include "rtsp_peer.h"
#include "session/session_factory.h"
#include "session/stream_request.h"
#include "short_timers.h"
#include "sound_server.h"
#include "tone.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::Answer;
using test::Be16;
using test::Be32;
using test::Challenge;
using test::CloseInstead;
using test::ConnectionLog;
using test::IndexOf;
using test::IsLost;
using test::IsStep;
using test::kPeerNonce;
using test::kPeerRealm;
using test::kPeerSessionId;
using test::Ok;
using test::PeerRequest;
using test::PeerUnit;
using test::RecordingObserver;
using test::Refuse;
using test::ScriptedRtspPeer;
using test::SdpLines;
using test::SetupOk;
using test::Silent;

constexpr int kRtpPreset = 11;  // AAC LC stereo 64 kbit/s at 44.1 kHz: 1024 samples per frame
constexpr uint32_t kLcSamplesPerFrame = 1024;
constexpr double kFramesPerSecond = 44100.0 / kLcSamplesPerFrame;
constexpr const char* kPath = "live.sdp";
// The captured tone: 1 kHz at 12000 of 32768 in both channels.
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 12000.0 / 32768.0;
constexpr int kToneSeconds = 60;
// The first capture block of an idle null sink can take about 2 s.
constexpr auto kFirstPacketWait = 8s;
constexpr auto kStopBound = 500ms;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class PushSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sound_ = new test::SoundServer();
    if (!sound_->Start()) return;
    // Longer than any test streams.
    inputReady_ =
        sound_->UseFileInput("tone.raw", test::TonePcm(44100, 2, kToneSeconds, kToneAmplitude, kToneHz));
  }
  static void TearDownTestSuite() {
    delete sound_;
    sound_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sound_ != nullptr && sound_->IsRunning()) << "no sound server";
    ASSERT_TRUE(inputReady_) << "cannot write the tone input";
  }

  static StreamParams Params(const std::string& host, int port, const std::string& user = "",
                             const std::string& password = "", const std::string& title = "") {
    StreamRequest v;
    v.destination = Destination::RtspPush;
    v.url = "rtsp://" + host;
    v.port = port;
    v.fileName = kPath;
    v.user = user;
    v.password = password;
    v.presetIndex = kRtpPreset;
    v.name = "Push Test";
    v.description = "A scripted peer";
    v.title = title;
    v.deviceKey = "alsa:qvtest";
    v.metersOn = false;
    return *BuildRtspStreamParams(v);
  }

  // Starts a session, on the program's timers unless others are given; the caller stops it.
  std::unique_ptr<EncoderSession> StartSession(const StreamParams& params, const SessionTimers& timers = {}) {
    auto session = CreateSession(params.type, observer_, timers);
    if (session) session->StartSession(params);
    return session;
  }

  // StopSession's duration.
  static Clock::duration Stop(std::unique_ptr<EncoderSession>& session) {
    const auto t0 = Clock::now();
    session->StopSession();
    const auto took = Clock::now() - t0;
    session.reset();
    return took;
  }

  static test::SoundServer* sound_;
  static inline bool inputReady_ = false;
  RecordingObserver observer_{/*keepLevels=*/false};
};

test::SoundServer* PushSessionTest::sound_ = nullptr;

// Checks what one streaming connection carried, from the start request on: first a sender
// report with zero counts, then RTP with consecutive sequence numbers from firstSequence and
// timestamps one frame apart, all under one SSRC; the TEARDOWN continues the numbers.
void CheckStream(const ConnectionLog& log, size_t startIndex, uint16_t firstSequence, bool teardownExpected) {
  ASSERT_FALSE(log.units.empty());
  // Nothing interleaved before the stream was started.
  EXPECT_EQ(log.units.front().requestsBefore, startIndex + 1);
  const PeerUnit& first = log.units.front();
  ASSERT_EQ(first.channel, 1) << "the first unit after the start is the sender report";
  ASSERT_EQ(first.payload.size(), kSenderReportBytes);
  EXPECT_EQ(first.payload[0], 0x80);
  EXPECT_EQ(first.payload[1], 200);
  EXPECT_EQ(Be32(first.payload, 20), 0u) << "packet count";
  EXPECT_EQ(Be32(first.payload, 24), 0u) << "octet count";
  const uint32_t ssrc = Be32(first.payload, 4);

  const std::vector<const PeerUnit*> rtp = log.Units(0);
  ASSERT_GE(rtp.size(), 20u);
  const uint32_t firstTimestamp = Be32(rtp[0]->payload, 4);
  for (size_t i = 0; i < rtp.size(); ++i) {
    const std::vector<uint8_t>& p = rtp[i]->payload;
    ASSERT_GE(p.size(), 17u);
    ASSERT_EQ(p[0], 0x80);
    ASSERT_EQ(p[1], 0xE0);
    ASSERT_EQ(Be16(p, 2), static_cast<uint16_t>(firstSequence + i)) << "packet " << i;
    ASSERT_EQ(Be32(p, 4), firstTimestamp + static_cast<uint32_t>(i) * kLcSamplesPerFrame) << "packet " << i;
    ASSERT_EQ(Be32(p, 8), ssrc);
    ASSERT_EQ(Be16(p, 12), 16);
    ASSERT_EQ(Be16(p, 14), static_cast<uint16_t>((p.size() - 16) << 3)) << "AU header of packet " << i;
  }
  const auto teardown = std::find_if(log.requests.begin(), log.requests.end(),
                                     [](const PeerRequest& r) { return r.method == "TEARDOWN"; });
  if (!teardownExpected) {
    EXPECT_EQ(teardown, log.requests.end());
    return;
  }
  ASSERT_NE(teardown, log.requests.end());
  EXPECT_EQ(teardown->CSeq(), static_cast<uint16_t>(firstSequence + rtp.size()))
      << "TEARDOWN continues from the last RTP sequence number";
  EXPECT_EQ(teardown->Header("Session"), kPeerSessionId);
  EXPECT_EQ(teardown->Header("User-Agent"), "Talvo QUORVALET-PC");
}

// ---------------------------------------------------------------------------------------------

struct ExchangeRow {
  const char* name;
  const char* host;  // as typed; a name is resolved and the dotted address used
  std::string user;
  std::string password;
  std::vector<Answer> answers;
  std::vector<std::string> methods;
  std::vector<int> cseqs;
  uint16_t firstSequence;
};

void PrintTo(const ExchangeRow& row, std::ostream* os) { *os << row.name; }

class PushExchangeTest : public PushSessionTest, public ::testing::WithParamInterface<ExchangeRow> {};

TEST_P(PushExchangeTest, RequestsCSeqAndRtpSequenceFollowTheCounter) {
  const ExchangeRow& row = GetParam();
  ScriptedRtspPeer peer({{row.answers}});
  ASSERT_NE(peer.port(), 0);
  auto session = StartSession(Params(row.host, peer.port(), row.user, row.password));
  ASSERT_TRUE(peer.WaitForRtp(0, 30, kFirstPacketWait + 2s)) << "no RTP";
  ASSERT_TRUE(observer_.WaitFor(IsStep(SessionStep::Connected), 1, 1s));
  const auto stopTook = Stop(session);
  EXPECT_LT(stopTook, kStopBound);
  ASSERT_TRUE(peer.WaitForClientClose(0, 2s));

  const std::vector<ConnectionLog> logs = peer.Logs();
  ASSERT_EQ(logs.size(), 1u);
  const ConnectionLog& log = logs[0];
  std::vector<std::string> methods = row.methods;
  methods.push_back("TEARDOWN");
  EXPECT_EQ(log.Methods(), methods);
  std::vector<int> cseqs = log.CSeqs();
  cseqs.pop_back();  // the TEARDOWN's, checked against the RTP numbers below
  EXPECT_EQ(cseqs, row.cseqs);

  // The presentation URL carries the dotted address, also when a name was typed.
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/" + kPath;
  for (const PeerRequest& r : log.requests) {
    SCOPED_TRACE(r.method + " CSeq " + std::to_string(r.CSeq()));
    EXPECT_EQ(r.uri, r.method == "SETUP" ? url + "/trackID=1" : url);
    const bool authenticated = !row.user.empty() && r.CSeq() > 1;
    ASSERT_EQ(r.Has("Authorization"), authenticated);
    if (authenticated) {
      const std::string expected = "Digest username=\"" + row.user + "\", realm=\"" + kPeerRealm + "\", nonce=\"" +
                                   kPeerNonce + "\", uri=\"" + url + "\", response=\"" +
                                   DigestResponse(row.user, kPeerRealm, row.password, r.method, url, kPeerNonce) + "\"";
      EXPECT_EQ(r.Header("Authorization"), expected);
    }
  }

  // The record exchange: "a=control:*" at session level, mode=record, RECORD.
  const std::vector<std::string> sdp = SdpLines(log.requests[0].body);
  EXPECT_EQ(log.requests[0].Header("Content-Type"), "application/sdp");
  EXPECT_EQ(log.requests[0].Header("Content-length"), std::to_string(log.requests[0].body.size()));
  EXPECT_EQ(IndexOf(sdp, "a=control:*") + 1, IndexOf(sdp, "m=audio 0 RTP/AVP 96"));
  EXPECT_LT(IndexOf(sdp, "c=IN IP4 127.0.0.1"), sdp.size());
  EXPECT_LT(IndexOf(sdp, "a=rtpmap:96 MPEG4-GENERIC/44100/2"), sdp.size());
  EXPECT_EQ(sdp.back(), "a=control:trackID=1");
  const PeerRequest& setup = log.requests[log.requests.size() - 3];
  EXPECT_EQ(setup.Header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
  const PeerRequest& start = log.requests[log.requests.size() - 2];
  EXPECT_EQ(start.Header("Session"), kPeerSessionId);
  EXPECT_EQ(start.Header("Range"), "npt=0.000-");

  CheckStream(log, log.requests.size() - 2, row.firstSequence, /*teardownExpected=*/true);
  std::printf("[ measured ] %s: CSeq", row.name);
  for (int c : log.CSeqs()) std::printf(" %d", c);
  std::printf(" (TEARDOWN last); RTP sequence %u..%u over %zu packets; stop took %.3f s\n",
              Be16(log.Units(0).front()->payload, 2), Be16(log.Units(0).back()->payload, 2), log.Units(0).size(),
              Seconds(stopTook));
  EXPECT_EQ(observer_.Count(SessionEvent::ConnectionLost), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PushExchangeTest,
    ::testing::Values(ExchangeRow{"WithoutAuthentication", "127.0.0.1", "", "", {Ok(), SetupOk(), Ok()},
                                  {"ANNOUNCE", "SETUP", "RECORD"}, {1, 2, 3}, 4},
                      ExchangeRow{"DigestAfter401HostByName", "localhost", "talvo", "s3cret",
                                  {Challenge(), Ok(), SetupOk(), Ok()},
                                  {"ANNOUNCE", "ANNOUNCE", "SETUP", "RECORD"}, {1, 2, 3, 4}, 5}),
    [](const ::testing::TestParamInfo<ExchangeRow>& row) { return std::string(row.param.name); });

// A refusal at SETUP of the record exchange: no start request, the pause after a failure, the
// retry notice, and the next attempt uses the play exchange. Its PLAY is refused by a closed
// connection (as ffmpeg refuses a PLAY), so the third attempt goes back to the record exchange
// and streams. On timers cut tenfold: the pauses are 1 s here, 10 s in the program (the next
// test waits one of those out).
TEST_F(PushSessionTest, RefusalPausesAndTheNextAttemptSwitchesTheExchange) {
  const SessionTimers timers = test::ShortTimers();
  const double pause = timers.pushFailurePauseMs / 1000.0;
  ScriptedRtspPeer peer({{{Ok(), Refuse(461)}, {Ok(), SetupOk(), CloseInstead()}, {Ok(), SetupOk(), Ok()}}});
  auto session = StartSession(Params("127.0.0.1", peer.port()), timers);
  const auto firstLost = observer_.WaitFor(IsLost(StreamFamily::Rtp), 1, 15s);
  ASSERT_TRUE(firstLost);
  const auto secondLost = observer_.WaitFor(IsLost(StreamFamily::Rtp), 2, 15s);
  ASSERT_TRUE(secondLost);
  ASSERT_TRUE(peer.WaitForRtp(2, 20, kFirstPacketWait + 2s));
  Stop(session);
  ASSERT_TRUE(peer.WaitForClientClose(2, 2s));
  const std::vector<ConnectionLog> logs = peer.Logs();
  ASSERT_EQ(logs.size(), 3u);

  // Attempt 1: record exchange, refused at SETUP; the client leaves without another request.
  EXPECT_EQ(logs[0].Methods(), (std::vector<std::string>{"ANNOUNCE", "SETUP"}));
  EXPECT_EQ(logs[0].requests[1].Header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
  EXPECT_TRUE(logs[0].clientClosed);
  // The pause runs from the refusal's reading, which is after the peer answered; well above it
  // would be the program's own 10 s.
  const double firstPause = Seconds(*firstLost - logs[0].requests[1].answeredAt);
  EXPECT_GE(firstPause, pause - 0.01);
  EXPECT_LT(firstPause, pause + 1.5);

  // Attempt 2: the play exchange, "a=control:*" among the media attributes, mode=receive, PLAY.
  EXPECT_EQ(logs[1].Methods(), (std::vector<std::string>{"ANNOUNCE", "SETUP", "PLAY"}));
  EXPECT_EQ(logs[1].CSeqs(), (std::vector<int>{1, 2, 3}));
  const std::vector<std::string> sdp = SdpLines(logs[1].requests[0].body);
  EXPECT_EQ(IndexOf(sdp, "m=audio 0 RTP/AVP 96") + 2, IndexOf(sdp, "a=control:*"));
  EXPECT_EQ(IndexOf(sdp, "c=IN IP4 127.0.0.1") + 1, IndexOf(sdp, "a=control:*"));
  EXPECT_EQ(logs[1].requests[1].Header("Transport"), "RTP/AVP/TCP;unicast;mode=receive;interleaved=0-1");
  EXPECT_EQ(logs[1].requests[2].Header("Range"), "npt=0.000-");
  const double secondPause = Seconds(*secondLost - logs[1].requests[2].answeredAt);
  EXPECT_GE(secondPause, pause - 0.01);
  EXPECT_LT(secondPause, pause + 1.5);

  // Attempt 3: back to the record exchange, which streams.
  EXPECT_EQ(logs[2].Methods(), (std::vector<std::string>{"ANNOUNCE", "SETUP", "RECORD", "TEARDOWN"}));
  EXPECT_EQ(logs[2].requests[1].Header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
  CheckStream(logs[2], 2, 4, /*teardownExpected=*/true);
  std::printf("[ measured ] pause after the SETUP refusal %.3f s, after the PLAY refusal %.3f s\n", firstPause,
              secondPause);
}

// The program's own pause after a refused exchange, waited out once in real time: 10 s from the
// refusal to the retry notice.
TEST_F(PushSessionTest, TheProgramPausesTenSecondsAfterARefusal) {
  ScriptedRtspPeer peer({{{Ok(), Refuse(461)}}});
  auto session = StartSession(Params("127.0.0.1", peer.port()));
  const auto lost = observer_.WaitFor(IsLost(StreamFamily::Rtp), 1, 20s);
  Stop(session);
  ASSERT_TRUE(lost);
  const std::vector<ConnectionLog> logs = peer.Logs();
  ASSERT_GE(logs.size(), 1u);
  ASSERT_EQ(logs[0].Methods(), (std::vector<std::string>{"ANNOUNCE", "SETUP"}));
  const double paused = Seconds(*lost - logs[0].requests[1].answeredAt);
  std::printf("[ measured ] pause after the SETUP refusal %.3f s\n", paused);
  EXPECT_GE(paused, 9.99);
  EXPECT_LT(paused, 11.5);
}

// The program's own connect time-out, waited out in real time: 20 s, then the next attempt at
// once.
TEST_F(PushSessionTest, ConnectNobodyAnswersIsAnnouncedAfterTwentySecondsAndRetried) {
  test::RefusingPort dead;
  ASSERT_NE(dead.port(), 0);
  auto session = StartSession(Params("127.0.0.1", dead.port()));
  const auto connecting = observer_.WaitFor(IsStep(SessionStep::Connecting), 1, 5s);
  ASSERT_TRUE(connecting);
  const auto lost = observer_.WaitFor(IsLost(StreamFamily::Rtp), 1, 25s);
  ASSERT_TRUE(lost);
  // The next attempt starts at once.
  const auto again = observer_.WaitFor(IsStep(SessionStep::Connecting), 2, 3s);
  ASSERT_TRUE(again);
  const auto stopTook = Stop(session);
  const double waited = Seconds(*lost - *connecting);
  std::printf("[ measured ] connect given up after %.3f s; next attempt %.3f s later; stop took %.3f s\n", waited,
              Seconds(*again - *lost), Seconds(stopTook));
  // The time-out is looked at once a poll: one poll too many would make it 21 s.
  EXPECT_GE(waited, 20.0);
  EXPECT_LT(waited, 21.2);
  EXPECT_LT(*again - *lost, 1s);
  EXPECT_LT(stopTook, kStopBound);
  EXPECT_EQ(observer_.Count(SessionEvent::SessionError), 0u);
}

// STOP ends the connect wait, the wait for an answer and the pause after a failure at once;
// no retry is announced and nothing more is sent.
struct StopRow {
  const char* name;
  bool deadPort;
  std::vector<Answer> answers;
  size_t requestsBeforeStop;  // the stop comes 1.5 s after the peer got this many requests
  std::vector<std::string> methods;
};

void PrintTo(const StopRow& row, std::ostream* os) { *os << row.name; }

class PushStopTest : public PushSessionTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(PushStopTest, StopCutsTheWaitShort) {
  const StopRow& row = GetParam();
  test::RefusingPort dead;
  ScriptedRtspPeer peer({{row.answers}});
  auto session = StartSession(Params("127.0.0.1", row.deadPort ? dead.port() : peer.port()));
  ASSERT_TRUE(observer_.WaitFor(IsStep(SessionStep::Connecting), 1, 5s));
  if (!row.deadPort) {
    ASSERT_TRUE(peer.WaitUntil(
        [&](const std::vector<ConnectionLog>& logs) {
          return !logs.empty() && logs[0].requests.size() >= row.requestsBeforeStop;
        },
        5s));
  }
  std::this_thread::sleep_for(1500ms);
  const auto stopTook = Stop(session);
  std::printf("[ measured ] %s: stop took %.3f s\n", row.name, Seconds(stopTook));
  EXPECT_LT(stopTook, kStopBound);
  EXPECT_EQ(observer_.Count(SessionEvent::ConnectionLost), 0u);
  EXPECT_EQ(observer_.Count(SessionEvent::SessionError), 0u);
  if (!row.deadPort) {
    ASSERT_TRUE(peer.WaitForClientClose(0, 2s));
    const std::vector<ConnectionLog> logs = peer.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].Methods(), row.methods);
    EXPECT_TRUE(logs[0].units.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, PushStopTest,
    ::testing::Values(StopRow{"ConnectWait", true, {}, 0, {}},
                      StopRow{"AnswerWait", false, {Silent()}, 1, {"ANNOUNCE"}},
                      // A SETUP answer without a Session header fails the attempt.
                      StopRow{"PauseAfterSetupWithoutSession", false, {Ok(), Ok()}, 2, {"ANNOUNCE", "SETUP"}}),
    [](const ::testing::TestParamInfo<StopRow>& row) { return std::string(row.param.name); });

// The server writes interleaved data without pause while the stream runs. The stream never
// reads it as anything, yet it drops it as it comes: the peer's writes never stall, far more
// goes through than the connection's buffers could hold, and RTP and the reports keep their
// pace. The second report, one interval later, carries the title handed over while the stream
// runs as an SDES NOTE (an RTP stream carries only titles handed over after its start, never
// the dialog's).
TEST_F(PushSessionTest, IncomingFloodIsDroppedAndTheStreamKeepsItsPace) {
  constexpr auto kRun = 6s;
  const std::string title = "Flood title";
  ScriptedRtspPeer peer({{{Ok(), SetupOk(), Ok()}}, /*flood=*/true});
  auto session = StartSession(Params("127.0.0.1", peer.port(), "", "", "Dialog title"));
  ASSERT_TRUE(peer.WaitForRtp(0, 1, kFirstPacketWait));
  const auto floodFrom = Clock::now();
  session->SetSessionTitle(title);
  std::this_thread::sleep_for(kRun);
  // The flood must outgrow what the buffers on its way could hold, or reading it would not be
  // shown: on a slow machine that takes longer than kRun, so wait for it (bounded).
  uint64_t receiveBufferMax = 0;
  {
    std::ifstream rmem("/proc/sys/net/ipv4/tcp_rmem");
    uint64_t low = 0, initial = 0;
    rmem >> low >> initial >> receiveBufferMax;
  }
  // The peer asks for kFloodSendBuffer; the kernel doubles what it is asked for.
  const uint64_t buffered = receiveBufferMax + 2 * static_cast<uint64_t>(ScriptedRtspPeer::kFloodSendBuffer);
  peer.WaitUntil([&](const std::vector<ConnectionLog>& logs) { return !logs.empty() && logs[0].floodBytes > buffered; },
                 30s);
  const auto flooded = Clock::now();
  Stop(session);
  EXPECT_TRUE(peer.WaitForClientClose(0, 2s));
  const std::vector<ConnectionLog> logs = peer.Logs();
  ASSERT_EQ(logs.size(), 1u);
  const ConnectionLog& log = logs[0];

  const std::vector<const PeerUnit*> rtp = log.Units(0);
  const double span = Seconds(rtp.back()->at - rtp.front()->at);
  double longestGap = 0;
  for (size_t i = 1; i < rtp.size(); ++i) longestGap = std::max(longestGap, Seconds(rtp[i]->at - rtp[i - 1]->at));
  std::printf("[ measured ] flood: %.1f MiB written in %.1f s, longest write stall %.3f s (receive buffer max "
              "%.1f MiB, peer send buffer %d KiB); %zu RTP packets over %.2f s (%.1f/s), longest gap %.3f s\n",
              static_cast<double>(log.floodBytes) / (1 << 20), Seconds(flooded - floodFrom), log.longestFloodStallSeconds,
              static_cast<double>(receiveBufferMax) / (1 << 20), log.floodSendBuffer / 1024, rtp.size(), span,
              static_cast<double>(rtp.size() - 1) / span, longestGap);
  // More went through than both buffers hold: it was read as it came.
  EXPECT_GT(log.floodBytes, receiveBufferMax + static_cast<uint64_t>(log.floodSendBuffer));
  EXPECT_LT(log.longestFloodStallSeconds, 1.0);
  EXPECT_GT(static_cast<double>(rtp.size() - 1) / span, kFramesPerSecond * 0.8);
  EXPECT_LT(longestGap, 0.5);
  CheckStream(log, 2, 4, /*teardownExpected=*/true);

  // Reports: one right after RECORD, the next one interval (5 s) later with the sender's counts
  // as they stood and the title behind it.
  const std::vector<const PeerUnit*> rtcp = log.Units(1);
  ASSERT_GE(rtcp.size(), 2u);
  const PeerUnit& second = *rtcp[1];
  const double interval = Seconds(second.at - rtcp[0]->at);
  EXPECT_NEAR(interval, 5.0, 0.3);
  size_t packetsBefore = 0;
  uint64_t octetsBefore = 0;
  for (const PeerUnit* p : rtp) {
    if (p->at <= second.at) {
      ++packetsBefore;
      octetsBefore += p->payload.size() - 16;
    }
  }
  EXPECT_EQ(Be32(second.payload, 20), packetsBefore);
  EXPECT_EQ(Be32(second.payload, 24), octetsBefore);
  ASSERT_EQ(second.payload.size(), kSenderReportBytes + SdesNoteBytes(title.size()));
  EXPECT_EQ(second.payload[28], 0x81);
  EXPECT_EQ(second.payload[29], 202);
  EXPECT_EQ(second.payload[36], 7);
  EXPECT_EQ(second.payload[37], title.size());
  EXPECT_EQ(std::string(second.payload.begin() + 38, second.payload.begin() + 38 + static_cast<std::ptrdiff_t>(title.size())),
            title);
  std::printf("[ measured ] report interval %.3f s; second report counts %u packets, %u octets\n", interval,
              Be32(second.payload, 20), Be32(second.payload, 24));
}

// The dialog's Title belongs to the HTTP family: whatever an earlier SHOUTcast or Icecast2
// set-up left in it never rides along with an RTP stream's reports. Until a title is handed
// over, the report's NOTE stays empty.
TEST_F(PushSessionTest, TheDialogsTitleNeverReachesTheReports) {
  const std::string stale = "Stale title from an Icecast set-up";
  ScriptedRtspPeer peer({{{Ok(), SetupOk(), Ok()}}});
  auto session = StartSession(Params("127.0.0.1", peer.port(), "", "", stale));
  ASSERT_TRUE(peer.WaitForRtp(0, 1, kFirstPacketWait));
  // One report interval (5 s) later the second report has gone out.
  EXPECT_TRUE(peer.WaitUntil(
      [](const std::vector<ConnectionLog>& logs) { return !logs.empty() && logs[0].Units(1).size() >= 2; }, 10s));
  Stop(session);
  EXPECT_TRUE(peer.WaitForClientClose(0, 2s));
  const std::vector<ConnectionLog> logs = peer.Logs();
  ASSERT_EQ(logs.size(), 1u);
  const std::vector<const PeerUnit*> rtcp = logs[0].Units(1);
  ASSERT_GE(rtcp.size(), 2u);
  for (const PeerUnit* report : rtcp) {
    const std::string bytes(report->payload.begin(), report->payload.end());
    EXPECT_EQ(bytes.find("Stale title"), std::string::npos);
  }
  const PeerUnit& second = *rtcp[1];
  ASSERT_EQ(second.payload.size(), kSenderReportBytes + SdesNoteBytes(0));
  EXPECT_EQ(second.payload[36], 7);  // NOTE
  EXPECT_EQ(second.payload[37], 0);  // of no text
}

}  // namespace
}  // namespace qv
