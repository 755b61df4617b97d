// A loopback TLS server for the tests of the TLS layer and the senders: its own thread accepts
// connections on a free port, and one thread per connection notes the first bytes on the
// wire, runs GnuTLS's server side with the given certificate, then does what the mode says.
// Independent of the code under test; every wait is bounded and the destructor ends it all.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "test_certificates.h"

namespace qv::test {

class TlsPeer {
 public:
  enum class Mode {
    Echo,     // sends back every byte it receives
    Collect,  // keeps what it receives
    Stall,    // never reads again after the handshake (with a small receive buffer: stalls the client)
    Icecast,  // answers a request's blank line with "HTTP/1.0 200 OK", then keeps what arrives
  };

  struct Connection {
    std::string firstBytes;      // up to the first five bytes the client sent, before any TLS
    bool handshakeDone = false;  // the server side of the handshake succeeded
    std::string received;        // what arrived after the handshake, decrypted
    bool ended = false;          // the client closed it (or it failed)
  };

  // The per-connection bounds: the first bytes and the handshake, and a send of Echo.
  static constexpr int kHandshakeTimeoutMs = 5000;
  static constexpr int kSendTimeoutMs = 2000;

  // receiveBufferBytes > 0 gives accepted connections a small receive buffer.
  TlsPeer(const PemCertificate& certificate, Mode mode, int receiveBufferBytes = 0);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return listener_.port(); }

  std::vector<Connection> connections() const;
  // Polls the connections until done(connections) or timeoutMs; the last answer of done.
  bool WaitFor(const std::function<bool(const std::vector<Connection>&)>& done, int timeoutMs) const;

 private:
  void Accept();
  void Serve(size_t index, UniqueFd fd);
  template <typename Change>
  void Update(size_t index, Change change) {
    std::lock_guard lock(mutex_);
    change(connections_[index]);
  }

  const std::string certificate_;
  const std::string key_;
  const Mode mode_;
  LoopbackListener listener_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

}  // namespace qv::test
