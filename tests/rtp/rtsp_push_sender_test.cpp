// The RTSP push sender on its own against a scripted RTSP peer on loopback: a stop that cuts
// a stalled send short marks the stream aborted and Close then sends no TEARDOWN, and the
// configuration the ANNOUNCE carries for each exchange.
#include "rtp/rtsp_push_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "rtp/rtp_packetizer.h"
#include "rtsp_peer.h"
#include "scripted_reply_peer.h"
#include "set_later.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::ConnectionLog;
using test::IndexOf;
using test::kPeerSessionId;
using test::Ok;
using test::ScriptedRtspPeer;
using test::SdpLines;
using test::SetupOk;

constexpr uint32_t kLcSamplesPerFrame = 1024;
constexpr const char* kPath = "live.sdp";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A stop that cuts a stalled send short marks the stream aborted, and Close then sends no
// TEARDOWN; without the stop it does.

struct AbortRow {
  const char* name;
  bool stopDuringStalledSend;
};

void PrintTo(const AbortRow& row, std::ostream* os) { *os << row.name; }

class StreamObjectTest : public ::testing::TestWithParam<AbortRow> {};

TEST_P(StreamObjectTest, CloseSendsTeardownUnlessAStopCutASendShort) {
  const AbortRow& row = GetParam();
  ScriptedRtspPeer peer({{{Ok(), SetupOk(), Ok()}}, false, /*stallAfterStart=*/row.stopDuringStalledSend});
  Event sessionStop(Event::Mode::ManualReset);
  auto stream = std::make_unique<RtspPushSender>(sessionStop, RtspExchange::Record);
  // A small send buffer, so that a peer that stops reading stalls the sender soon.
  ASSERT_NE(stream->OpenPushConnection("127.0.0.1", peer.port(), kPath, 4096), TcpSocket::ConnectStatus::Failed);
  const auto deadline = Clock::now() + 2s;
  while (!stream->IsWritable() && Clock::now() < deadline) {
  }
  ASSERT_TRUE(stream->AnnounceWithAuth("", "", "n", "d", 44100, 2, 64000, "1210")) << stream->lastError();
  ASSERT_TRUE(stream->SetupTrack()) << stream->lastError();
  ASSERT_TRUE(stream->StartStream()) << stream->lastError();
  EXPECT_TRUE(stream->playing());
  EXPECT_EQ(stream->pushState().sessionId, kPeerSessionId);
  EXPECT_EQ(stream->ReportIntervalSeconds(), 5);
  stream->SetTimestampStep(kLcSamplesPerFrame);

  // A 300-byte frame goes out as 320 bytes.
  const std::vector<uint8_t> small(300, 0x5A);
  EXPECT_EQ(stream->Send(small), 320);

  int last = 0;
  double cutAfter = 0;
  if (row.stopDuringStalledSend) {
    // The peer has stopped reading: the largest frames fill the buffers and a send stalls
    // until the stop cuts it short.
    test::SetLater stopper(sessionStop, 300ms);
    const std::vector<uint8_t> big(AacHbrPacketizer::kMaxFrameBytes, 0x33);
    const auto t0 = Clock::now();
    for (int i = 0; i < 200000 && (last = stream->Send(big)) > 0; ++i) {
    }
    cutAfter = Seconds(Clock::now() - t0);
    stopper.Join();
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(stream->abortedEvent().IsSet());
  } else {
    EXPECT_FALSE(stream->abortedEvent().IsSet());
  }
  stream->Close();
  stream->Stop();
  stream.reset();
  peer.Resume();
  ASSERT_TRUE(peer.WaitForClientClose(0, 5s));
  const ConnectionLog log = peer.Logs()[0];
  const bool teardown = log.Methods().back() == "TEARDOWN";
  EXPECT_EQ(teardown, !row.stopDuringStalledSend);
  if (teardown) {
    EXPECT_EQ(log.requests.back().CSeq(), 5) << "after CSeq 1-3 and RTP packet 4";
  }
  if (row.stopDuringStalledSend) std::printf("[ measured ] send cut short %.3f s after the first frame\n", cutAfter);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamObjectTest,
                         ::testing::Values(AbortRow{"Playing", false}, AbortRow{"StopDuringStalledSend", true}),
                         [](const ::testing::TestParamInfo<AbortRow>& row) { return std::string(row.param.name); });

// The SDP's config is the encoder's text. An odd number of digits (HE-AAC v2: 49 bits) is
// completed to whole octets in the record exchange only, which servers that read it as an
// octet string need; the play exchange sends it as it is.
TEST(StreamObjectAnnounceTest, ConfigIsWholeOctetsInTheRecordExchangeOnly) {
  struct Row {
    RtspExchange exchange;
    std::string config;
    std::string announced;
  };
  const Row rows[] = {{RtspExchange::Record, "1310AD5B32", "1310AD5B32"},
                      {RtspExchange::Record, "131056E598F", "131056E598F0"},
                      {RtspExchange::Play, "131056E598F", "131056E598F"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    ScriptedRtspPeer peer({{{Ok()}}});
    Event sessionStop(Event::Mode::ManualReset);
    RtspPushSender stream(sessionStop, row.exchange);
    ASSERT_NE(stream.OpenPushConnection("127.0.0.1", peer.port(), kPath, 0), TcpSocket::ConnectStatus::Failed);
    const auto deadline = Clock::now() + 2s;
    while (!stream.IsWritable() && Clock::now() < deadline) {
    }
    ASSERT_TRUE(stream.AnnounceWithAuth("", "", "n", "d", 44100, 2, 32000, row.config)) << stream.lastError();
    stream.Stop();
    ASSERT_TRUE(peer.WaitUntil(
        [](const std::vector<ConnectionLog>& logs) { return !logs.empty() && !logs[0].requests.empty(); }, 2s));
    const std::vector<std::string> sdp = SdpLines(peer.Logs().at(0).requests.at(0).body);
    const std::string fmtp = "a=fmtp:96 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                             "indexdeltalength=3;config=" + row.announced;
    EXPECT_LT(IndexOf(sdp, fmtp), sdp.size());
  }
}

// A server that answers ANNOUNCE with nothing but interleaved frames, or with header lines
// that never end in a blank line, each piece well within the per-receive limit: the answer as
// a whole is given up at the reply time-out (shortened here from the program's 10 s), so the
// session can retry instead of waiting as long as the server keeps trickling.
TEST(StreamObjectAnnounceTest, AnAnswerThatTricklesForEverIsGivenUpAtTheReplyBound) {
  constexpr int kReplyBoundMs = 1000;
  constexpr int kPieceEveryMs = 250;
  const struct {
    const char* name;
    std::string first;
    std::string piece;
  } rows[] = {{"empty interleaved frames", "", std::string("$\x01\x00\x00", 4)},
              {"header lines", "RTSP/1.0 200 OK\r\n", "X-P: 1\r\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // About 20 s of pieces after the request's head has come in.
    std::vector<test::ReplySegment> script{{0, row.first}};
    for (int i = 0; i < 80; ++i) script.push_back({kPieceEveryMs, row.piece});
    test::ScriptedReplyPeer peer(std::move(script), /*closeAfter=*/false, [](const std::string& received) {
      return received.find("\r\n\r\n") != std::string::npos;
    });
    Event sessionStop(Event::Mode::ManualReset);
    RtspPushSender stream(sessionStop, RtspExchange::Record, kReplyBoundMs);
    ASSERT_NE(stream.OpenPushConnection("127.0.0.1", peer.port(), kPath, 0), TcpSocket::ConnectStatus::Failed);
    const auto deadline = Clock::now() + 2s;
    while (!stream.IsWritable() && Clock::now() < deadline) {
    }
    const auto t0 = Clock::now();
    EXPECT_FALSE(stream.AnnounceWithAuth("", "", "n", "d", 44100, 2, 64000, "1210"));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(kReplyBoundMs));
    EXPECT_LT(took, 8s) << "the reply bound did not end the read";
    EXPECT_FALSE(stream.abortedEvent().IsSet()) << "a time-out, not a stop";
    EXPECT_TRUE(peer.accepted());
    stream.Stop();
  }
}

}  // namespace
}  // namespace qv
