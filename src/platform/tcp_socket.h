// A TCP client socket for the senders: non-blocking, no lingering on close, shut down in both
// directions before every close, and every send or receive bounded by a time-out and cut short
// by stop events. The HTTP-family and RTP-family senders both build on it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/deadline.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

namespace qv {

// How long a name look-up may take unless the caller gives its own bound.
inline constexpr int kResolveTimeoutMs = 10000;

// How a look-up ended, for a caller that tells the operator why a host cannot be reached.
enum class ResolveStatus {
  Resolved,
  NotFound,  // the resolver answered: no IPv4 address for the name (or the text is empty)
  TimedOut,  // no answer within the bound
  Stopped,   // one of the stop events came first
  Failed,    // no thread or memory for the look-up
};

struct ResolveResult {
  ResolveStatus status = ResolveStatus::Failed;
  std::optional<in_addr> address;  // set with Resolved
};

// Dotted IPv4 text first, then a name look-up that takes the first IPv4 address. The look-up
// runs on a helper thread, so a name server that never answers holds the caller at most
// timeoutMs, and one of stopEvents ends the wait at once; the helper's late answer is then
// dropped.
ResolveResult ResolveIpv4Address(const std::string& host, int timeoutMs = kResolveTimeoutMs,
                                 std::span<Event* const> stopEvents = {});
// The same, for callers that need only the address: nullopt when the text is no address, the
// name does not resolve in time, or a stop came first.
std::optional<in_addr> ResolveIpv4(const std::string& host, int timeoutMs = kResolveTimeoutMs,
                                   std::span<Event* const> stopEvents = {});

class TcpSocket {
 public:
  enum class ConnectStatus { Connected, InProgress, Failed };

  enum class IoStatus {
    Done,      // all bytes transferred
    Stopped,   // one of the stop events was set; `bytes` tells how far it got
    TimedOut,  // the time-out passed first; `bytes` tells how far it got
    Closed,    // receive only: the peer shut its side down before all bytes came
    Failed,    // the socket reported an error
  };

  struct IoResult {
    IoStatus status = IoStatus::Failed;
    size_t bytes = 0;        // bytes transferred before the call ended
    size_t stopIndex = 0;    // which stop event ended it, for IoStatus::Stopped
  };

  TcpSocket() = default;
  ~TcpSocket() { Close(); }
  TcpSocket(TcpSocket&& other) noexcept = default;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Closes any socket this object holds, then opens a new non-blocking TCP socket. With
  // noLinger the socket does not linger on close; sendBufferBytes > 0 sets its send buffer.
  bool Open(bool noLinger, int sendBufferBytes);

  // Starts a connect to an IPv4 address. A non-blocking socket normally gives InProgress;
  // IsWritable then tells when the connect has completed.
  ConnectStatus Connect(const in_addr& address, int port);
  // Resolves host (see ResolveIpv4, with its bound and stop events) and starts the connect;
  // Failed when it does not resolve (resolveStatus() then says why).
  ConnectStatus Connect(const std::string& host, int port, int resolveTimeoutMs = kResolveTimeoutMs,
                        std::span<Event* const> stopEvents = {});

  // True only for a completed connect: the socket turns writable within waitMs and carries no
  // pending error. A refused connect also polls writable on Linux; it reads as false here, and
  // keeps reading false afterwards although the kernel clears the error once it is read.
  bool IsWritable(int waitMs = 1);

  // Why the last connect failed, as far as it is known: the look-up's end (Resolved when no
  // name had to be looked up, or it was found), and the connect's error number (ECONNREFUSED,
  // ENETUNREACH, ...), 0 while none was seen. The error of a connect that completes later
  // shows once IsWritable has looked at the socket.
  ResolveStatus resolveStatus() const { return resolveStatus_; }
  int connectError() const { return connectError_; }

  // Sends all of data. Between partial sends it waits for room, at most timeoutMs in all,
  // waking early when one of stopEvents is set (checked in the given order). A send that
  // goes out at once is not held back by a stop event that is already set.
  IoResult SendAll(std::span<const uint8_t> data, int timeoutMs, std::span<Event* const> stopEvents);

  // Receives exactly buffer.size() bytes, at most timeoutMs in all. Bytes already waiting are
  // taken before the stop events are looked at.
  IoResult ReceiveExact(std::span<uint8_t> buffer, int timeoutMs, std::span<Event* const> stopEvents);

  // Shuts the connection down in both directions, then closes the descriptor. Safe to repeat.
  void Close();

  bool IsOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  // Waits for the socket to turn ready between partial transfers. nullopt when it did (go on);
  // otherwise the status that ends the transfer, with the stop event's index in result.
  std::optional<IoStatus> WaitToGoOn(SocketInterest interest, SteadyClock::time_point deadline,
                                     std::span<Event* const> stopEvents, IoResult& result);

  UniqueFd fd_;
  // A connect that failed stays failed: the kernel hands out its error only once, so it is
  // kept here (ECONNREFUSED, ...; -1 when the socket showed no error but has no peer).
  bool connectFailed_ = false;
  int connectError_ = 0;
  ResolveStatus resolveStatus_ = ResolveStatus::Resolved;
};

}  // namespace qv
