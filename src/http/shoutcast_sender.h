// Source client of a SHOUTcast v1 server: password line and icy- block on port + 1, then the
// ADTS stream; title updates go to the server's admin page on the base port.
#pragma once

#include <string>

#include "http/socket_sender.h"

namespace qv {

class ShoutcastSender final : public SocketSender {
 public:
  // replyTimeoutMs bounds the reply to the password line as a whole. Starts the sender's
  // thread.
  explicit ShoutcastSender(Event& sessionStop, int replyTimeoutMs = kReplyTimeoutMs);
  ~ShoutcastSender() override;

  // Connects to port + 1, the server's source port; the stored port stays `port`, where title
  // updates go.
  TcpSocket::ConnectStatus Connect(const std::string& host, int port, int sendBufferBytes) override;
  // Sends the icy- block; the server does not answer it. Incomplete when the block did not go
  // out whole, else Accepted. Description, sample rate and channels are not part of it.
  Reply SendHeaders(const std::string& name, const std::string& description, const std::string& url,
                  int kbps, const std::string& genre, bool isPublic, int sampleRate,
                  int channels) override;
  // An empty title sends nothing; any other goes to the sender's thread.
  void SetTitle(const std::string& title) override;

 protected:
  Reply ReadLoginReply() override { return ReadReply(); }
  Reply ReadHeadersReply() override { return Reply::Accepted; }
  bool OnSenderTitle(const std::string& title) override;
};

}  // namespace qv
