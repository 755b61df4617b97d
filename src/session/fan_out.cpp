#include "session/fan_out.h"

#include <memory>

namespace qv {

void FanOut::AddOutput(size_t encoder, UnitQueue& queue, bool stripAdts) {
  outputs_.push_back({encoder, &queue, stripAdts});
}

std::span<const uint8_t> FanOut::AdtsPayload(std::span<const uint8_t> frame) {
  constexpr size_t kHeader = 7;
  constexpr size_t kHeaderWithCrc = 9;
  if (frame.size() < kHeader || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return frame;
  const bool crc = (frame[1] & 0x01) == 0;  // protection_absent clear
  const size_t header = crc ? kHeaderWithCrc : kHeader;
  return frame.size() > header ? frame.subspan(header) : frame;
}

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
  // One copy for all the outputs of this encoder (one more for those that take it without its
  // header), made only when one of them is on the air.
  UnitQueue::Unit shared;
  UnitQueue::Unit stripped;
  for (const Route& route : outputs_) {
    if (route.encoder != encoder || !route.live) continue;
    UnitQueue::Unit& copy = route.stripAdts ? stripped : shared;
    if (!copy) {
      const std::span<const uint8_t> bytes = route.stripAdts ? AdtsPayload(unit) : unit;
      copy = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    }
    route.queue->Push(copy);
  }
}

}  // namespace qv
