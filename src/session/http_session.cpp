#include "session/http_session.h"

#include <exception>

#include "http/icecast_sender.h"
#include "http/shoutcast_sender.h"

namespace qv {

namespace {

// The send buffer holds this many seconds of the stream, so a unit goes out at once unless
// the connection has stalled.
constexpr int kSendBufferSeconds = 16;

}  // namespace

void HttpSession::NotifyConnectionLost() { Notify(Notification::Lost(StreamFamily::Http)); }

std::optional<ListenerQuery> HttpSession::ListenerCountQuery() const {
  const StreamParams& p = params();
  // Listeners come to the port the operator typed (a SHOUTcast source sends to the one above).
  return ListenerQuery{p.type == kStreamShoutcast ? ListenerServer::ShoutcastV1 : ListenerServer::Icecast2, p.host,
                       p.port, p.fileName};
}

HttpSession::ConnectResult HttpSession::FailedStep(SocketSender& sender) {
  if (WaitForEvent(stopEvent(), kRetryPauseMs)) {
    sender.Stop();
    return {ConnectOutcome::GiveUp};
  }
  NotifyConnectionLost();
  sender.Stop();
  return {ConnectOutcome::RetryArranged};
}

HttpSession::ConnectResult HttpSession::ConnectSink() {
  const StreamParams& p = params();
  std::unique_ptr<SocketSender> sender;
  try {
    if (p.type == kStreamShoutcast) {
      sender = std::make_unique<ShoutcastSender>(stopEvent());
    } else if (p.type == kStreamIcecast2) {
      sender = std::make_unique<IcecastSender>(p.fileName, stopEvent());
    }
  } catch (const std::exception&) {
    // No memory, or no descriptor for the sender's event.
  }
  if (!sender) {
    ReportError(kErrOutOfResources);
    return {ConnectOutcome::GiveUp};
  }

  // A connect that did not start never turns writable either, so the wait below tells.
  sender->Connect(p.host, p.port, p.encoderConfig.bitrate * kSendBufferSeconds / 8);
  if (std::optional<ConnectResult> failed = AwaitConnect(*sender, [&sender] { return sender->IsWritable(); })) {
    return *failed;
  }

  if (sender->Login(p.password) != 0) return FailedStep(*sender);
  if (stopEvent().IsSet()) {
    sender->Stop();
    return {ConnectOutcome::GiveUp};
  }
  if (sender->SendHeaders(p.name, p.description, p.url, p.encoderConfig.bitrate / 1000, p.genre, p.isPublic,
                          static_cast<int>(p.pcmFormat.sampleRate), p.pcmFormat.channels) != 0) {
    return FailedStep(*sender);
  }
  if (stopEvent().IsSet()) {
    sender->Stop();
    return {ConnectOutcome::GiveUp};
  }

  const std::string title = CurrentTitle();
  sender->SetTitle(title);
  if (!title.empty()) Notify(Notification::Title(title));
  AdoptSink(std::move(sender));
  return {ConnectOutcome::Connected, p.url};
}

}  // namespace qv
