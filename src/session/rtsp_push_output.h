// RTSP push: the stream is announced to an RTSP server and its RTP packets go interleaved on
// that connection, with an RTCP sender report now and then.
#pragma once

#include "rtp/rtsp_exchange.h"
#include "session/output_kind.h"

namespace qv {

class RtspPushOutput final : public OutputKind {
 public:
  ConnectResult Connect(Output& output) override;
  void NotifyConnectionLost(Output& output, std::string why) override;

 private:
  // The request exchange of the next push attempt. Kept across attempts: a server that refuses
  // one exchange at SETUP or at the start request gets the other one next time.
  RtspExchange pushExchange_ = RtspExchange::Record;
};

}  // namespace qv
