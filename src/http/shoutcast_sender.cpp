#include "http/shoutcast_sender.h"

#include "http/http_protocol.h"

namespace qv {

CShoutcastSender::CShoutcastSender(Event& sessionStop) : CSocketSender(sessionStop) { Start(); }

CShoutcastSender::~CShoutcastSender() { Stop(); }

int CShoutcastSender::Connect(const std::string& host, int port, int sendBufferBytes) {
  return ConnectTo(host, port, port + 1, sendBufferBytes);
}

int CShoutcastSender::SendHeaders(const std::string& name, const std::string& /*description*/,
                                  const std::string& url, int kbps, const std::string& genre,
                                  int isPublic, int /*sampleRate*/, int /*channels*/) {
  const std::string block = BuildIcyHeaders(name, genre, url, kbps, isPublic);
  const int sent = SendWithTimeout(block, kAudioSendTimeoutMs);
  // Half a header block followed by audio would corrupt the stream: treat it as a failure.
  return sent == static_cast<int>(block.size()) ? ReadHeadersReply() : -1;
}

void CShoutcastSender::SetTitle(const std::string& title) {
  if (title.empty()) return;
  Post(Message{kMsgSenderTitle, 0, 0, title});
}

void CShoutcastSender::OnSenderTitle(const std::string& title) {
  SendOnNewConnection(BuildShoutcastTitleRequest(password(), title));
}

}  // namespace qv
