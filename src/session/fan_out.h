// The fan-out of one stream: every unit an encoder makes goes to each output of that encoder
// that is on the air (into its queue, shared, never copied per output) and to the built-in
// server's stream of that encoder. It runs on the session thread, inside the encoders' unit
// handler, and never waits: an output that cannot keep up loses its oldest units in its own
// queue, nobody else does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "serve/rtsp_server.h"
#include "sink/unit_queue.h"

namespace qv {

class FanOut {
 public:
  // Output i (in the order added) takes the units of encoder `encoder`, without their ADTS
  // headers when stripAdts says so; it starts off the air.
  void AddOutput(size_t encoder, UnitQueue& queue, bool stripAdts = false);
  // The built-in server's stream `stream` plays the units of encoder `encoder`.
  void AddServerStream(size_t encoder, size_t stream);
  void SetServer(RtspServer* server) { server_ = server; }
  // Whether output i gets units now. Session thread.
  void SetLive(size_t output, bool live);
  bool live(size_t output) const { return outputs_.at(output).live; }
  size_t liveCount() const;
  // One unit of encoder `encoder`, valid during the call only.
  void Deliver(size_t encoder, std::span<const uint8_t> unit);

  // An ADTS frame less its header (7 bytes, 9 with a CRC); what is no ADTS frame, as it is.
  static std::span<const uint8_t> AdtsPayload(std::span<const uint8_t> frame);

 private:
  struct Route {
    size_t encoder;
    UnitQueue* queue;
    bool stripAdts;
    bool live = false;
  };
  struct ServerRoute {
    size_t encoder;
    size_t stream;
  };
  std::vector<Route> outputs_;
  std::vector<ServerRoute> serverStreams_;
  RtspServer* server_ = nullptr;
};

}  // namespace qv
