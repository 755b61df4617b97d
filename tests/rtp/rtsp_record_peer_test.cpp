// The record exchange against the RTSP servers people run: ffmpeg's listen mode and
// GStreamer's RTSP server (with Digest). A small push built from this module's pieces sends
// a real AAC tone; what the server writes out must be the frames that were sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adts.h"
#include "media_tools.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "process.h"
#include "rtp/rtcp_builder.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtsp_connection_io.h"
#include "rtp/rtsp_message.h"
#include "rtp/rtsp_requests.h"
#include "rtp/sdp_builder.h"
#include "rtsp_receiver.h"
#include "temp_dir.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kServerExitMs = 10000;
constexpr int kFramePaceMs = 23;  // 1024 samples at 44.1 kHz: the server sees a live stream
// AAC LC (2), 44100 Hz (index 4), 2 channels: 00010 0100 0010 000.
constexpr const char* kToneConfig = "1210";

struct PushOutcome {
  std::vector<uint32_t> codes;  // status codes in the order of the requests
  std::string lastError;
  int packetsSent = 0;
};

// ANNOUNCE (again with Digest after a 401), SETUP, RECORD, a sender report, the frames paced
// as a live stream, TEARDOWN.
PushOutcome Push(int port, const std::vector<std::vector<uint8_t>>& frames, const std::string& user,
                 const std::string& password) {
  PushOutcome outcome;
  TcpSocket socket;
  Event sessionStop(Event::Mode::ManualReset), stop(Event::Mode::ManualReset), aborted(Event::Mode::ManualReset);
  RtspConnectionIo io(socket, sessionStop, stop, aborted);
  if (!socket.Open(true, 0) || socket.Connect("127.0.0.1", port) == TcpSocket::ConnectStatus::Failed ||
      !socket.IsWritable(2000)) {
    outcome.lastError = "no connection";
    return outcome;
  }
  RandomSource random;
  AacHbrPacketizer packetizer = AacHbrPacketizer::WithRandomIds(random);
  packetizer.SetTimestampStep(1024);
  const std::string url = PresentationUrl("127.0.0.1", port, "live.sdp");
  const std::string sdp =
      BuildAnnounceSdp({"Tone", "A test tone", 44100, 2, kToneConfig}, "127.0.0.1", random, RtspExchange::Record);
  DigestCredentials credentials;
  RtspResponseBuffer response;
  auto ask = [&](const std::string& request) {
    uint32_t code = 0;
    if (io.SendAll(request) != static_cast<int>(request.size()) || response.Read(io.Receiver(), outcome.lastError) == 0 ||
        !ParseStatusCode(SplitLines(response.text()).front(), code, outcome.lastError)) {
      return false;
    }
    outcome.codes.push_back(code);
    return code == 200;
  };

  if (!ask(BuildAnnounceRequest(url, packetizer.NextSequence(), credentials, sdp))) {
    if (outcome.codes.empty() || outcome.codes.back() != 401) return outcome;
    DigestCredentials offered{user, password, "", ""};
    for (std::string_view line : SplitLines(response.text())) {
      if (ParseDigestChallenge(line, offered.realm, offered.nonce)) break;
    }
    if (!ask(BuildAnnounceRequest(url, packetizer.NextSequence(), offered, sdp))) return outcome;
    credentials = offered;
  }
  if (!ask(BuildSetupRequest(url, packetizer.NextSequence(), BuildTransportLine(RtspExchange::Record, 0),
                             credentials))) {
    return outcome;
  }
  std::string session;
  for (std::string_view line : SplitLines(response.text())) {
    if (auto id = ParseSessionId(line)) session = *id;
  }
  if (!ask(BuildStartRequest(RtspExchange::Record, url, packetizer.NextSequence(), session, credentials))) {
    return outcome;
  }
  SenderReportBuilder reports(packetizer.ssrc());
  std::vector<uint8_t> rtcp;
  BuildInterleavedFrame(kRtcpChannel, {reports.Build(44100, packetizer.timestampBase(), 0, 0)}, rtcp);
  io.SendAll(rtcp);
  for (const auto& frame : frames) {
    if (io.SendAll(packetizer.BuildInterleaved(frame, kRtpChannel)) <= 0) return outcome;
    ++outcome.packetsSent;
    std::this_thread::sleep_for(std::chrono::milliseconds(kFramePaceMs));
  }
  io.SendAll(BuildTeardownRequest(url, packetizer.NextSequence(), session, credentials));
  // The connection stays until the server has the TEARDOWN: its answer, or its close (ffmpeg
  // ends without a word).
  std::string ignored;
  response.Read(io.Receiver(), ignored);
  return outcome;
}

class RecordPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::RtspReceiver::Unavailable(test::RtspReceiver::Kind::Ffmpeg); !why.empty()) {
      GTEST_FAIL() << why;
    }
    ASSERT_TRUE(dir_.ok());
    // One second of a 440 Hz tone, AAC LC 44.1 kHz stereo in ADTS.
    tone_ = test::EncodeAdtsTone(1, 44100, 2, 64);
    frames_ = test::AdtsPayloads(tone_);
    ASSERT_GT(frames_.size(), 40u);
  }

  test::TempDir dir_{"qv-rtsp"};
  std::vector<uint8_t> tone_;
  std::vector<std::vector<uint8_t>> frames_;
};

TEST_F(RecordPeerTest, FfmpegTakesTheRecordExchangeAndWritesTheFramesSent) {
  test::RtspReceiver receiver;
  ASSERT_TRUE(receiver.Start(test::RtspReceiver::Kind::Ffmpeg, dir_.path())) << receiver.Log();
  const PushOutcome outcome = Push(receiver.port(), frames_, "", "");
  EXPECT_EQ(outcome.codes, (std::vector<uint32_t>{200, 200, 200})) << outcome.lastError;
  EXPECT_EQ(outcome.packetsSent, static_cast<int>(frames_.size()));
  EXPECT_EQ(receiver.WaitExit(kServerExitMs), 0);
  // ffmpeg copies the access units into ADTS with the config of the SDP: the file it writes is
  // the file the frames came from.
  EXPECT_EQ(test::ReadFileBytes(receiver.output()), tone_);
}

TEST_F(RecordPeerTest, GStreamerTakesTheRecordExchangeWithDigest) {
  test::RtspReceiver receiver;
  ASSERT_TRUE(receiver.Start(test::RtspReceiver::Kind::GStreamer, dir_.path(), "talvo", "s3cret")) << receiver.Log();
  const PushOutcome outcome = Push(receiver.port(), frames_, "talvo", "s3cret");
  // 401 to the bare ANNOUNCE, then ANNOUNCE, SETUP and RECORD accepted with their digests.
  EXPECT_EQ(outcome.codes, (std::vector<uint32_t>{401, 200, 200, 200})) << outcome.lastError;
  EXPECT_EQ(outcome.packetsSent, static_cast<int>(frames_.size()));
  // The depayloader hands on each access unit whole; aacparse writes ADTS headers of its own.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (test::AdtsPayloads(test::ReadFileBytes(receiver.output())).size() < frames_.size() &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(test::AdtsPayloads(test::ReadFileBytes(receiver.output())), frames_);
}

}  // namespace
}  // namespace qv
