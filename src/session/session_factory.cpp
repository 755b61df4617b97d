#include "session/session_factory.h"

#include <exception>

namespace qv {

std::unique_ptr<EncoderSession> CreateSession(int streamType, SessionObserver& observer,
                                              const SessionTimers& timers) {
  if (TraitsOfStreamType(streamType) == nullptr) return nullptr;
  try {
    return std::make_unique<EncoderSession>(observer, timers);
  } catch (const std::exception&) {
    // No memory, or no descriptor for the session's events: the caller reports it.
    return nullptr;
  }
}

}  // namespace qv
