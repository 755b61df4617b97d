#include "session/fan_out.h"

#include <memory>

namespace qv {

void FanOut::AddOutput(size_t encoder, UnitQueue& queue) { outputs_.push_back({encoder, &queue}); }

void FanOut::AddServerStream(size_t encoder, size_t stream) { serverStreams_.push_back({encoder, stream}); }

void FanOut::SetLive(size_t output, bool live) { outputs_.at(output).live = live; }

size_t FanOut::liveCount() const {
  size_t count = 0;
  for (const Route& route : outputs_) count += route.live ? 1 : 0;
  return count;
}

void FanOut::Deliver(size_t encoder, std::span<const uint8_t> unit) {
  if (server_ != nullptr) {
    for (const ServerRoute& route : serverStreams_) {
      if (route.encoder == encoder) server_->PushUnit(unit);
    }
  }
  // One copy for all the outputs of this encoder, made only when one of them is on the air.
  UnitQueue::Unit shared;
  for (const Route& route : outputs_) {
    if (route.encoder != encoder || !route.live) continue;
    if (!shared) shared = std::make_shared<const std::vector<uint8_t>>(unit.begin(), unit.end());
    route.queue->Push(shared);
  }
}

}  // namespace qv
