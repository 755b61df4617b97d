// The push client's whole conversation with an RTSP server that answers with the input: a
// scripted loopback peer writes the input's bytes in chunks of its choosing and then closes
// its side; the real RtspPushSender announces (answering a Digest challenge), sets the track
// up, starts the stream and, once it plays, sends frames and sender reports while it drains
// whatever the server sends on the connection (receiver reports interleaved as "$" frames,
// or anything else), then tears down.
//
// Input: byte 0 bit 0 the exchange (record, play), bit 1 whether credentials are set; bytes
// 1-2 the seed of the chunk plan; then the bytes the server sends.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "loopback_peer.h"
#include "platform/event.h"
#include "platform/unique_fd.h"
#include "rtp/rtsp_exchange.h"
#include "rtp/rtsp_push_sender.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnectWaitMs = 5000;
constexpr size_t kMaxChunkBytes = 512;
constexpr auto kPause = 100us;
constexpr int kFrames = 8;
constexpr int kFramesPerReport = 3;
constexpr size_t kFrameBytes = 200;
constexpr uint32_t kSamplesPerFrame = 1024;
// The server's side stays open until the client is through; this only bounds a client that
// never finishes, which the fuzzer's own time-out reports first.
constexpr int kPeerHoldMs = 60000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const qv::RtspExchange exchange = (data[0] & 1) ? qv::RtspExchange::Play : qv::RtspExchange::Record;
  const bool credentials = (data[0] & 2) != 0;
  const uint32_t seed = (uint32_t{data[1]} << 8) | data[2];
  const std::string bytes(qv::fuzz::Text(data + 3, size - 3));

  static qv::test::LoopbackListener listener;
  QV_FUZZ_CHECK(listener.ok());

  qv::Event sessionStop(qv::Event::Mode::ManualReset);
  qv::Event clientDone(qv::Event::Mode::ManualReset);
  qv::RtspPushSender sender(sessionStop, exchange);
  QV_FUZZ_CHECK(sender.OpenPushConnection("127.0.0.1", listener.port(), "live.sdp", 0) !=
                qv::TcpSocket::ConnectStatus::Failed);
  qv::UniqueFd peer = listener.Accept(kConnectWaitMs);
  QV_FUZZ_CHECK(peer.valid());
  const auto connectDeadline = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  while (!sender.IsWritable()) QV_FUZZ_CHECK(Clock::now() < connectDeadline);

  std::thread server([&] {
    qv::fuzz::ChunkPlan plan(seed);
    for (size_t at = 0; at < bytes.size();) {
      const size_t chunk = std::min(plan.NextSize(kMaxChunkBytes), bytes.size() - at);
      if (!qv::test::WriteAll(peer.get(), bytes.substr(at, chunk))) break;
      at += chunk;
      if (plan.PauseAfter()) std::this_thread::sleep_for(kPause);
    }
    // Every read of the client ends here at the latest: with the bytes or with the close.
    ::shutdown(peer.get(), SHUT_WR);
    qv::WaitForEvent(clientDone, kPeerHoldMs);
  });

  const std::string user = credentials ? "source" : "";
  const std::string password = credentials ? "hackme" : "";
  if (sender.AnnounceWithAuth(user, password, "Fuzz", "A stream", 44100, 2, 64000, "1210") &&
      sender.SetupTrack()) {
    QV_FUZZ_CHECK(!sender.pushState().sessionId.empty());
    if (sender.StartStream()) {
      QV_FUZZ_CHECK(sender.playing());
      sender.SetTimestampStep(kSamplesPerFrame);
      sender.SetTitle("Artist - Title");
      const std::vector<uint8_t> frame(kFrameBytes, 0x21);
      for (int i = 0; i < kFrames; ++i) {
        if (sender.Send(frame) < 0) break;
        if (i % kFramesPerReport == 0) sender.SendReport();
      }
    } else {
      QV_FUZZ_CHECK(!sender.playing());
    }
  }
  sender.Close();
  sender.Stop();
  sender.ResetConnection();
  clientDone.Set();
  server.join();
  return 0;
}
