// Bounded, interruptible I/O on the push connection, with the results the push client and the
// RTP and RTCP senders act on. Every wait ends at its time-out or as soon as the session's
// stop event or the stream's own stop event is set; a wait ended by a stop sets the aborted
// event, after which the stream sends no TEARDOWN.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/deadline.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "rtp/rtsp_message.h"

namespace qv {

class RtspConnectionIo {
 public:
  static constexpr int kSendTimeoutMs = 15000;    // every request, RTP and RTCP unit
  static constexpr int kReceiveTimeoutMs = 10000;  // every receive, that is every byte of an answer
  // One answer as a whole, the interleaved frames the server sends before it included: a
  // server that keeps trickling frames but never answers must not hold a connect for ever.
  static constexpr int kReplyTimeoutMs = 10000;
  static constexpr int kWritableWaitMs = 1;        // the connect poll

  // All four must outlive this object. Both stop events must be manual-reset: a wait here
  // must not consume the signal that the session itself waits for. receiveTimeoutMs is
  // kReceiveTimeoutMs in the program; the stream fuzzer shortens it so that a silent peer
  // costs milliseconds per input. replyTimeoutMs is kReplyTimeoutMs in the program; tests
  // shorten it to see a trickling peer given up on.
  RtspConnectionIo(TcpSocket& socket, Event& sessionStop, Event& stop, Event& aborted,
                   int receiveTimeoutMs = kReceiveTimeoutMs, int replyTimeoutMs = kReplyTimeoutMs);

  // Sends data whole: its size; 0 when a stop ended the wait (aborted is then set); -1 on
  // failure or time-out. A unit cut short leaves the connection's framing broken, so from
  // then on nothing more is sent: 0 while a stop is set, -1 otherwise.
  int SendAll(std::span<const uint8_t> data, int timeoutMs = kSendTimeoutMs);
  int SendAll(std::string_view text, int timeoutMs = kSendTimeoutMs);

  // Receives exactly buffer.size() bytes within the receive time-out (10 s): that size; 0 for
  // an empty buffer or when a stop ended the wait (aborted is then set); -1 on failure,
  // time-out or a connection closed before all came.
  int ReceiveExact(std::span<uint8_t> buffer);

  // ReceiveExact as the response reader takes it.
  ReceiveExactFn Receiver() {
    return [this](std::span<uint8_t> buffer) { return ReceiveExact(buffer); };
  }

  // The same for reading one answer: from now on, every receive through it also ends at the
  // reply time-out, so the answer as a whole gets at most that long, however its bytes trickle
  // in. A receive cut short by it fails as a time-out does (-1).
  ReceiveExactFn ReplyReceiver() {
    const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(replyTimeoutMs_);
    return [this, deadline](std::span<uint8_t> buffer) { return ReceiveExactBefore(buffer, deadline); };
  }

  // True once the connect has completed: writable within 1 ms and no pending error.
  bool IsWritable() { return socket_.IsWritable(kWritableWaitMs); }

  // For a fresh connection on the same socket object: forgets a unit cut short on the old one.
  void ResetFraming() { framingBroken_ = false; }

  // How the last send or receive ended (Done, TimedOut, Closed, ...), and the bound a receive
  // of one answer had as a whole, for telling the operator why an exchange failed.
  TcpSocket::IoStatus lastStatus() const { return lastStatus_; }
  int replyTimeoutMs() const { return std::min(receiveTimeoutMs_, replyTimeoutMs_); }

 private:
  bool AnyStopSet();
  // ReceiveExact with its wait also ended at deadline.
  int ReceiveExactBefore(std::span<uint8_t> buffer, SteadyClock::time_point deadline);
  int ReceiveWithin(std::span<uint8_t> buffer, int timeoutMs);

  TcpSocket& socket_;
  Event& sessionStop_;
  Event& stop_;
  Event& aborted_;
  const int receiveTimeoutMs_;
  const int replyTimeoutMs_;
  bool framingBroken_ = false;
  TcpSocket::IoStatus lastStatus_ = TcpSocket::IoStatus::Done;
};

}  // namespace qv
