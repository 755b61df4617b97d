// The session for the RTP family: RTSP push to a remote server, or RTP multicast. Both send
// periodic RTCP sender reports from a timer on the session thread.
#pragma once

#include "rtp/rtsp_exchange.h"
#include "session/encoder_session.h"

namespace qv {

class RtspSession : public EncoderSession {
 public:
  static constexpr uint32_t kReportTimerId = 1;

  explicit RtspSession(SessionObserver& observer, const SessionTimers& timers = {})
      : EncoderSession(observer, timers) {}
  ~RtspSession() override;

 protected:
  ConnectResult ConnectSink() override;
  void NotifyConnectionLost(std::string why) override;
  void OnTimer(uint32_t timerId) override;

 private:
  // The push start announces the stream to an RTSP server and streams interleaved on that
  // connection; the multicast start picks a group, writes the SDP file and sends by UDP.
  ConnectResult StartPushMode();
  ConnectResult StartMulticastMode();

  void StartReportTimer(int periodSeconds);
  void KillReportTimer();

  // The request exchange of the next push attempt. Kept across attempts: a server that refuses
  // one exchange at SETUP or at the start request gets the other one next time.
  RtspExchange pushExchange_ = RtspExchange::Record;
  // Set when multicast sends failed: the next start waits first, as the push start does after
  // a failure, instead of reopening the input and rewriting the SDP file many times a second.
  bool multicastFailed_ = false;
};

}  // namespace qv
