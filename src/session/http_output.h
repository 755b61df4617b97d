// SHOUTcast and Icecast2 destinations: an HTTP source connection that logs in, sends the
// stream's headers and then the ADTS frames; for an https:// Icecast2 address the connection
// is encrypted before anything is sent on it.
#pragma once

#include "session/output_kind.h"
#include "session/session_event.h"

namespace qv {

class SocketSender;

class HttpOutput final : public OutputKind {
 public:
  ConnectResult Connect(Output& output) override;
  void NotifyConnectionLost(Output& output, std::string why) override;
  std::optional<ListenerQuery> ListenerCountQuery(const StreamParams& params) const override;

 private:
  // A TLS handshake, login or header step failed: pause for the timers' httpRetryPauseMs (cut
  // short by a stop), then announce the lost connection with its cause, and why as the sender
  // tells it, and arrange a retry.
  ConnectResult FailedStep(Output& output, SocketSender& sender, LostCause cause = LostCause::Connection);
  // The TLS step on the completed connect (nothing without TLS): nullopt when the stream may
  // go on, else what the attempt comes to.
  std::optional<ConnectResult> SecureConnection(Output& output, SocketSender& sender);
};

}  // namespace qv
