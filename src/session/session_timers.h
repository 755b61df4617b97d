// How long a session waits at each step of its retries. The programs run on the defaults; tests
// hand a session shorter ones through its constructor (or the session factory) so that the retry
// paths run in a second or two instead of the ten or twenty seconds a server is given.
#pragma once

#include "session/listener_poller.h"

namespace qv {

struct SessionTimers {
  // How long a connect may take before the attempt counts as failed, and how often the wait
  // looks at the socket.
  int connectTimeoutMs = 20000;
  int connectPollMs = 1000;
  // SHOUTcast, Icecast2 and RTSP push: how long the server's answer to the login or a request
  // may take as a whole.
  int replyTimeoutMs = 10000;
  // SHOUTcast and Icecast2: after a refused login or header step (or a failed TLS step), before
  // the retry.
  int httpRetryPauseMs = 1000;
  // RTSP push: after a failed exchange, before the retry is announced, so that a server that
  // refuses does not get a new attempt at once.
  int pushFailurePauseMs = 10000;
  // Multicast: after its sends failed (no route, a firewall rule), before it starts again,
  // instead of reopening the input and rewriting the SDP file many times a second.
  int multicastFailurePauseMs = 10000;
  // While the sound input is lost, how often the session tries to open it again.
  int inputRetryPauseMs = 1000;
  // After a stream has run, how long it waits before the next attempt when a sender could not
  // be made: the shortage (memory, descriptors) is the system's, and trying at once would spin.
  int resourceRetryPauseMs = 10000;
  // How often the server's listener count is read while the stream is on the air.
  int listenerPollMs = ListenerPoller::kDefaultIntervalMs;
  // How long an alarm command (the operator's on-silence or on-sound notifier) may run before
  // it is stopped.
  int alarmCommandLimitMs = 10000;

  bool operator==(const SessionTimers&) const = default;
};

}  // namespace qv
