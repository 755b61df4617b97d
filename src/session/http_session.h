// The session for SHOUTcast and Icecast2 destinations.
#pragma once

#include "session/encoder_session.h"

namespace qv {

class SocketSender;

class HttpSession : public EncoderSession {
 public:
  // The pause after a refused login or header step before the retry.
  static constexpr int kRetryPauseMs = 1000;

  explicit HttpSession(SessionObserver& observer) : EncoderSession(observer) {}
  ~HttpSession() override {
    stopEvent().Set();
    Stop();
  }

 protected:
  ConnectResult ConnectSink() override;
  void NotifyConnectionLost() override;
  std::optional<ListenerQuery> ListenerCountQuery() const override;

 private:
  // A login or header step failed: pause (cut short by a stop), then arrange a retry.
  ConnectResult FailedStep(SocketSender& sender);
};

}  // namespace qv
