#include "rtp/rtsp_connection_io.h"

#include <algorithm>

namespace qv {

RtspConnectionIo::RtspConnectionIo(TcpSocket& socket, Event& sessionStop, Event& stop, Event& aborted,
                                   int receiveTimeoutMs, int replyTimeoutMs)
    : socket_(socket),
      sessionStop_(sessionStop),
      stop_(stop),
      aborted_(aborted),
      receiveTimeoutMs_(receiveTimeoutMs),
      replyTimeoutMs_(replyTimeoutMs) {}

bool RtspConnectionIo::AnyStopSet() { return sessionStop_.IsSet() || stop_.IsSet(); }

int RtspConnectionIo::SendAll(std::span<const uint8_t> data, int timeoutMs) {
  if (framingBroken_) {
    // A new unit behind half of an old one would be read as garbage by the server; how the
    // send that broke it ended stays in lastStatus_.
    if (AnyStopSet()) {
      aborted_.Set();
      return 0;
    }
    return -1;
  }
  Event* const stops[] = {&sessionStop_, &stop_};
  const TcpSocket::IoResult result = socket_.SendAll(data, timeoutMs, stops);
  lastStatus_ = result.status;
  if (result.status == TcpSocket::IoStatus::Done) return static_cast<int>(result.bytes);
  if (result.bytes > 0) framingBroken_ = true;
  if (result.status == TcpSocket::IoStatus::Stopped) {
    aborted_.Set();
    return 0;
  }
  return -1;
}

int RtspConnectionIo::SendAll(std::string_view text, int timeoutMs) {
  return SendAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), timeoutMs);
}

int RtspConnectionIo::ReceiveExact(std::span<uint8_t> buffer) { return ReceiveWithin(buffer, receiveTimeoutMs_); }

int RtspConnectionIo::ReceiveExactBefore(std::span<uint8_t> buffer, SteadyClock::time_point deadline) {
  return ReceiveWithin(buffer, std::min(receiveTimeoutMs_, MsLeft(deadline)));
}

int RtspConnectionIo::ReceiveWithin(std::span<uint8_t> buffer, int timeoutMs) {
  if (buffer.empty()) return 0;
  Event* const stops[] = {&sessionStop_, &stop_};
  // An interleaved frame of the server may arrive in several TCP segments: the receive gathers
  // them within the one time-out instead of failing on the first short read.
  const TcpSocket::IoResult result = socket_.ReceiveExact(buffer, timeoutMs, stops);
  lastStatus_ = result.status;
  switch (result.status) {
    case TcpSocket::IoStatus::Done:
      return static_cast<int>(result.bytes);
    case TcpSocket::IoStatus::Stopped:
      aborted_.Set();
      return 0;
    default:
      return -1;
  }
}

}  // namespace qv
