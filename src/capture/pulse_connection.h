// A connection to the sound server on a main loop this program iterates itself, so every
// wait for the server has a deadline and can be interrupted from another thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

#include "capture/pulse_library.h"

namespace qv {

class PulseConnection {
 public:
  PulseConnection();
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects to the server the environment names (PULSE_SERVER, else the user's runtime
  // directory). Never spawns a server. False when it is not ready within timeoutMs.
  bool Connect(const char* clientName, int timeoutMs);

  // One loop iteration, waiting at most timeoutMs for something to happen. False when the
  // loop itself failed.
  bool Iterate(int timeoutMs);
  // Iterates until done() holds or timeoutMs has passed; returns done().
  template <typename Done>
  bool IterateUntil(Done done, int timeoutMs);
  // Waits for an operation to finish (and releases it). False on time-out or a null op.
  bool Complete(pa_operation* op, int timeoutMs);
  // Any thread: ends the current Iterate's wait.
  void Wakeup();

  pa_context* context() const { return context_.get(); }
  bool IsReady() const;

 private:
  struct MainloopFree {
    void operator()(pa_mainloop* m) const { Pulse().pa_mainloop_free(m); }
  };
  struct ContextRelease {
    void operator()(pa_context* c) const {
      Pulse().pa_context_disconnect(c);
      Pulse().pa_context_unref(c);
    }
  };

  // Declared in this order so the context goes before the loop it lives on.
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextRelease> context_;
};

// Slice of one wait inside IterateUntil: short enough that a deadline is kept closely.
inline constexpr int kPulseIterateSliceMs = 50;

template <typename Done>
bool PulseConnection::IterateUntil(Done done, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (!Iterate(static_cast<int>(left < kPulseIterateSliceMs ? left : kPulseIterateSliceMs))) {
      return false;
    }
  }
  return true;
}

}  // namespace qv
