#include "session/session_factory.h"

#include "session/http_session.h"
#include "session/rtsp_session.h"

namespace qv {

std::unique_ptr<EncoderSession> CreateSession(int streamType, SessionObserver& observer) {
  switch (streamType) {
    case kStreamShoutcast:
    case kStreamIcecast2: return std::make_unique<HttpSession>(observer);
    case kStreamRtspUnicast:
    case kStreamRtpMulticast: return std::make_unique<RtspSession>(observer);
    default: return nullptr;
  }
}

}  // namespace qv
