// Source client of an Icecast2 server: one HTTP/1.0 SOURCE request on the mount with Basic
// credentials for the user "source", the server's reply, then the ADTS stream on the same
// connection. Title updates go to the server's metadata admin request. With TLS options
// (an https:// destination) both go over TLS.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "http/socket_sender.h"

namespace qv {

class IcecastSender final : public SocketSender {
 public:
  // mount is the mount point without its leading '/' (the requests add it). tls: encrypt
  // the stream and the title updates, checking the server as the options say. replyTimeoutMs
  // bounds the reply to the SOURCE request as a whole. Starts the sender's thread.
  IcecastSender(const std::string& mount, Event& sessionStop, std::optional<TlsOptions> tls = std::nullopt,
                int replyTimeoutMs = kReplyTimeoutMs);
  ~IcecastSender() override;

  TcpSocket::ConnectStatus Connect(const std::string& host, int port, int sendBufferBytes) override;
  // Stores the password and builds the credentials; nothing is sent. Returns Accepted.
  Reply Login(const std::string& password) override;
  // Sends the SOURCE request and reads the reply: Accepted, Refused (wrong password, mount in
  // use), or Incomplete when the request did not go out whole or no complete reply came.
  Reply SendHeaders(const std::string& name, const std::string& description, const std::string& url,
                  int kbps, const std::string& genre, bool isPublic, int sampleRate,
                  int channels) override;
  // Every title goes to the sender's thread, an empty one too (it clears the server's title).
  void SetTitle(const std::string& title) override;

 protected:
  Reply ReadLoginReply() override { return Reply::Accepted; }
  Reply ReadHeadersReply() override { return ReadReply(); }
  bool OnSenderTitle(const std::string& title) override;

 private:
  std::string credentials() const;

  const std::string mount_;
  mutable std::mutex credentialsMutex_;
  std::string credentials_;
};

}  // namespace qv
