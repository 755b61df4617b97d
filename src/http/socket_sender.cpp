#include "http/socket_sender.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "http/http_protocol.h"
#include "platform/deadline.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

SocketSender::SocketSender(Event& sessionStop, SourceServer server, std::optional<TlsOptions> tls,
                           int replyTimeoutMs)
    : sessionStop_(sessionStop), server_(server), tls_(std::move(tls)), replyTimeoutMs_(replyTimeoutMs) {}

SocketSender::~SocketSender() {
  // The concrete sender has stopped the thread already; this only covers a missed call.
  Stop();
  CloseConnection();
}

void SocketSender::CloseConnection() {
  tlsConnection_.Close();
  socket_.Close();
}

TcpSocket::ConnectStatus SocketSender::ConnectTo(const std::string& host, int port, int connectPort, int sendBufferBytes) {
  {
    std::lock_guard lock(storedMutex_);
    host_ = host;
    port_ = port;
  }
  connectionSpoiled_ = false;
  connected_ = false;
  connectPort_ = connectPort;
  failure_ = {};
  tlsConnection_.Close();
  if (!socket_.Open(/*noLinger=*/true, sendBufferBytes)) {
    socket_.Close();
    return TcpSocket::ConnectStatus::Failed;
  }
  Event* stops[] = {&sessionStop_, &ownStop_};
  return socket_.Connect(host, connectPort, kResolveTimeoutMs, stops);
}

bool SocketSender::IsWritable() {
  const bool writable = socket_.IsWritable(1);
  // Once the connect has completed, a failure is the conversation's, no longer the connect's.
  if (writable) connected_ = true;
  return writable;
}

AttemptFailure SocketSender::LastFailure() const {
  if (!connected_) return ConnectFailure(socket_, host(), connectPort_, kResolveTimeoutMs);
  return failure_;
}

TlsConnection::HandshakeStatus SocketSender::StartTls() {
  if (!tls_) return TlsConnection::HandshakeStatus::Done;
  Event* stops[] = {&sessionStop_, &ownStop_};
  return tlsConnection_.Handshake(socket_, host(), *tls_, kTlsHandshakeTimeoutMs, stops);
}

SocketSender::Reply SocketSender::Login(const std::string& password) {
  StorePassword(password);
  const std::string line = BuildShoutcastLogin(password);
  const int sent = SendWithTimeout(line, kAudioSendTimeoutMs);
  // A password line that did not go out whole can get no answer; there is nothing to wait for.
  if (sent != static_cast<int>(line.size())) return Reply::Incomplete;
  return ReadLoginReply();
}

SocketSender::Reply SocketSender::ReadReply() {
  reply_.fill('\0');
  const auto deadline = Clock::now() + std::chrono::milliseconds(replyTimeoutMs_);
  size_t length = 0;
  while (length < reply_.size()) {
    uint8_t byte = 0;
    const int waitMs = std::min(kReceiveTimeoutMs, MsLeft(deadline));
    if (ReceiveWithTimeout({&byte, 1}, waitMs) != 1) return ReplyFailed(length);
    reply_[length++] = static_cast<char>(byte);
    if (length >= 4 && std::string_view(reply_.data() + length - 4, 4) == "\r\n\r\n") {
      if (ReplyAccepted({reply_.data(), length}, server_)) return Reply::Accepted;
      failure_ = ReadRefusal({reply_.data(), length},
                             HttpStatusCode({reply_.data(), length}) == 403 ? ReadRefusalBody(deadline) : "");
      return Reply::Refused;
    }
  }
  // The buffer is full and no blank line came: not a reply this client understands.
  return ReplyFailed(length);
}

SocketSender::Reply SocketSender::ReplyFailed(size_t length) {
  const std::string_view came(reply_.data(), length);
  switch (lastReceiveStatus_) {
    case TcpSocket::IoStatus::Stopped:
      // Nothing to tell: the operator asked for the stop.
      failure_ = {};
      return Reply::Incomplete;
    case TcpSocket::IoStatus::TimedOut:
      failure_ = {};
      failure_.kind = AttemptFailure::Kind::NoReply;
      failure_.waitMs = std::min(kReceiveTimeoutMs, replyTimeoutMs_);
      return Reply::Incomplete;
    case TcpSocket::IoStatus::Closed:
    case TcpSocket::IoStatus::Failed:
    case TcpSocket::IoStatus::Done:
      break;
  }
  // A SHOUTcast v1 server says "invalid password" and closes, without a blank line; a status
  // line that did not accept the source says more than the close that followed it.
  failure_ = ReplyAccepted(came, server_) ? AttemptFailure{} : ReadRefusal(came, "");
  if (failure_.kind == AttemptFailure::Kind::Unknown && lastReceiveStatus_ != TcpSocket::IoStatus::Done) {
    failure_.kind = AttemptFailure::Kind::Closed;
  }
  return Reply::Incomplete;
}

std::string SocketSender::ReadRefusalBody(std::chrono::steady_clock::time_point deadline) {
  std::string body;
  while (body.size() < kRefusalBodyBytes) {
    uint8_t byte = 0;
    const int waitMs = std::min(kRefusalBodyWaitMs, MsLeft(deadline));
    if (waitMs <= 0 || ReceiveWithTimeout({&byte, 1}, waitMs) != 1) break;
    body += static_cast<char>(byte);
  }
  return body;
}

void SocketSender::Close() { CloseConnection(); }

int SocketSender::Send(std::span<const uint8_t> unit) { return SendWithTimeout(unit, kAudioSendTimeoutMs); }

void SocketSender::Stop() {
  ownStop_.Set();
  PostQuit();
  // Every wait of the thread is bounded (two 10-s waits at most), so the second bound or, as
  // the very last resort, an unbounded join ends it; a thread cannot be killed safely.
  if (!Join(kStopJoinMs) && !Join(kStopJoinMs)) WorkerThread::Stop();
  CloseConnection();
}

int SocketSender::SendWithTimeout(std::span<const uint8_t> data, int timeoutMs) {
  if (connectionSpoiled_ || !socket_.IsOpen()) return kSendFailed;
  // A TLS destination never gets a byte in clear text, whatever became of its handshake.
  if (tls_ && !tlsConnection_.IsOpen()) return kSendFailed;
  Event* stops[] = {&sessionStop_, &ownStop_};
  const TcpSocket::IoResult r =
      tls_ ? tlsConnection_.SendAll(data, timeoutMs, stops) : socket_.SendAll(data, timeoutMs, stops);
  switch (r.status) {
    case TcpSocket::IoStatus::Done:
      return static_cast<int>(r.bytes);
    case TcpSocket::IoStatus::Stopped:
      // The unit counts as handled. Part of it on the wire (or, with TLS, a record begun and
      // held by the library) means the stream framing is lost: nothing may follow it on this
      // connection.
      if (r.bytes > 0 || tlsConnection_.broken()) connectionSpoiled_ = true;
      return 0;
    case TcpSocket::IoStatus::TimedOut:
      // The unit counts as handled, but a server that took nothing for 15 s has stalled: the
      // next unit fails at once, so the session reconnects instead of waiting 15 s per unit
      // for ever (the send buffer already holds 16 s of the stream).
      connectionSpoiled_ = true;
      failure_ = {};
      failure_.kind = AttemptFailure::Kind::Stalled;
      failure_.waitMs = timeoutMs;
      return 0;
    case TcpSocket::IoStatus::Closed:
    case TcpSocket::IoStatus::Failed:
      break;
  }
  // A send fails when the server has reset or closed the connection (or, rarely, the network
  // went away under it): said as the server's close, the common case.
  failure_ = {};
  failure_.kind = AttemptFailure::Kind::Closed;
  return kSendFailed;
}

int SocketSender::SendWithTimeout(const std::string& text, int timeoutMs) {
  return SendWithTimeout(Bytes(text), timeoutMs);
}

int SocketSender::ReceiveWithTimeout(std::span<uint8_t> buffer, int timeoutMs) {
  Event* stops[] = {&sessionStop_, &ownStop_};
  // Without a handshake a TLS connection reads nothing (a closed TlsConnection fails).
  const TcpSocket::IoResult r = tls_ ? tlsConnection_.ReceiveExact(buffer, timeoutMs, stops)
                                     : socket_.ReceiveExact(buffer, timeoutMs, stops);
  lastReceiveStatus_ = r.status;
  if (r.status == TcpSocket::IoStatus::Done) return static_cast<int>(r.bytes);
  if (r.status == TcpSocket::IoStatus::Stopped && r.stopIndex == 0) return 0;
  return -1;
}

bool SocketSender::SendOnNewConnection(const std::string& request) {
  TcpSocket socket;
  if (!socket.Open(/*noLinger=*/false, /*sendBufferBytes=*/0)) return false;
  Event* stops[] = {&sessionStop_, &ownStop_};
  const TcpSocket::ConnectStatus status = socket.Connect(host(), port(), kTitleConnectTimeoutMs, stops);
  if (status == TcpSocket::ConnectStatus::Failed) return false;

  const auto deadline = Clock::now() + std::chrono::milliseconds(kTitleConnectTimeoutMs);
  if (status == TcpSocket::ConnectStatus::InProgress) {
    const WaitResult w = WaitForAny(stops, MsLeft(deadline), socket.fd(), SocketInterest::Writable);
    // A stop, the time-out, or a socket that turned writable without connecting (refused):
    // nothing more will come of this attempt.
    if (w.kind != WaitResult::Kind::Socket || !socket.IsWritable(0)) return false;
  }
  if (!tls_) {
    // The socket's destructor shuts it down in both directions and closes it.
    return socket.SendAll(Bytes(request), kTitleSendTimeoutMs, stops).status == TcpSocket::IoStatus::Done;
  }
  TlsConnection tls;
  if (tls.Handshake(socket, host(), *tls_, MsLeft(deadline), stops) != TlsConnection::HandshakeStatus::Done) {
    return false;
  }
  // The TLS state goes first (its close notification), then the socket, in reverse order of
  // declaration.
  return tls.SendAll(Bytes(request), kTitleSendTimeoutMs, stops).status == TcpSocket::IoStatus::Done;
}

std::string SocketSender::host() const {
  std::lock_guard lock(storedMutex_);
  return host_;
}

int SocketSender::port() const {
  std::lock_guard lock(storedMutex_);
  return port_;
}

std::string SocketSender::password() const {
  std::lock_guard lock(storedMutex_);
  return password_;
}

void SocketSender::StorePassword(const std::string& password) {
  std::lock_guard lock(storedMutex_);
  password_ = password;
}

void SocketSender::PostTitle(const std::string& title) {
  bool fetchQueued = false;
  {
    std::lock_guard lock(titleMutex_);
    fetchQueued = pendingTitle_.has_value();
    pendingTitle_ = title;
  }
  // A title already waiting has its fetch message queued; that message now fetches this one.
  if (!fetchQueued) Post(FetchPendingTitle{});
}

void SocketSender::OnMessage(const FetchPendingTitle& /*message*/) {
  std::optional<std::string> title;
  {
    std::lock_guard lock(titleMutex_);
    title.swap(pendingTitle_);
  }
  // The server shows the last title that went out; the same again would change nothing. One
  // that did not go out leaves the last one standing, so it is tried again when it comes back.
  if (!title || title == lastSentTitle_) return;
  if (OnSenderTitle(*title)) lastSentTitle_ = std::move(title);
}


}  // namespace qv
