// The session's timers cut tenfold, for tests that go through its retries: a 20-s connect
// time-out becomes 2 s, a 10-s pause or reply bound 1 s, the 1-s poll 100 ms. The ratios between them stay
// as the program has them, so a wait that comes before another still does.
#pragma once

#include "session/session_timers.h"

namespace qv::test {

inline SessionTimers ShortTimers() {
  const SessionTimers real;
  SessionTimers t;
  t.connectTimeoutMs = real.connectTimeoutMs / 10;
  t.connectPollMs = real.connectPollMs / 10;
  t.replyTimeoutMs = real.replyTimeoutMs / 10;
  t.httpRetryPauseMs = real.httpRetryPauseMs / 10;
  t.pushFailurePauseMs = real.pushFailurePauseMs / 10;
  t.multicastFailurePauseMs = real.multicastFailurePauseMs / 10;
  t.inputRetryPauseMs = real.inputRetryPauseMs / 10;
  t.resourceRetryPauseMs = real.resourceRetryPauseMs / 10;
  t.listenerPollMs = real.listenerPollMs / 10;
  return t;
}

}  // namespace qv::test
