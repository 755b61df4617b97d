// The server's answer to a source's login, read by the real senders over loopback: a SHOUTcast
// v1 server's reply to the password line (ShoutcastSender::Login) or an Icecast2 server's reply
// to the SOURCE request (IcecastSender::SendHeaders); both read it with SocketSender::ReadReply
// into its 1024-byte buffer. The peer has the reply waiting and its side closed before the
// client asks, so nothing waits for a time-out.
//
// Input: byte 0 bit 0 the server (SHOUTcast v1, Icecast2); then the reply's bytes.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/http_protocol.h"
#include "http/icecast_sender.h"
#include "http/shoutcast_sender.h"
#include "loopback_peer.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectWaitMs = 5000;
constexpr int kSendBufferBytes = 16000;

// The answer ReadReply must give for a reply that is all there and then closed: accepted or
// refused by the text up to the first blank line within the buffer, else incomplete.
qv::SocketSender::Reply ExpectedAnswer(std::string_view reply, qv::SourceServer server) {
  const size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string_view::npos || blank + 4 > qv::SocketSender::kReplyBufferBytes) {
    return qv::SocketSender::Reply::Incomplete;
  }
  return qv::ReplyAccepted(reply.substr(0, blank + 4), server) ? qv::SocketSender::Reply::Accepted
                                                               : qv::SocketSender::Reply::Refused;
}

// Connects the sender to the listener and hands the server's side of the connection back, with
// the reply written and the server's side shut down.
qv::UniqueFd ConnectWithReply(qv::SocketSender& sender, qv::test::LoopbackListener& listener, int port,
                              std::string_view reply) {
  QV_FUZZ_CHECK(sender.Connect("127.0.0.1", port, kSendBufferBytes) != qv::TcpSocket::ConnectStatus::Failed);
  qv::UniqueFd peer = listener.Accept(kConnectWaitMs);
  QV_FUZZ_CHECK(peer.valid());
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  while (!sender.IsWritable()) QV_FUZZ_CHECK(Clock::now() < deadline);
  QV_FUZZ_CHECK(qv::test::WriteAll(peer.get(), std::string(reply)));
  ::shutdown(peer.get(), SHUT_WR);
  return peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool shoutcast = (data[0] & 1) == 0;
  const std::string_view reply = qv::fuzz::Text(data + 1, size - 1);
  // A reply of a few KB fits the loopback connection's buffers whole, so the write above
  // never waits for the client to read.
  if (reply.size() > 64 * 1024) return 0;

  static qv::test::LoopbackListener listener;
  static qv::Event sessionStop(qv::Event::Mode::ManualReset);
  QV_FUZZ_CHECK(listener.ok());

  qv::SocketSender::Reply answer = qv::SocketSender::Reply::Incomplete;
  if (shoutcast) {
    // The source port is the server's port + 1: the listener stands for it.
    static qv::ShoutcastSender sender(sessionStop);
    const qv::UniqueFd peer = ConnectWithReply(sender, listener, listener.port() - 1, reply);
    answer = sender.Login("hackme");
    sender.Close();
  } else {
    static qv::IcecastSender sender("live.aac", sessionStop);
    const qv::UniqueFd peer = ConnectWithReply(sender, listener, listener.port(), reply);
    QV_FUZZ_CHECK(sender.Login("hackme") == qv::SocketSender::Reply::Accepted);
    answer = sender.SendHeaders("Fuzz", "A stream", "http://example.org", 64, "Various", false, 44100, 2);
    sender.Close();
  }
  QV_FUZZ_CHECK(answer == ExpectedAnswer(reply, shoutcast ? qv::SourceServer::ShoutcastV1 : qv::SourceServer::Icecast2));
  return 0;
}
