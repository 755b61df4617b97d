#include "session/serve_only_session.h"

#include <exception>
#include <memory>

namespace qv {

namespace {

// Where the units of a stream without destination go besides the server: nowhere. Every unit
// counts as sent, so the pipeline runs exactly as it does with a network sender.
class AcceptingSink : public StreamSink {
 public:
  void Close() override {}
  int Send(std::span<const uint8_t> unit) override { return static_cast<int>(unit.size()); }
  void SendReport() override {}
  void SetTitle(const std::string&) override {}
  void Stop() override {}
};

}  // namespace

ServeOnlySession::~ServeOnlySession() {
  stopEvent().Set();
  Stop();
}

ServeOnlySession::ConnectResult ServeOnlySession::ConnectSink() {
  std::unique_ptr<StreamSink> sink;
  try {
    sink = std::make_unique<AcceptingSink>();
  } catch (const std::exception&) {
    return SenderNotCreated(StreamFamily::Rtp);
  }
  AdoptSink(std::move(sink));
  return {ConnectOutcome::Connected};
}

void ServeOnlySession::NotifyConnectionLost(std::string why) {
  Notify(Notification::Lost(StreamFamily::Rtp, LostCause::Connection, std::move(why)));
}

}  // namespace qv
