// What every network sender offers the session: the encoded units go out through Send, the
// periodic report through SendReport, the now-playing title through SetTitle.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sink/attempt_failure.h"

namespace qv {

class StreamSink {
 public:
  virtual ~StreamSink() = default;

  // Shuts the network connection down in both directions; the object stays usable for Stop.
  virtual void Close() = 0;
  // Sends one encoded unit whole. Returns the bytes sent, 0 when nothing was sent but the
  // connection is fine (a stop was asked for), or -1 when the connection is broken. The
  // unit is valid only during the call.
  virtual int Send(std::span<const uint8_t> unit) = 0;
  // Periodic control report (RTCP for the RTP senders, nothing for the HTTP ones).
  virtual void SendReport() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // Ends every wait of the sender and its own thread, if any. The owner destroys the object
  // right after.
  virtual void Stop() = 0;
  // Why the connect, the last exchange or the last Send failed, as far as the sender knows;
  // on the thread that uses the connection. A sender that cannot tell says Unknown.
  virtual AttemptFailure LastFailure() const { return {}; }
};

}  // namespace qv
