// The session for SHOUTcast and Icecast2 destinations.
#pragma once

#include "session/encoder_session.h"

namespace qv {

class CSocketSender;

class CHttpSession : public CEncoderSession {
 public:
  // How long a connect may take before the attempt counts as failed.
  static constexpr int kConnectTimeoutMs = 20000;
  // Poll step of the connect wait, and the pause after a refused login before the retry.
  static constexpr int kRetryPauseMs = 1000;

  explicit CHttpSession(SessionObserver& observer) : CEncoderSession(observer) {}
  ~CHttpSession() override { stopEvent_.Set(); Stop(); }

 protected:
  int ConnectSink() override;
  void NotifyConnectionLost() override;

 private:
  // A login or header step failed: pause (cut short by a stop), then arrange a retry.
  int FailedStep(CSocketSender& sender);
};

}  // namespace qv
