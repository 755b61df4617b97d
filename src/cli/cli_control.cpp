/*
 * Runs an HTTP control server beside one headless stream and answers its requests from a status
 * tracker, the last title sent and, while one is attached, the running session. Start binds three
 * hooks to this object; the loop attaches the session with SessionStarted, feeds events through
 * Notify and detaches with SessionStopping. lock_ guards the session pointer and the title, which
 * the loop writes and the hooks read. Pushed titles go the other way, from a hook to the caller's
 * queue.
 */
#include "cli/cli_control.h"

#include <ostream>
#include <utility>

#include "settings/control_token.h"

namespace qv {

std::string ControlUrl(const std::string& address, int port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

std::string ControlStartMessage(ControlStartResult result, const std::string& address, int port) {
  const std::string where = ControlUrl(address, port);
  switch (result) {
    case ControlStartResult::Started:
      break;
    case ControlStartResult::TokenNeeded:
      return "The control port listens beyond this machine only with a token: set --control-token-file or " +
             std::string(kControlTokenEnvironment) + ".";
    case ControlStartResult::PortInUse:
      return "The control port cannot listen on " + where + ": the port is in use. Give another with --control.";
    case ControlStartResult::BadAddress:
      return "The control port cannot listen on " + address +
             ": it is no IPv4 or IPv6 address of this machine. Give one with --control ADDR:PORT (an IPv6 address "
             "in brackets, [::1]:8080).";
    case ControlStartResult::Failed:
      return "The control port could not start on " + where + ".";
  }
  return {};
}

CliControl::CliControl(const StreamRequest& request, bool takesPushedTitles,
                       std::function<void(std::string)> handTitle)
    : takesPushedTitles_(takesPushedTitles), handTitle_(std::move(handTitle)), tracker_(request) {}

// The hooks hold this object's address, so the server has to end before the members they read are
// destroyed.
CliControl::~CliControl() { Stop(); }

bool CliControl::Start(const ControlSettings& settings, const std::string& token, std::ostream& err) {
  ControlConfig config;
  config.address = settings.address;
  config.port = CheckedControlPort(settings.port);
  config.token = token;
  ControlHooks hooks;
  hooks.view = [this] { return View(); };
  hooks.levels = [this] { return Levels(); };
  hooks.pushTitle = [this](std::string title) { return PushTitle(std::move(title)); };
  const ControlStartResult result = server_.Start(config, std::move(hooks));
  if (result != ControlStartResult::Started) {
    err << ControlStartMessage(result, config.address, config.port) << '\n';
    return false;
  }
  // The port is asked of the server rather than taken from config, so the line names the one it
  // listens on.
  err << "Control: " << ControlUrl(config.address, server_.port()) << '\n';
  return true;
}

void CliControl::SessionStarted(EncoderSession& session) {
  std::lock_guard lock(lock_);
  session_ = &session;
}

void CliControl::SessionStopping() {
  std::lock_guard lock(lock_);
  session_ = nullptr;
}

void CliControl::Notify(const Notification& n) {
  tracker_.Apply(n, StatusTracker::Clock::now());
  if (n.event == SessionEvent::TitleSent) {
    std::lock_guard lock(lock_);
    title_ = n.text;
  }
}

void CliControl::Stopped() { tracker_.Stopped(); }

ControlView CliControl::View() const {
  ControlView view;
  view.statusLines = tracker_.Lines(StatusTracker::Clock::now());
  std::lock_guard lock(lock_);
  view.title = title_;
  // The figures are read with the lock still held: SessionStopping waits for it, so the loop
  // cannot go on to stop the session in the middle of a read. Without a session those fields keep
  // their defaults.
  if (session_ != nullptr) {
    view.streaming = true;
    view.outputs = session_->ReadOutputs();
    view.programme = session_->ReadProgramme();
    view.levels = session_->CurrentLevels();
  }
  return view;
}

LevelRecord CliControl::Levels() const {
  std::lock_guard lock(lock_);
  return session_ != nullptr ? session_->CurrentLevels() : LevelRecord{};
}

bool CliControl::PushTitle(std::string title) {
  if (!takesPushedTitles_) return false;
  // Between the stream's start and its stop only: no title reaches a session that is stopping.
  // Queued under the lock, so the loop cannot stop in between (handTitle only queues).
  std::lock_guard lock(lock_);
  if (session_ == nullptr) return false;
  handTitle_(std::move(title));
  return true;
}

}  // namespace qv
