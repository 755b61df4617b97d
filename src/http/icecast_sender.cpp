/*
 * Logs a source in to an Icecast2 mount and sends title updates beside the stream. Login only
 * prepares the credentials, so it must come before SendHeaders, whose request carries them and
 * whose reply is the server's real verdict. Title updates read the same credentials on the
 * sender's thread, hence the mutex.
 */
#include "http/icecast_sender.h"

#include <utility>

#include "http/http_protocol.h"

namespace qv {

IcecastSender::IcecastSender(const std::string& mount, Event& sessionStop, std::optional<TlsOptions> tls,
                             int replyTimeoutMs)
    : SocketSender(sessionStop, SourceServer::Icecast2, std::move(tls), replyTimeoutMs), mount_(mount) {
  // Started last, when the mount, mutex and credentials the thread's title updates use already
  // exist.
  Start();
}

// Stopped here because those members are gone by the time the base destructor runs.
IcecastSender::~IcecastSender() { Stop(); }

TcpSocket::ConnectStatus IcecastSender::Connect(const std::string& host, int port, int sendBufferBytes) {
  return ConnectTo(host, port, port, sendBufferBytes);
}

SocketSender::Reply IcecastSender::Login(const std::string& password) {
  StorePassword(password);
  // Held until return, so ReadLoginReply must not call credentials(): the mutex is not recursive.
  std::lock_guard lock(credentialsMutex_);
  credentials_ = SourceCredentials(password);
  return ReadLoginReply();
}

SocketSender::Reply IcecastSender::SendHeaders(const std::string& name, const std::string& description,
                                const std::string& url, int kbps, const std::string& genre,
                                bool isPublic, int sampleRate, int channels) {
  const std::string request = BuildSourceRequest(mount_, credentials(), name, description, genre, url,
                                                  isPublic, kbps, sampleRate, channels);
  const int sent = SendWithTimeout(request, kAudioSendTimeoutMs);
  // A request that did not go out whole gets no reply worth waiting 10 s for.
  if (sent != static_cast<int>(request.size())) return Reply::Incomplete;
  return ReadHeadersReply();
}

void IcecastSender::SetTitle(const std::string& title) { PostTitle(title); }

bool IcecastSender::OnSenderTitle(const std::string& title) {
  // The stream's own connection carries audio, so the update needs another.
  return SendOnNewConnection(BuildIcecastTitleRequest(mount_, title, credentials()));
}

std::string IcecastSender::credentials() const {
  // Returns a copy, so the lock is not held during network sends.
  std::lock_guard lock(credentialsMutex_);
  return credentials_;
}

}  // namespace qv
