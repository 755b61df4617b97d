#include "session/rtsp_session.h"

namespace qv {

CRtspSession::~CRtspSession() {
  stopEvent_.Set();
  Stop();
}

int CRtspSession::ConnectSink() { return params_.multicast ? StartMulticastMode() : StartPushMode(); }

void CRtspSession::NotifyConnectionLost() {
  KillReportTimer();
  Notify(WM_CONNECTION_LOST, 1);
}

void CRtspSession::StartReportTimer(int periodMs) { SetTimer(kReportTimerId, periodMs); }

void CRtspSession::KillReportTimer() { KillTimer(kReportTimerId); }

void CRtspSession::OnTimer(uint32_t timerId) {
  if (timerId != kReportTimerId) return;
  if (stopEvent_.IsSet()) {
    KillReportTimer();
    return;
  }
  if (connected_ && sink_) sink_->SendReport();
}

}  // namespace qv
