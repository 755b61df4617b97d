/*
 * Connects to the sound server and drives its client library's main loop by hand. Connect builds
 * the loop and a context on it, then iterates until the context is ready or has failed; Complete
 * does the same for one operation. Replies are handled inside Iterate's dispatch, on the calling
 * thread.
 */
#include "capture/pulse_connection.h"

namespace qv {

PulseConnection::PulseConnection() = default;
PulseConnection::~PulseConnection() = default;

bool PulseConnection::Connect(const char* clientName, int timeoutMs) {
  // On a repeated Connect the old context must go first, as replacing loop_ frees the loop it
  // lives on.
  context_.reset();
  if (LoadPulse() == nullptr) return false;  // no client library: no server to reach
  loop_.reset(Pulse().pa_mainloop_new());
  if (!loop_) return false;
  context_.reset(Pulse().pa_context_new(Pulse().pa_mainloop_get_api(loop_.get()), clientName));
  if (!context_) return false;
  if (Pulse().pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  pa_context* c = context_.get();
  IterateUntil(
      [c] {
        const pa_context_state_t s = Pulse().pa_context_get_state(c);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      timeoutMs);
  return IsReady();
}

bool PulseConnection::Iterate(int timeoutMs) {
  pa_mainloop* m = loop_.get();
  if (m == nullptr) return false;
  constexpr int kMicrosPerMs = 1000;
  return Pulse().pa_mainloop_prepare(m, timeoutMs * kMicrosPerMs) >= 0 && Pulse().pa_mainloop_poll(m) >= 0 &&
         Pulse().pa_mainloop_dispatch(m) >= 0;
}

bool PulseConnection::Complete(pa_operation* op, int timeoutMs) {
  if (op == nullptr) return false;
  const bool finished = IterateUntil(
      [op] { return Pulse().pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
  // Cancelling keeps a late reply from running the callback, whose user data may be a caller's
  // local that is already gone.
  if (!finished) Pulse().pa_operation_cancel(op);
  Pulse().pa_operation_unref(op);
  return finished;
}

void PulseConnection::Wakeup() {
  if (loop_) Pulse().pa_mainloop_wakeup(loop_.get());
}

bool PulseConnection::IsReady() const {
  return context_ && Pulse().pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
}

}  // namespace qv
