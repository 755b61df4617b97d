// Placeholder until the multicast sender lands: the destination reports that it cannot start.
#include "session/rtsp_session.h"

namespace qv {

int CRtspSession::StartMulticastMode() {
  ReportError(1);
  return -1;
}

}  // namespace qv
