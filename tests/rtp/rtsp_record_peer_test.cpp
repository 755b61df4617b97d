// The record exchange against the RTSP servers people run: ffmpeg's listen mode and
// GStreamer's RTSP server (with Digest). A small push built from this module's pieces sends
// a real AAC tone; what the server writes out must be the frames that were sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"
#include "rtp/rtcp_builder.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtsp_connection_io.h"
#include "rtp/rtsp_message.h"
#include "rtp/rtsp_requests.h"
#include "rtp/sdp_builder.h"
#include "process.h"
#include "rtsp_receiver.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kServerStartMs = 10000;
constexpr int kServerExitMs = 10000;
constexpr int kFramePaceMs = 23;  // 1024 samples at 44.1 kHz: the server sees a live stream
// AAC LC (2), 44100 Hz (index 4), 2 channels: 00010 0100 0010 000.
constexpr const char* kToneConfig = "1210";

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qv-rtsp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool WaitListening(int port) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kServerStartMs);
  while (Clock::now() < deadline) {
    if (test::IsListeningOnLoopback(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The raw access units of an ADTS file.
std::vector<std::vector<uint8_t>> AdtsPayloads(const std::vector<uint8_t>& adts) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t p = 0; p + 7 <= adts.size();) {
    const size_t length = ((adts[p + 3] & 3u) << 11) | (size_t{adts[p + 4]} << 3) | (adts[p + 5] >> 5);
    const size_t header = (adts[p + 1] & 1) ? 7 : 9;  // without or with CRC
    if (length < header || p + length > adts.size()) break;
    frames.emplace_back(adts.begin() + static_cast<std::ptrdiff_t>(p + header),
                        adts.begin() + static_cast<std::ptrdiff_t>(p + length));
    p += length;
  }
  return frames;
}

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
  // Give the server the TEARDOWN before the connection goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return outcome;
}

class RecordPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("ffmpeg")) GTEST_FAIL() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    ASSERT_FALSE(dir_.path().empty());
    // One second of a 440 Hz tone, AAC LC 44.1 kHz stereo in ADTS.
    test::ChildProcess encoder;
    ASSERT_TRUE(encoder.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=1:sample_rate=44100", "-ac", "2", "-c:a", "aac",
                               "-b:a", "64k", (dir_.path() / "tone.aac").string()},
                              dir_.path() / "encode.log"));
    ASSERT_EQ(encoder.WaitExit(20000), 0);
    tone_ = ReadFile(dir_.path() / "tone.aac");
    frames_ = AdtsPayloads(tone_);
    ASSERT_GT(frames_.size(), 40u);
  }

  TempDir dir_;
  std::vector<uint8_t> tone_;
  std::vector<std::vector<uint8_t>> frames_;
};

TEST_F(RecordPeerTest, FfmpegTakesTheRecordExchangeAndWritesTheFramesSent) {
  const int port = test::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const fs::path out = dir_.path() / "ffmpeg-out.aac";
  test::ChildProcess server;
  ASSERT_TRUE(server.Start({"ffmpeg", "-nostdin", "-loglevel", "warning", "-rtsp_flags", "listen", "-listen_timeout", "20",
                            "-i", "rtsp://127.0.0.1:" + std::to_string(port) + "/live.sdp", "-c", "copy", "-f",
                            "adts", out.string()},
                           dir_.path() / "ffmpeg.log"));
  ASSERT_TRUE(WaitListening(port));
  const PushOutcome outcome = Push(port, frames_, "", "");
  EXPECT_EQ(outcome.codes, (std::vector<uint32_t>{200, 200, 200})) << outcome.lastError;
  EXPECT_EQ(outcome.packetsSent, static_cast<int>(frames_.size()));
  EXPECT_EQ(server.WaitExit(kServerExitMs), 0);
  // ffmpeg copies the access units into ADTS with the config of the SDP: the file it writes is
  // the file the frames came from.
  EXPECT_EQ(ReadFile(out), tone_);
}

constexpr const char* kGstServer = R"(
import sys, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0'); gi.require_version('GstRtsp', '1.0')
from gi.repository import Gst, GstRtspServer, GstRtsp, GLib
Gst.init(None)
port, out = sys.argv[1], sys.argv[2]
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1'); server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
factory.set_launch('( rtpmp4gdepay name=depay0 ! aacparse ! audio/mpeg,stream-format=adts ! '
                   'filesink buffer-mode=2 location=%s )' % out)
auth = GstRtspServer.RTSPAuth()
auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
token = GstRtspServer.RTSPToken()
token.set_string('media.factory.role', 'user')
auth.add_digest('talvo', 's3cret', token)
permissions = GstRtspServer.RTSPPermissions()
permissions.add_permission_for_role('user', 'media.factory.access', True)
permissions.add_permission_for_role('user', 'media.factory.construct', True)
factory.set_permissions(permissions)
server.set_auth(auth)
server.get_mount_points().add_factory('/live.sdp', factory)
server.attach(None)
loop = GLib.MainLoop()
GLib.timeout_add_seconds(30, loop.quit)
loop.run()
)";

TEST_F(RecordPeerTest, GStreamerTakesTheRecordExchangeWithDigest) {
  const char* python = "/usr/bin/python3";
  if (::access(python, X_OK) != 0) GTEST_FAIL() << "no system Python for the GStreamer bindings";
  const fs::path script = dir_.path() / "server.py";
  std::ofstream(script) << kGstServer;
  const int port = test::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const fs::path out = dir_.path() / "gst-out.aac";
  test::ChildProcess server;
  ASSERT_TRUE(server.Start({python, script.string(), std::to_string(port), out.string()}, dir_.path() / "gst.log"));
  if (!WaitListening(port)) {
    if (const auto code = server.WaitExit(0)) {
      GTEST_FAIL() << "the GStreamer RTSP server did not start (exit " << *code << ")";
    }
    FAIL() << "the GStreamer RTSP server does not listen";
  }
  const PushOutcome outcome = Push(port, frames_, "talvo", "s3cret");
  // 401 to the bare ANNOUNCE, then ANNOUNCE, SETUP and RECORD accepted with their digests.
  EXPECT_EQ(outcome.codes, (std::vector<uint32_t>{401, 200, 200, 200})) << outcome.lastError;
  EXPECT_EQ(outcome.packetsSent, static_cast<int>(frames_.size()));
  // The depayloader hands on each access unit whole; aacparse writes ADTS headers of its own.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (AdtsPayloads(ReadFile(out)).size() < frames_.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(AdtsPayloads(ReadFile(out)), frames_);
}

}  // namespace
}  // namespace qv
