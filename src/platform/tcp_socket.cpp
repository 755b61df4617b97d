#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/deadline.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

namespace {

// The system resolver's own look-up: first IPv4 address of the name, or nullopt. Every
// refusal of the resolver (no such name, no IPv4 address for it, no name server to ask) comes
// to the same for the caller: the name gives no address to connect to.
std::optional<in_addr> LookUpName(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return std::nullopt;
  std::optional<in_addr> first;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      first = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      break;
    }
  }
  ::freeaddrinfo(list);
  return first;
}

// What a look-up's helper thread shares with the caller; whichever lets go last frees it.
struct PendingLookUp {
  Event done{Event::Mode::ManualReset};
  std::mutex mutex;
  std::optional<in_addr> address;
};

}  // namespace

std::optional<in_addr> ResolveIpv4(const std::string& host, int timeoutMs, std::span<Event* const> stopEvents) {
  return ResolveIpv4Address(host, timeoutMs, stopEvents).address;
}

ResolveResult ResolveIpv4Address(const std::string& host, int timeoutMs, std::span<Event* const> stopEvents) {
  in_addr address{};
  if (::inet_aton(host.c_str(), &address) != 0) return {ResolveStatus::Resolved, address};
  if (host.empty()) return {ResolveStatus::NotFound, std::nullopt};

  std::shared_ptr<PendingLookUp> pending;
  try {
    pending = std::make_shared<PendingLookUp>();
    // getaddrinfo cannot be interrupted and follows only the resolver's own time-outs, which
    // add up to many seconds: the thread is left to finish on its own if the caller stops
    // waiting.
    std::thread([pending, host] {
      std::optional<in_addr> found = LookUpName(host);
      {
        std::lock_guard lock(pending->mutex);
        pending->address = found;
      }
      pending->done.Set();
    }).detach();
  } catch (const std::bad_alloc&) {
    return {};
  } catch (const std::system_error&) {
    // No descriptor for the event, or no thread.
    return {};
  }

  std::vector<Event*> events(stopEvents.begin(), stopEvents.end());
  events.push_back(&pending->done);
  const WaitResult w = WaitForAny(events, timeoutMs);
  if (w.kind == WaitResult::Kind::Timeout) return {ResolveStatus::TimedOut, std::nullopt};
  if (w.kind != WaitResult::Kind::Event) return {};
  if (w.eventIndex != events.size() - 1) return {ResolveStatus::Stopped, std::nullopt};
  std::lock_guard lock(pending->mutex);
  if (!pending->address) return {ResolveStatus::NotFound, std::nullopt};
  return {ResolveStatus::Resolved, pending->address};
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    connectFailed_ = other.connectFailed_;
    connectError_ = other.connectError_;
    resolveStatus_ = other.resolveStatus_;
  }
  return *this;
}

bool TcpSocket::Open(bool noLinger, int sendBufferBytes) {
  Close();
  connectFailed_ = false;
  connectError_ = 0;
  resolveStatus_ = ResolveStatus::Resolved;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (noLinger) {
    // Closing returns at once and the kernel finishes sending what is queued in the background.
    linger off{};
    off.l_onoff = 0;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) return false;
  }
  if (sendBufferBytes > 0 &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes) != 0) {
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

TcpSocket::ConnectStatus TcpSocket::Connect(const in_addr& address, int port) {
  if (!fd_ || port <= 0 || port > 65535) return ConnectStatus::Failed;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr = address;
  connectFailed_ = false;
  connectError_ = 0;
  int rc;
  do {
    rc = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return ConnectStatus::Connected;
  if (errno == EINPROGRESS) return ConnectStatus::InProgress;
  connectFailed_ = true;
  connectError_ = errno;
  return ConnectStatus::Failed;
}

TcpSocket::ConnectStatus TcpSocket::Connect(const std::string& host, int port, int resolveTimeoutMs,
                                            std::span<Event* const> stopEvents) {
  const ResolveResult resolved = ResolveIpv4Address(host, resolveTimeoutMs, stopEvents);
  resolveStatus_ = resolved.status;
  if (!resolved.address) return ConnectStatus::Failed;
  return Connect(*resolved.address, port);
}

bool TcpSocket::IsWritable(int waitMs) {
  if (!fd_ || connectFailed_) return false;
  pollfd p{fd_.get(), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, waitMs);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || (p.revents & POLLOUT) == 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    connectFailed_ = true;
    connectError_ = error != 0 ? error : errno;
    return false;
  }
  // A socket whose error was read elsewhere still has no peer when its connect failed.
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    connectFailed_ = true;
    connectError_ = -1;
    return false;
  }
  return true;
}

std::optional<TcpSocket::IoStatus> TcpSocket::WaitToGoOn(SocketInterest interest, SteadyClock::time_point deadline,
                                                         std::span<Event* const> stopEvents, IoResult& result) {
  const WaitResult w = WaitForAny(stopEvents, MsLeft(deadline), fd_.get(), interest);
  switch (w.kind) {
    case WaitResult::Kind::Event:
      result.stopIndex = w.eventIndex;
      return IoStatus::Stopped;
    case WaitResult::Kind::Timeout:
      return IoStatus::TimedOut;
    case WaitResult::Kind::Error:
      return IoStatus::Failed;
    case WaitResult::Kind::Socket:
      break;
  }
  return std::nullopt;
}

TcpSocket::IoResult TcpSocket::SendAll(std::span<const uint8_t> data, int timeoutMs,
                                       std::span<Event* const> stopEvents) {
  IoResult result;
  if (!fd_) return result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  while (result.bytes < data.size()) {
    const ssize_t n = ::send(fd_.get(), data.data() + result.bytes, data.size() - result.bytes,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return result;  // Failed

    // Room or an error: the next send tells which.
    if (auto end = WaitToGoOn(SocketInterest::Writable, deadline, stopEvents, result)) {
      result.status = *end;
      return result;
    }
  }
  result.status = IoStatus::Done;
  return result;
}

TcpSocket::IoResult TcpSocket::ReceiveExact(std::span<uint8_t> buffer, int timeoutMs,
                                            std::span<Event* const> stopEvents) {
  IoResult result;
  if (!fd_) return result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  while (result.bytes < buffer.size()) {
    const ssize_t n = ::recv(fd_.get(), buffer.data() + result.bytes, buffer.size() - result.bytes,
                             MSG_DONTWAIT);
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      result.status = IoStatus::Closed;
      return result;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return result;  // Failed

    if (auto end = WaitToGoOn(SocketInterest::Readable, deadline, stopEvents, result)) {
      result.status = *end;
      return result;
    }
  }
  result.status = IoStatus::Done;
  return result;
}

void TcpSocket::Close() {
  if (!fd_) return;
  // The peer sees an orderly end of both directions before the descriptor goes away.
  ::shutdown(fd_.get(), SHUT_RDWR);
  fd_.reset();
}

}  // namespace qv
