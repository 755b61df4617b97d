/*
 * Runs a small GnuTLS server on a loopback listener for tests to connect to. One thread accepts
 * and gives each connection a record and a thread of its own, which peeks at the first bytes, does
 * the handshake and then acts by mode. The threads report through the records, which the mutex
 * guards and the test reads as copies. Waits are cut into short steps or given a time limit, so
 * that the destructor can raise the stop flag and join the threads.
 */
#include "tls_peer.h"

#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;

// How often the threads look at the stop flag.
constexpr int kStepMs = 50;

// The session refers to the credentials, so it is released first. Both start as null, which lets a
// setup that fails halfway clean up only what it made.
struct ServerTls {
  ServerTls() = default;
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
  ~ServerTls() {
    if (session != nullptr) gnutls_deinit(session);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
};

gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

// A blocking send whose socket times out after kSendTimeoutMs; a client that reads nothing
// for that long ends it.
bool SendAllTls(gnutls_session_t session, const char* data, size_t size) {
  // One deadline covers the whole buffer, but it is looked at only after a send that made no
  // progress. A retry repeats the same pointer and length, as GnuTLS requires after
  // GNUTLS_E_AGAIN.
  const auto deadline = Clock::now() + std::chrono::milliseconds(TlsPeer::kSendTimeoutMs);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = gnutls_record_send(session, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if ((n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) || Clock::now() >= deadline) {
      return false;
    }
  }
  return true;
}

}  // namespace

TlsPeer::TlsPeer(const PemCertificate& certificate, Mode mode, int receiveBufferBytes)
    : certificate_(certificate.certificate), key_(certificate.key), mode_(mode), listener_(0, receiveBufferBytes) {
  // Without a listener no thread starts, and the destructor then finds nothing to join. The thread
  // is started here in the body, when all members it uses are constructed.
  if (!listener_.ok()) return;
  acceptor_ = std::thread([this] { Accept(); });
  ok_ = true;
}

TlsPeer::~TlsPeer() {
  // The flag goes up first, then the acceptor is joined, then the others: servers_ has no lock,
  // and until that join the acceptor may still be adding to it.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // No thread is added once the acceptor has ended.
  for (std::thread& server : servers_) server.join();
}

std::vector<TlsPeer::Connection> TlsPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool TlsPeer::WaitFor(const std::function<bool(const std::vector<Connection>&)>& done, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The condition is tested before the time, so it runs at least once, even with a timeout of 0,
    // and once more after the last sleep. It gets a copy and runs without the mutex, so it may
    // take its time.
    if (done(connections())) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TlsPeer::Accept() {
  while (!stop_) {
    UniqueFd fd = listener_.Accept(kStepMs);
    if (!fd) continue;
    size_t index;
    {
      std::lock_guard lock(mutex_);
      // Threads keep the index, not a reference, because a later emplace_back may move the
      // records.
      index = connections_.size();
      connections_.emplace_back();
    }
    servers_.emplace_back([this, index, owned = std::move(fd)]() mutable { Serve(index, std::move(owned)); });
  }
}

void TlsPeer::Serve(size_t index, UniqueFd fd) {
  // The client's first bytes, read without taking them: a TLS client begins with a handshake
  // record (0x16 0x03 ...), a clear-text one with its request line.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  std::string first(5, '\0');
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (stop_ || Clock::now() >= deadline) return;
    if (::poll(&p, 1, kStepMs) != 1) continue;
    // Peeking leaves the bytes in the socket for the handshake to read. Fewer than five may have
    // arrived; with three, the string shrinks to three.
    const ssize_t n = ::recv(fd.get(), first.data(), first.size(), MSG_PEEK);
    if (n <= 0) {
      Update(index, [](Connection& c) { c.ended = true; });
      return;
    }
    first.resize(static_cast<size_t>(n));
    break;
  }
  Update(index, [&first](Connection& c) { c.firstBytes = first; });

  // Every blocking send ends within kSendTimeoutMs.
  const timeval sendTimeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

  ServerTls tls;
  const gnutls_datum_t certificate = Datum(certificate_);
  const gnutls_datum_t key = Datum(key_);
  // GNUTLS_NO_SIGNAL keeps a write to a closed connection from raising SIGPIPE, which would end
  // the test process.
  if (gnutls_certificate_allocate_credentials(&tls.credentials) != 0 ||
      gnutls_certificate_set_x509_key_mem(tls.credentials, &certificate, &key, GNUTLS_X509_FMT_PEM) != 0 ||
      gnutls_init(&tls.session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) != 0 ||
      gnutls_set_default_priority(tls.session) != 0 ||
      gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, tls.credentials) != 0) {
    Update(index, [](Connection& c) { c.ended = true; });
    return;
  }
  gnutls_transport_set_int(tls.session, fd.get());
  // This limit starts afresh after the wait for the first bytes, so a slow client can hold the
  // thread for about 5 + 5 s before it is dropped.
  gnutls_handshake_set_timeout(tls.session, kHandshakeTimeoutMs);
  int rc;
  do {
    // A non-fatal result, such as a warning alert, only means calling again.
    rc = gnutls_handshake(tls.session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0 && !stop_);
  if (rc < 0) {
    Update(index, [](Connection& c) { c.ended = true; });
    return;
  }
  Update(index, [](Connection& c) { c.handshakeDone = true; });

  // Every read waits at most one step, so the stop flag is seen.
  gnutls_record_set_timeout(tls.session, kStepMs);
  bool answered = false;
  // Everything received so far is searched, not just the last piece, so a blank line split over
  // two records is still found.
  std::string received;
  char buffer[16384];
  while (!stop_) {
    // With nothing read, the receive buffer fills up and the client's sends come to a halt.
    if (mode_ == Mode::Stall) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
      continue;
    }
    const ssize_t n = gnutls_record_recv(tls.session, buffer, sizeof buffer);
    if (n == GNUTLS_E_TIMEDOUT || n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    // 0 is the client's orderly close; the negative values left here end the connection as well.
    if (n <= 0) break;
    const std::string piece(buffer, static_cast<size_t>(n));
    received += piece;
    // Recorded before the echo goes out, so a test that has its echo back also finds the bytes in
    // the record.
    Update(index, [&piece](Connection& c) { c.received += piece; });
    if (mode_ == Mode::Echo && !SendAllTls(tls.session, piece.data(), piece.size())) break;
    if (mode_ == Mode::Icecast && !answered && received.find("\r\n\r\n") != std::string::npos) {
      static constexpr char kOk[] = "HTTP/1.0 200 OK\r\n\r\n";
      answered = true;
      // The size less one leaves out the terminating NUL.
      if (!SendAllTls(tls.session, kOk, sizeof kOk - 1)) break;
    }
  }
  Update(index, [](Connection& c) { c.ended = true; });
}

}  // namespace qv::test
