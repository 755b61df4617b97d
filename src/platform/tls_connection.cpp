#include "platform/tls_connection.h"

#include <arpa/inet.h>

#include <chrono>
#include <optional>

#include "platform/deadline.h"
#include "platform/gnutls_library.h"

namespace qv {

struct TlsConnection::State {
  explicit State(const GnuTlsLibrary& library) : tls(library) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The session refers to the credentials: it goes first.
    if (session != nullptr) tls.gnutls_deinit(session);
    if (credentials != nullptr) tls.gnutls_certificate_free_credentials(credentials);
  }

  const GnuTlsLibrary& tls;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  bool handshakeDone = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// The interest GnuTLS waits for after GNUTLS_E_AGAIN: a handshake or a record may need to
// write while reading and the other way round.
SocketInterest Direction(const GnuTlsLibrary& tls, gnutls_session_t session) {
  return tls.gnutls_record_get_direction(session) == 1 ? SocketInterest::Writable : SocketInterest::Readable;
}

bool IsAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Waits until the socket is ready for what GnuTLS waits for. nullopt when it is (go on);
// otherwise the status that ends the operation, with the stop event's index in result.
std::optional<TcpSocket::IoStatus> WaitToGoOn(int fd, SocketInterest interest, Clock::time_point deadline,
                                              std::span<Event* const> stopEvents, TcpSocket::IoResult& result) {
  const WaitResult w = WaitForAny(stopEvents, MsLeft(deadline), fd, interest);
  switch (w.kind) {
    case WaitResult::Kind::Event:
      result.stopIndex = w.eventIndex;
      return TcpSocket::IoStatus::Stopped;
    case WaitResult::Kind::Timeout:
      return TcpSocket::IoStatus::TimedOut;
    case WaitResult::Kind::Error:
      return TcpSocket::IoStatus::Failed;
    case WaitResult::Kind::Socket:
      break;
  }
  return std::nullopt;
}

bool WouldBlock(ssize_t code) { return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED; }

}  // namespace

TlsConnection::TlsConnection() = default;

TlsConnection::~TlsConnection() { Close(); }

bool TlsConnection::IsOpen() const { return state_ && state_->handshakeDone; }

TlsConnection::HandshakeStatus TlsConnection::Handshake(TcpSocket& socket, const std::string& serverName,
                                                        const TlsOptions& options, int timeoutMs,
                                                        std::span<Event* const> stopEvents) {
  Close();
  broken_ = false;
  fd_ = socket.fd();
  if (fd_ < 0) return HandshakeStatus::Failed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);

  const GnuTlsLibrary* library = LoadGnuTls();
  if (library == nullptr) return HandshakeStatus::Failed;
  const GnuTlsLibrary& tls = *library;
  auto state = std::make_unique<State>(tls);
  if (tls.gnutls_certificate_allocate_credentials(&state->credentials) != GNUTLS_E_SUCCESS) {
    return HandshakeStatus::Failed;
  }
  if (!options.insecure) {
    // The count of certificates taken; a file without one trusts nobody, which is not what
    // the operator meant by naming it.
    if (!options.caFile.empty()) {
      if (tls.gnutls_certificate_set_x509_trust_file(state->credentials, options.caFile.c_str(),
                                                     GNUTLS_X509_FMT_PEM) <= 0) {
        return HandshakeStatus::NoCaFile;
      }
    } else {
      // A machine without a trust store trusts nobody: every server then fails the check,
      // which is the safe outcome.
      tls.gnutls_certificate_set_x509_system_trust(state->credentials);
    }
  }

  if (tls.gnutls_init(&state->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) != GNUTLS_E_SUCCESS ||
      tls.gnutls_set_default_priority(state->session) != GNUTLS_E_SUCCESS ||
      tls.gnutls_credentials_set(state->session, GNUTLS_CRD_CERTIFICATE, state->credentials) != GNUTLS_E_SUCCESS) {
    return HandshakeStatus::Failed;
  }
  // Server name indication carries names only; a server with several names picks its
  // certificate by it.
  if (!IsAddress(serverName) && !serverName.empty() &&
      tls.gnutls_server_name_set(state->session, GNUTLS_NAME_DNS, serverName.data(), serverName.size()) !=
          GNUTLS_E_SUCCESS) {
    return HandshakeStatus::Failed;
  }
  // The chain against the trusted authorities and the name (or address) typed, both checked
  // inside the handshake, which then fails with a verification error of its own.
  if (!options.insecure) tls.gnutls_session_set_verify_cert(state->session, serverName.c_str(), 0);
  tls.gnutls_transport_set_int2(state->session, fd_, fd_);

  for (;;) {
    const int rc = tls.gnutls_handshake(state->session);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (!WouldBlock(rc) && tls.gnutls_error_is_fatal(rc) != 0) {
      // Tells the server why (one try, no wait), so it need not wait out its own time-out.
      tls.gnutls_alert_send_appropriate(state->session, rc);
    }
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || rc == GNUTLS_E_CERTIFICATE_ERROR) {
      return HandshakeStatus::NotTrusted;
    }
    if (!WouldBlock(rc)) {
      // A warning alert does not end the handshake; anything else does.
      if (tls.gnutls_error_is_fatal(rc) != 0) return HandshakeStatus::Failed;
      if (Clock::now() >= deadline) return HandshakeStatus::TimedOut;
      continue;
    }
    TcpSocket::IoResult ignored;
    if (auto end = WaitToGoOn(fd_, Direction(tls, state->session), deadline, stopEvents, ignored)) {
      switch (*end) {
        case TcpSocket::IoStatus::Stopped: return HandshakeStatus::Stopped;
        case TcpSocket::IoStatus::TimedOut: return HandshakeStatus::TimedOut;
        default: return HandshakeStatus::Failed;
      }
    }
  }
  state->handshakeDone = true;
  state_ = std::move(state);
  return HandshakeStatus::Done;
}

TcpSocket::IoResult TlsConnection::SendAll(std::span<const uint8_t> data, int timeoutMs,
                                           std::span<Event* const> stopEvents) {
  TcpSocket::IoResult result;
  if (!IsOpen() || broken_) return result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  while (result.bytes < data.size()) {
    // After GNUTLS_E_AGAIN the library holds the record it began and must be called again
    // with the same data; the loop does exactly that, as result.bytes has not moved.
    const ssize_t n =
        state_->tls.gnutls_record_send(state_->session, data.data() + result.bytes, data.size() - result.bytes);
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
      continue;
    }
    if (!WouldBlock(n)) {
      broken_ = true;
      return result;  // Failed
    }
    if (auto end = WaitToGoOn(fd_, Direction(state_->tls, state_->session), deadline, stopEvents, result)) {
      broken_ = true;
      result.status = *end;
      return result;
    }
  }
  result.status = TcpSocket::IoStatus::Done;
  return result;
}

TcpSocket::IoResult TlsConnection::ReceiveExact(std::span<uint8_t> buffer, int timeoutMs,
                                                std::span<Event* const> stopEvents) {
  TcpSocket::IoResult result;
  if (!IsOpen()) return result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  while (result.bytes < buffer.size()) {
    // Bytes the library already decrypted come out here before any wait.
    const ssize_t n =
        state_->tls.gnutls_record_recv(state_->session, buffer.data() + result.bytes, buffer.size() - result.bytes);
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) {
      result.status = TcpSocket::IoStatus::Closed;
      return result;
    }
    if (!WouldBlock(n)) {
      // A warning alert or a renegotiation request (ignored) lets the stream go on.
      if (state_->tls.gnutls_error_is_fatal(static_cast<int>(n)) != 0) return result;  // Failed
      if (Clock::now() >= deadline) {
        result.status = TcpSocket::IoStatus::TimedOut;
        return result;
      }
      continue;
    }
    if (auto end = WaitToGoOn(fd_, Direction(state_->tls, state_->session), deadline, stopEvents, result)) {
      result.status = *end;
      return result;
    }
  }
  result.status = TcpSocket::IoStatus::Done;
  return result;
}

void TlsConnection::Close() {
  if (!state_) return;
  // One try: a close notification that finds no room is left out, as the socket's shutdown
  // follows anyway. After a send that ended part-way, the library would first go on with the
  // held record; nothing more goes out on such a connection.
  if (state_->handshakeDone && !broken_) state_->tls.gnutls_bye(state_->session, GNUTLS_SHUT_WR);
  state_.reset();
  fd_ = -1;
}

}  // namespace qv
