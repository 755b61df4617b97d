// The session for SHOUTcast and Icecast2 destinations; for an https:// Icecast2 address the
// connection is encrypted before anything is sent on it.
#pragma once

#include "session/encoder_session.h"
#include "session/session_event.h"

namespace qv {

class SocketSender;

class HttpSession : public EncoderSession {
 public:
  explicit HttpSession(SessionObserver& observer, const SessionTimers& timers = {})
      : EncoderSession(observer, timers) {}
  ~HttpSession() override {
    stopEvent().Set();
    Stop();
  }

 protected:
  ConnectResult ConnectSink() override;
  void NotifyConnectionLost(std::string why) override;
  std::optional<ListenerQuery> ListenerCountQuery() const override;

 private:
  // A TLS handshake, login or header step failed: pause for the timers' httpRetryPauseMs (cut
  // short by a stop), then announce the lost connection with its cause, and why as the sender
  // tells it, and arrange a retry.
  ConnectResult FailedStep(SocketSender& sender, LostCause cause = LostCause::Connection);
  // The TLS step on the completed connect (nothing without TLS): nullopt when the stream may
  // go on, else what the attempt comes to.
  std::optional<ConnectResult> SecureConnection(SocketSender& sender);
};

}  // namespace qv
