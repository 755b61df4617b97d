#include "http/icecast_sender.h"

#include "http/http_protocol.h"

namespace qv {

CIcecastSender::CIcecastSender(const std::string& mount, Event& sessionStop)
    : CSocketSender(sessionStop), mount_(mount) {
  Start();
}

CIcecastSender::~CIcecastSender() { Stop(); }

int CIcecastSender::Connect(const std::string& host, int port, int sendBufferBytes) {
  return ConnectTo(host, port, port, sendBufferBytes);
}

int CIcecastSender::Login(const std::string& password) {
  StorePassword(password);
  std::lock_guard lock(credentialsMutex_);
  credentials_ = SourceCredentials(password);
  return ReadLoginReply();
}

int CIcecastSender::SendHeaders(const std::string& name, const std::string& description,
                                const std::string& url, int kbps, const std::string& genre,
                                int isPublic, int sampleRate, int channels) {
  const std::string request = BuildSourceRequest(mount_, credentials(), name, description, genre, url,
                                                  isPublic, kbps, sampleRate, channels);
  const int sent = SendWithTimeout(request, kAudioSendTimeoutMs);
  // A request that did not go out whole gets no reply worth waiting 10 s for.
  if (sent != static_cast<int>(request.size())) return -1;
  return ReadHeadersReply();
}

void CIcecastSender::SetTitle(const std::string& title) { Post(Message{kMsgSenderTitle, 0, 0, title}); }

void CIcecastSender::OnSenderTitle(const std::string& title) {
  SendOnNewConnection(BuildIcecastTitleRequest(mount_, title, credentials()));
}

std::string CIcecastSender::credentials() const {
  std::lock_guard lock(credentialsMutex_);
  return credentials_;
}

}  // namespace qv
