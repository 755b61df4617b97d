#pragma once

#include <memory>

#include "session/encoder_session.h"

namespace qv {

// A session for a destination code (HTTP family, RTP family, or serving only); null
// for a code no session knows, and when the session cannot be made (no memory, no descriptor).
// The front ends leave the timers at the programs' defaults; tests shorten them.
std::unique_ptr<EncoderSession> CreateSession(int streamType, SessionObserver& observer,
                                              const SessionTimers& timers = {});

}  // namespace qv
