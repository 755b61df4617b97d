/*
 * Picks the session class for a destination code, so that callers work with EncoderSession alone;
 * both HTTP codes share one class, and RTSP push and multicast share another.
 */
#include "session/session_factory.h"

#include <exception>

#include "session/http_session.h"
#include "session/rtsp_session.h"
#include "session/serve_only_session.h"

namespace qv {

std::unique_ptr<EncoderSession> CreateSession(int streamType, SessionObserver& observer,
                                              const SessionTimers& timers) {
  // The session's constructor runs inside this block, so a standard exception it throws reaches
  // the caller as null.
  try {
    switch (streamType) {
      case kStreamShoutcast:
      case kStreamIcecast2: return std::make_unique<HttpSession>(observer, timers);
      case kStreamRtspUnicast:
      case kStreamRtpMulticast: return std::make_unique<RtspSession>(observer, timers);
      case kStreamServeOnly: return std::make_unique<ServeOnlySession>(observer, timers);
      default: return nullptr;
    }
  } catch (const std::exception&) {
    // No memory, or no descriptor for the session's events: the caller reports it.
    return nullptr;
  }
}

}  // namespace qv
