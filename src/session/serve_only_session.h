// The session with no destination: the stream goes to the built-in RTSP server's players only.
// Its "sender" takes every unit at once and never fails, so the status steps run as for any
// destination and the session ends only by STOP or a fatal error.
#pragma once

#include "session/encoder_session.h"

namespace qv {

class ServeOnlySession : public EncoderSession {
 public:
  explicit ServeOnlySession(SessionObserver& observer, const SessionTimers& timers = {})
      : EncoderSession(observer, timers) {}
  ~ServeOnlySession() override;

 protected:
  // Adopts the accepting sink: "Connected" at once, with no destination to name.
  ConnectResult ConnectSink() override;
  // Reached only when the encoder fails a unit; the session starts over as after a lost
  // connection, and the server's units are RTP, so that family's line is shown.
  void NotifyConnectionLost(std::string why) override;
};

}  // namespace qv
