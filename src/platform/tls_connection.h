// TLS on top of a connected TcpSocket, for https:// Icecast2 destinations: the client
// handshake with the server's certificate checked, then sends and receives with the same
// bounds and stop events as the plain socket's.
//
// Built on GnuTLS rather than OpenSSL because it fits TcpSocket's way of waiting as it is:
// GnuTLS runs on our own non-blocking descriptor (no BIO layer in between), an operation that
// cannot go on returns GNUTLS_E_AGAIN, and gnutls_record_get_direction then names the one
// socket interest (readable or writable) that WaitForAny waits for beside the stop events; we
// never block inside the library, so a stop needs no support from it. GNUTLS_NO_SIGNAL makes
// its sends use MSG_NOSIGNAL as TcpSocket's do (OpenSSL's socket BIO writes with write() and
// would raise SIGPIPE in a program that does not ignore it). The system trust store and the
// host-name check are one call each, and a certificate that fails them comes back from the
// handshake as an error of its own, which the retry line needs. The library itself is loaded
// with the first handshake (platform/gnutls_library.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/event.h"
#include "platform/tcp_socket.h"

namespace qv {

// How the server's certificate is checked.
struct TlsOptions {
  // A PEM file of the certificate authorities to trust instead of the system's store; empty
  // for the system's store.
  std::string caFile;
  // Accept any certificate, unchecked: for a station's own server with a self-signed one.
  bool insecure = false;

  friend bool operator==(const TlsOptions&, const TlsOptions&) = default;
};

class TlsConnection {
 public:
  enum class HandshakeStatus {
    Done,        // encrypted; the certificate passed the check (or was not checked: insecure)
    NotTrusted,  // the certificate failed the check: unknown authority, other name, expired
    NoCaFile,    // the CA file could not be read or holds no certificate; nothing was sent
    Failed,      // no TLS server, a protocol error, the peer closed, or no memory
    TimedOut,
    Stopped,     // one of the stop events was set
  };

  TlsConnection();
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Ends any earlier connection of this object, then runs the client handshake on socket,
  // which must be connected and stay open until Close. serverName is the host as the operator
  // typed it: the name the certificate must carry (an IPv4 address must be among its
  // addresses), and the name announced to the server unless it is an address. At most
  // timeoutMs in all; one of stopEvents ends it early.
  HandshakeStatus Handshake(TcpSocket& socket, const std::string& serverName, const TlsOptions& options,
                            int timeoutMs, std::span<Event* const> stopEvents);

  // As TcpSocket::SendAll, on the encrypted connection. A send that ends early (stop, time-out,
  // failure) may leave part of a record behind in the library, which must go out before any
  // other data: the connection is broken from then on and every later send fails.
  TcpSocket::IoResult SendAll(std::span<const uint8_t> data, int timeoutMs, std::span<Event* const> stopEvents);
  // As TcpSocket::ReceiveExact, on the encrypted connection. Closed also for a peer that ends
  // the connection without TLS's close notification.
  TcpSocket::IoResult ReceiveExact(std::span<uint8_t> buffer, int timeoutMs, std::span<Event* const> stopEvents);

  // Sends the close notification if it can go out at once (never waits), then frees the TLS
  // state. The socket stays open: its owner closes it. Safe to repeat.
  void Close();

  // True after a successful handshake, until Close.
  bool IsOpen() const;
  // True once a send ended part-way; see SendAll.
  bool broken() const { return broken_; }

 private:
  struct State;

  std::unique_ptr<State> state_;
  int fd_ = -1;
  bool broken_ = false;
};

}  // namespace qv
