#include "session/output_kind.h"

#include "session/http_output.h"
#include "session/multicast_output.h"
#include "session/output.h"
#include "session/rtsp_push_output.h"

namespace qv {

namespace {

// Where the units of a stream without destination go besides the built-in server: nowhere.
// Every unit counts as sent, so the pipeline runs exactly as it does with a network sender.
class AcceptingSink : public StreamSink {
 public:
  void Close() override {}
  int Send(std::span<const uint8_t> unit) override { return static_cast<int>(unit.size()); }
  void SendReport() override {}
  void SetTitle(const std::string&) override {}
  void Stop() override {}
};

// No destination: the built-in RTSP server's players are the only listeners.
class ServeOnlyOutput final : public OutputKind {
 public:
  ConnectResult Connect(Output& output) override {
    output.AdoptSink(std::make_unique<AcceptingSink>());
    return {ConnectOutcome::Connected};
  }
  void NotifyConnectionLost(Output& output, std::string why) override {
    output.Notify(Notification::Lost(StreamFamily::Rtp, LostCause::Connection, std::move(why)));
  }
};

}  // namespace

std::unique_ptr<OutputKind> MakeOutputKind(const StreamParams& params) {
  switch (params.type) {
    case kStreamShoutcast:
    case kStreamIcecast2: return std::make_unique<HttpOutput>();
    case kStreamRtspUnicast: return std::make_unique<RtspPushOutput>();
    case kStreamRtpMulticast: return std::make_unique<MulticastOutput>();
    case kStreamServeOnly: return std::make_unique<ServeOnlyOutput>();
    default: return nullptr;
  }
}

}  // namespace qv
