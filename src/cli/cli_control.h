// The headless front end's control port: the HTTP server that runs beside one stream, for
// watching it from elsewhere and for titles pushed by playout software. Its hooks answer from
// what the run knows: the session's figures while it streams, the three status lines the
// window would show (cli/status_tracker.h) and the last title sent. They are called on the
// server's threads, so everything they read is kept here under a lock or asked of the session's
// any-thread readers; a pushed title only goes onto the loop's queue, and the loop hands it to
// the session as it hands every title source's.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "control/control_server.h"
#include "cli/status_tracker.h"
#include "session/encoder_session.h"
#include "session/stream_request.h"
#include "settings/settings.h"

namespace qv {

// What the headless front end prints when the control port cannot start at address:port.
std::string ControlStartMessage(ControlStartResult result, const std::string& address, int port);
// The page's address: "http://127.0.0.1:8080/", an IPv6 address in brackets.
std::string ControlUrl(const std::string& address, int port);

class CliControl {
 public:
  // `takesPushedTitles`: the run's title source is HTTP push, so POST /title is taken (once
  // the stream runs) and handed to `handTitle`, which only queues it for the loop.
  CliControl(const StreamRequest& request, bool takesPushedTitles, std::function<void(std::string)> handTitle);
  ~CliControl();  // Stop()
  CliControl(const CliControl&) = delete;
  CliControl& operator=(const CliControl&) = delete;

  // Starts the server on the settings' address and port, with `token` ("" for none). False
  // with the reason printed on `err`; true with "Control: URL" printed there.
  bool Start(const ControlSettings& settings, const std::string& token, std::ostream& err);
  // The port it listens on (0 before a start).
  int port() const { return server_.port(); }

  // The loop's thread. From SessionStarted on, the hooks read the session's figures and pushed
  // titles are taken; from SessionStopping on, neither. `session` outlives the server.
  void SessionStarted(EncoderSession& session);
  void SessionStopping();
  // The loop's thread: every notification it received (the status lines, the last title), and
  // the stream's end.
  void Notify(const Notification& n);
  void Stopped();

  // Ends the server's connections and threads (bounded); the hooks are not called after it.
  void Stop() { server_.Stop(); }

 private:
  ControlView View() const;
  LevelRecord Levels() const;
  bool PushTitle(std::string title);

  const bool takesPushedTitles_;
  const std::function<void(std::string)> handTitle_;
  StatusTracker tracker_;
  mutable std::mutex lock_;
  EncoderSession* session_ = nullptr;  // while streaming
  std::string title_;
  ControlServer server_;
};

}  // namespace qv
