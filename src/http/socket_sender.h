// The common base of the HTTP-family source clients: one TCP connection to the streaming
// server, fed with encoded units by the session thread, and an own thread that serves title
// updates on short-lived connections so that a slow update never delays the audio. A sender
// made with TLS options encrypts both kinds of connection, and sends nothing on a connection
// whose handshake did not succeed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "http/http_protocol.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "platform/tls_connection.h"
#include "platform/worker_thread.h"
#include "sink/stream_sink.h"

namespace qv {

// The one message a sender's thread serves: take the title that waits (see PostTitle).
struct FetchPendingTitle {};

class SocketSender : public WorkerThread<FetchPendingTitle>, public StreamSink {
 public:
  // How a step of the login (the password line, the SOURCE request) ended.
  enum class Reply {
    Accepted,    // the server took it, or the step waits for no answer
    Incomplete,  // it did not go out whole, or no complete reply came
    Refused,     // the reply's status line does not accept the source
  };

  static constexpr int kAudioSendTimeoutMs = 15000;  // a unit that cannot go out in 15 s is dropped
  static constexpr int kReceiveTimeoutMs = 10000;    // per byte of a server reply
  // A server reply as a whole: a server that trickles bytes, each within the per-byte limit,
  // must not hold the connect for ever.
  static constexpr int kReplyTimeoutMs = 10000;
  static constexpr int kTitleConnectTimeoutMs = 10000;
  static constexpr int kTitleSendTimeoutMs = 10000;
  // The TLS handshake: a few round trips, so as long as a server reply may take.
  static constexpr int kTlsHandshakeTimeoutMs = 10000;
  static constexpr int kStopJoinMs = 5000;
  // Room for a server's reply up to its blank line. Icecast's refusals carry about 300 bytes
  // of headers (401: 298, 403: 235), so a 100-byte buffer would turn every refusal into "no
  // complete reply"; a reply that does not end within this is not one we understand.
  static constexpr size_t kReplyBufferBytes = 1024;
  // After a 403, Icecast2 says why in the body ("Mountpoint in use") and closes: this much of
  // it is read, each byte waited for at most kRefusalBodyWaitMs (within the reply time-out),
  // so a server that sends no body delays the retry by that at most.
  static constexpr size_t kRefusalBodyBytes = 256;
  static constexpr int kRefusalBodyWaitMs = 500;

  // sessionStop is the session's stop event; every network wait of this object also ends when
  // it is set. It must outlive this object. The concrete (final) sender starts the thread as
  // the last step of its constructor, so the thread never meets a half-built object; the
  // concrete destructor stops it first for the same reason. server tells how its login reply
  // reads (see ReplyAccepted). With tls, every connection is encrypted and the server's
  // certificate checked as the options say. replyTimeoutMs bounds each reply as a whole
  // (kReplyTimeoutMs in the program; tests shorten it).
  SocketSender(Event& sessionStop, SourceServer server, std::optional<TlsOptions> tls = std::nullopt,
               int replyTimeoutMs = kReplyTimeoutMs);
  ~SocketSender() override;

  // Opens a fresh socket (no lingering, send buffer of sendBufferBytes) and starts connecting:
  // InProgress is the normal outcome; Failed when the socket cannot be made or the host does
  // not resolve (IsWritable then never turns true).
  virtual TcpSocket::ConnectStatus Connect(const std::string& host, int port, int sendBufferBytes) = 0;
  // True once the connect has completed: writable within 1 ms and no pending error.
  bool IsWritable();
  // For a sender made with TLS: the handshake on the completed connect, at most
  // kTlsHandshakeTimeoutMs, ended early by either stop event; Done at once without TLS.
  // Whatever it returns but Done leaves the connection unusable (every send fails).
  TlsConnection::HandshakeStatus StartTls();
  bool usesTls() const { return tls_.has_value(); }
  // The bound on each server reply as a whole, as made.
  int replyTimeoutMs() const { return replyTimeoutMs_; }
  // Stores the password, sends it as one line, then ReadLoginReply.
  virtual Reply Login(const std::string& password);
  virtual Reply SendHeaders(const std::string& name, const std::string& description,
                            const std::string& url, int kbps, const std::string& genre, bool isPublic,
                            int sampleRate, int channels) = 0;
  // Reads the server's reply up to its blank line: Accepted when its status line accepts the
  // source (ReplyAccepted for this server), Refused when it does not, Incomplete when no
  // complete reply came (closed, silent for 10 s, not complete within the reply time-out, no
  // blank line within kReplyBufferBytes, or a stop). Whatever it returns but Accepted,
  // LastFailure says why as far as the reply tells (a refused password, a mount in use,
  // another status, a close, silence).
  Reply ReadReply();

  // StreamSink
  void Close() override;
  // Sends one unit whole, waiting at most 15 s: the bytes sent; 0 after a stop or a time-out
  // (the unit counts as handled); -1 when the connection is broken. A stop that leaves part
  // of a unit on the connection breaks the stream framing, and a time-out means the server
  // has stalled; after either, every later Send on that connection returns -1 and the
  // session reconnects.
  int Send(std::span<const uint8_t> unit) override;
  void SendReport() override {}
  void SetTitle(const std::string& title) override = 0;
  // Sets the own stop event, asks the thread to quit and waits for it (bounded), then closes
  // the source connection. Called by the owner, on the thread that uses the source
  // connection; the owner destroys the object afterwards.
  void Stop() override;
  // Before the connect completed: why it did not (the look-up, the connect's error, or
  // Unknown while it is pending). After: why the reply refused the source or the last send
  // failed.
  AttemptFailure LastFailure() const override;

 protected:
  // Results of SendWithTimeout beyond a byte count.
  static constexpr int kSendFailed = -1;

  // Generic connect as the Icecast2 client uses it; connectPort lets the SHOUTcast client reach
  // port + 1 while the stored port stays the given one.
  TcpSocket::ConnectStatus ConnectTo(const std::string& host, int port, int connectPort, int sendBufferBytes);

  // Sends data whole on the source connection within timeoutMs: the byte count when all went
  // out, 0 after a stop or time-out, -1 on failure or when an earlier send left part of its
  // data behind.
  int SendWithTimeout(std::span<const uint8_t> data, int timeoutMs);
  int SendWithTimeout(const std::string& text, int timeoutMs);
  // Receives exactly buffer.size() bytes within timeoutMs: that count; 0 when the session
  // stop event ended the wait; -1 otherwise (own stop, time-out, closed, failure).
  // lastReceiveStatus_ keeps how it ended.
  int ReceiveWithTimeout(std::span<uint8_t> buffer, int timeoutMs);
  // Notes why the attempt cannot go on, for LastFailure.
  void SetFailure(AttemptFailure failure) { failure_ = std::move(failure); }

  virtual Reply ReadLoginReply() = 0;
  virtual Reply ReadHeadersReply() = 0;

  // Hands a title to the sender's own thread, which calls OnSenderTitle with it. Only the
  // latest title waits: one posted while another still waits replaces it, so a server that
  // stalls the updates gets the current title once it answers again, not every title it
  // missed, one after the other. The thread skips a title equal to the last one that went
  // out; a new sender (each connection has its own) has sent none, so its first goes out.
  void PostTitle(const std::string& title);
  // Runs on the sender's thread for a title posted with PostTitle: true when its request
  // went out whole.
  virtual bool OnSenderTitle(const std::string& title) = 0;
  // Sends one request on a new short-lived connection to the stored host and port: at most
  // 10 s for the connect (with TLS, the handshake too) and 10 s for the send, all ended early
  // by either stop event. No reply is read; true when the request went out whole.
  bool SendOnNewConnection(const std::string& request);

  // What Connect and Login stored, read by the title thread.
  std::string host() const;
  int port() const;
  std::string password() const;
  void StorePassword(const std::string& password);

  // The source connection (socket_, tlsConnection_) belongs to the owner's thread, which
  // sends the stream on it: the sender's own thread never closes it, not even when a title
  // handler fails and ends that thread while a unit is on its way.
  void OnMessage(const FetchPendingTitle& message) override;

 private:
  // Closes the source connection, TLS first (it writes to the socket).
  void CloseConnection();
  // ReadReply's outcome for a reply that came up to `length` bytes and then ended (closed,
  // silent, too long), with the failure noted: Incomplete.
  Reply ReplyFailed(size_t length);
  // After a refused reply's blank line: what follows it, as far as it comes soon (see
  // kRefusalBodyWaitMs) and before deadline.
  std::string ReadRefusalBody(std::chrono::steady_clock::time_point deadline);

  Event& sessionStop_;
  const SourceServer server_;
  Event ownStop_{Event::Mode::AutoReset};
  const std::optional<TlsOptions> tls_;
  const int replyTimeoutMs_;
  TcpSocket socket_;
  // The source connection's encryption; open only after a successful StartTls.
  TlsConnection tlsConnection_;
  // Set when a send ended with part of its data on the connection, or timed out: nothing more
  // may go out on this connection.
  bool connectionSpoiled_ = false;
  std::array<char, kReplyBufferBytes> reply_{};
  // Set once IsWritable saw the connect complete; until then LastFailure asks the socket.
  bool connected_ = false;
  int connectPort_ = 0;
  AttemptFailure failure_;
  TcpSocket::IoStatus lastReceiveStatus_ = TcpSocket::IoStatus::Done;

  // The title waiting for the sender's thread; a fetch message is queued while it is set.
  std::mutex titleMutex_;
  std::optional<std::string> pendingTitle_;
  // The title whose request last went out whole; only the sender's thread touches it.
  std::optional<std::string> lastSentTitle_;

  mutable std::mutex storedMutex_;
  std::string host_;
  int port_ = 0;
  std::string password_;
};

}  // namespace qv
