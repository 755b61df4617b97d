#include "metadata/otsdj_query.h"

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "metadata/title_parsers.h"
#include "platform/deadline.h"
#include "platform/tcp_socket.h"

namespace qv {

namespace {

// 77 bytes into an empty send buffer go out at once; the bound only covers a broken socket.
constexpr int kOtsDjSendTimeoutMs = 5000;

OtsDjResult Failure(int code) { return OtsDjResult{code, std::nullopt}; }

}  // namespace

OtsDjResult QueryOtsDjTitle(const std::string& server, int port, Event& stop) {
  if (stop.IsSet()) return Failure(kOtsDjStopped);
  Event* stops[] = {&stop};
  const auto connectDeadline = SteadyClock::now() + std::chrono::milliseconds(kOtsDjConnectTimeoutMs);

  TcpSocket socket;
  if (!socket.Open(/*noLinger=*/false, /*sendBufferBytes=*/0)) return Failure(kOtsDjSocketFailed);

  const std::optional<in_addr> address = ResolveIpv4(server, MsLeft(connectDeadline), stops);
  if (!address) {
    // The look-up does not say whether it ended by the stop; a manual-reset stop is still set.
    if (stop.mode() == Event::Mode::ManualReset && stop.IsSet()) return Failure(kOtsDjStopped);
    return Failure(kOtsDjNoAddress);
  }

  switch (socket.Connect(*address, port)) {
    case TcpSocket::ConnectStatus::Failed:
      return Failure(kOtsDjConnectFailed);
    case TcpSocket::ConnectStatus::InProgress: {
      const WaitResult w = WaitForAny(stops, MsLeft(connectDeadline), socket.fd(), SocketInterest::Writable);
      if (w.kind == WaitResult::Kind::Event) return Failure(kOtsDjStopped);
      // The time-out, or a socket that turned writable because the connect was refused.
      if (w.kind != WaitResult::Kind::Socket || !socket.IsWritable(0)) return Failure(kOtsDjConnectFailed);
      break;
    }
    case TcpSocket::ConnectStatus::Connected:
      break;
  }

  const std::span<const uint8_t> request(reinterpret_cast<const uint8_t*>(kOtsDjRequest.data()),
                                         kOtsDjRequest.size());
  const TcpSocket::IoResult sent = socket.SendAll(request, kOtsDjSendTimeoutMs, stops);
  switch (sent.status) {
    case TcpSocket::IoStatus::Done:
      break;
    case TcpSocket::IoStatus::Stopped:
      return Failure(kOtsDjStopped);
    case TcpSocket::IoStatus::TimedOut:
      return Failure(sent.bytes == 0 ? kOtsDjNothingSent : kOtsDjSendFailed);
    default:
      return Failure(kOtsDjSendFailed);
  }

  // The server answers and closes; a full buffer or the time-out also ends the reply.
  std::array<uint8_t, kOtsDjReplyMaxBytes> reply{};
  const TcpSocket::IoResult got = socket.ReceiveExact(reply, kOtsDjReplyTimeoutMs, stops);
  switch (got.status) {
    case TcpSocket::IoStatus::Done:
      break;
    case TcpSocket::IoStatus::Stopped:
      return Failure(kOtsDjStopped);
    case TcpSocket::IoStatus::Closed:
      if (got.bytes == 0) return Failure(kOtsDjClosedEmpty);
      break;
    case TcpSocket::IoStatus::TimedOut:
      if (got.bytes == 0) return Failure(kOtsDjReceiveFailed);
      break;
    default:
      return Failure(kOtsDjReceiveFailed);
  }
  socket.Close();
  return OtsDjResult{0, ParseOtsDjReply(std::string_view(reinterpret_cast<const char*>(reply.data()), got.bytes))};
}

}  // namespace qv
