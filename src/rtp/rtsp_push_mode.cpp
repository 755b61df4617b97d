// Placeholder until the push client lands: the destination reports that it cannot start.
#include "session/rtsp_session.h"

namespace qv {

int CRtspSession::StartPushMode() {
  ReportError(1);
  return -1;
}

}  // namespace qv
