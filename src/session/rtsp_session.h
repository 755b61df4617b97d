// The session for the RTP family: RTSP push to a remote server, or RTP multicast. Both send
// periodic RTCP sender reports from a timer on the session thread.
#pragma once

#include "rtp/rtsp_exchange.h"
#include "session/encoder_session.h"

namespace qv {

class CRtspSession : public CEncoderSession {
 public:
  static constexpr uint32_t kReportTimerId = 1;

  explicit CRtspSession(SessionObserver& observer) : CEncoderSession(observer) {}
  ~CRtspSession() override;

 protected:
  int ConnectSink() override;
  void NotifyConnectionLost() override;
  void OnTimer(uint32_t timerId) override;

  void StartReportTimer(int periodMs);
  void KillReportTimer();

  // The two starts, each in its own file under rtp/: the push client announces the stream
  // to an RTSP server and streams interleaved on that connection; the multicast start picks
  // a group, writes the SDP file and sends by UDP. Same contract as ConnectSink.
  int StartPushMode();
  int StartMulticastMode();

  // The request exchange of the next push attempt. Kept across attempts: a server that refuses
  // one exchange at SETUP or at the start request gets the other one next time.
  RtspExchange pushExchange_ = RtspExchange::Record;
};

}  // namespace qv
