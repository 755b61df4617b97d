/*
 * Carries one SHOUTcast v1 stream in clear text on the source connection, while titles queue for
 * the sender's thread and go out on short-lived connections of their own, using the host, port and
 * password stored by connect and login.
 */
#include "http/shoutcast_sender.h"

#include "http/http_protocol.h"

namespace qv {

ShoutcastSender::ShoutcastSender(Event& sessionStop, int replyTimeoutMs)
    : SocketSender(sessionStop, SourceServer::ShoutcastV1, std::nullopt, replyTimeoutMs) {
  Start();
}

ShoutcastSender::~ShoutcastSender() { Stop(); }

TcpSocket::ConnectStatus ShoutcastSender::Connect(const std::string& host, int port, int sendBufferBytes) {
  // For port 8000 the audio goes to 8001, while title requests use the stored 8000.
  return ConnectTo(host, port, port + 1, sendBufferBytes);
}

SocketSender::Reply ShoutcastSender::SendHeaders(const std::string& name, const std::string& /*description*/,
                                  const std::string& url, int kbps, const std::string& genre,
                                  bool isPublic, int /*sampleRate*/, int /*channels*/) {
  const std::string block = BuildIcyHeaders(name, genre, url, kbps, isPublic);
  const int sent = SendWithTimeout(block, kAudioSendTimeoutMs);
  // Half a header block followed by audio would corrupt the stream: treat it as a failure.
  return sent == static_cast<int>(block.size()) ? ReadHeadersReply() : Reply::Incomplete;
}

void ShoutcastSender::SetTitle(const std::string& title) {
  // Returning before PostTitle also keeps an empty title from replacing one that still waits.
  if (title.empty()) return;
  PostTitle(title);
}

bool ShoutcastSender::OnSenderTitle(const std::string& title) {
  return SendOnNewConnection(BuildShoutcastTitleRequest(password(), title));
}

}  // namespace qv
