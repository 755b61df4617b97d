// The RTSP response reader on a real connection: a scripted loopback peer writes the input's
// bytes in chunks of the input's choosing (with short pauses, so the reader finds the
// connection empty mid-response), then ends as the input says: it closes, stays silent until
// the reader's time-out, sets the stop event or resets the connection. The reader is the push
// client's: RtspResponseBuffer over RtspConnectionIo, with the receive time-out shortened.
//
// Input: byte 0 how the peer ends (low two bits), bytes 1-2 the seed of the chunk plan, then
// the bytes the server sends.
//
// Whatever the chunks, the reader must read what it reads from the same bytes in one piece:
// every response it returns is the one the scripted reader returns at that place, and when the
// peer closes, the two agree to the end, the last error included.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "loopback_peer.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"
#include "rtp/rtsp_connection_io.h"
#include "rtp/rtsp_message.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class PeerEnd : uint8_t { Close = 0, Silent = 1, Stop = 2, Reset = 3 };

// A peer that closes ends every wait with its close, so the bound only has to outlast a
// machine that is busy; a silent one is waited out, and that must cost little per input.
constexpr int kReceiveTimeoutMs = 5000;
constexpr int kSilentTimeoutMs = 5;
constexpr auto kPause = 100us;
constexpr size_t kMaxChunkBytes = 256;
constexpr int kConnectWaitMs = 5000;

struct ReadOutcome {
  std::vector<std::string> texts;
  std::string lastError;  // of the read that ended the run
};

ReadOutcome ReadAll(const qv::ReceiveExactFn& receive) {
  ReadOutcome outcome;
  qv::RtspResponseBuffer response;
  for (;;) {
    std::string lastError;
    const size_t length = response.Read(receive, lastError);
    if (length == 0) {
      outcome.lastError = lastError;
      return outcome;
    }
    QV_FUZZ_CHECK(response.text().size() == length && response.text().ends_with("\r\n\r\n"));
    outcome.texts.emplace_back(response.text());
  }
}

// The same bytes, read from memory in one piece.
ReadOutcome ReadScripted(std::string_view bytes) {
  size_t position = 0;
  return ReadAll([&](std::span<uint8_t> buffer) {
    if (buffer.size() > bytes.size() - position) {
      position = bytes.size();
      return -1;
    }
    std::copy_n(bytes.data() + position, buffer.size(), buffer.begin());
    position += buffer.size();
    return static_cast<int>(buffer.size());
  });
}

void Resetting(int fd) {
  linger abort{};
  abort.l_onoff = 1;
  abort.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto end = static_cast<PeerEnd>(data[0] & 3);
  const uint32_t seed = (uint32_t{data[1]} << 8) | data[2];
  const std::string bytes(qv::fuzz::Text(data + 3, size - 3));

  static qv::test::LoopbackListener listener;
  QV_FUZZ_CHECK(listener.ok());

  qv::TcpSocket socket;
  QV_FUZZ_CHECK(socket.Open(/*noLinger=*/true, /*sendBufferBytes=*/0));
  QV_FUZZ_CHECK(socket.Connect("127.0.0.1", listener.port()) != qv::TcpSocket::ConnectStatus::Failed);
  qv::UniqueFd peer = listener.Accept(kConnectWaitMs);
  QV_FUZZ_CHECK(peer.valid());
  const auto connectDeadline = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  while (!socket.IsWritable(1)) QV_FUZZ_CHECK(Clock::now() < connectDeadline);

  qv::Event sessionStop(qv::Event::Mode::ManualReset);
  qv::Event stop(qv::Event::Mode::ManualReset);
  qv::Event aborted(qv::Event::Mode::ManualReset);
  qv::Event readerDone(qv::Event::Mode::ManualReset);
  qv::RtspConnectionIo io(socket, sessionStop, stop, aborted,
                          end == PeerEnd::Silent ? kSilentTimeoutMs : kReceiveTimeoutMs);

  std::thread server([&] {
    qv::fuzz::ChunkPlan plan(seed);
    for (size_t at = 0; at < bytes.size();) {
      const size_t chunk = std::min(plan.NextSize(kMaxChunkBytes), bytes.size() - at);
      if (!qv::test::WriteAll(peer.get(), bytes.substr(at, chunk))) break;
      at += chunk;
      if (plan.PauseAfter()) std::this_thread::sleep_for(kPause);
    }
    switch (end) {
      case PeerEnd::Close:
        ::shutdown(peer.get(), SHUT_WR);
        break;
      case PeerEnd::Silent:
        break;
      case PeerEnd::Stop:
        stop.Set();
        break;
      case PeerEnd::Reset:
        Resetting(peer.get());
        peer.reset();
        break;
    }
    // The connection stays open until the reader is through, so its close is never the
    // reason a silent peer's read ends.
    qv::WaitForEvent(readerDone, 4 * kReceiveTimeoutMs);
  });

  const ReadOutcome streamed = ReadAll(io.Receiver());
  readerDone.Set();
  server.join();
  socket.Close();
  peer.reset();

  const ReadOutcome scripted = ReadScripted(bytes);
  // A busy machine may hold the peer back past the short time-out of a silent peer, and a
  // stop or a reset may overtake bytes still on their way: those runs may end early.
  QV_FUZZ_CHECK(streamed.texts.size() <= scripted.texts.size());
  QV_FUZZ_CHECK(std::equal(streamed.texts.begin(), streamed.texts.end(), scripted.texts.begin()));
  if (end == PeerEnd::Close) {
    QV_FUZZ_CHECK(streamed.texts.size() == scripted.texts.size());
    // A response longer than the buffer ends both runs without an error text.
    QV_FUZZ_CHECK(streamed.lastError == scripted.lastError);
    QV_FUZZ_CHECK(!aborted.IsSet());
  }
  if (end == PeerEnd::Stop && streamed.texts.size() < scripted.texts.size()) {
    // Only the stop can have ended it early here, and a stop marks the stream aborted.
    QV_FUZZ_CHECK(aborted.IsSet());
  }
  return 0;
}
