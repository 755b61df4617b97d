#include "session/http_output.h"

#include <exception>

#include "http/icecast_sender.h"
#include "http/shoutcast_sender.h"
#include "session/output.h"

namespace qv {

namespace {

// The send buffer holds this many seconds of the stream, so a unit goes out at once unless
// the connection has stalled.
constexpr int kSendBufferSeconds = 16;

}  // namespace

void HttpOutput::NotifyConnectionLost(Output& output, std::string why) {
  output.Notify(Notification::Lost(StreamFamily::Http, LostCause::Connection, std::move(why)));
}

std::optional<ListenerQuery> HttpOutput::ListenerCountQuery(const StreamParams& p) const {
  // Listeners come to the port the operator typed (a SHOUTcast source sends to the one above).
  return ListenerQuery{p.type == kStreamShoutcast ? ListenerServer::ShoutcastV1 : ListenerServer::Icecast2, p.host,
                       p.port, p.fileName, p.tls};
}

ConnectResult HttpOutput::FailedStep(Output& output, SocketSender& sender, LostCause cause) {
  if (WaitForEvent(output.stopEvent(), output.timers().httpRetryPauseMs)) {
    sender.Stop();
    return {ConnectOutcome::GiveUp};
  }
  output.Notify(Notification::Lost(StreamFamily::Http, cause, AttemptFailureText(sender.LastFailure())));
  sender.Stop();
  return {ConnectOutcome::RetryArranged};
}

std::optional<ConnectResult> HttpOutput::SecureConnection(Output& output, SocketSender& sender) {
  switch (sender.StartTls()) {
    case TlsConnection::HandshakeStatus::Done:
      break;
    case TlsConnection::HandshakeStatus::Stopped:
      sender.Stop();
      return ConnectResult(ConnectOutcome::GiveUp);
    // Each is a retry that says why; the sender sends nothing on such a connection, so a
    // failed check can never turn into a stream in clear text.
    case TlsConnection::HandshakeStatus::NotTrusted:
      return FailedStep(output, sender, LostCause::TlsNotTrusted);
    case TlsConnection::HandshakeStatus::NoCaFile:
      return FailedStep(output, sender, LostCause::TlsCaFile);
    case TlsConnection::HandshakeStatus::Failed:
    case TlsConnection::HandshakeStatus::TimedOut:
      return FailedStep(output, sender, LostCause::TlsHandshake);
  }
  // Said for every connection, so a log of reconnects shows it beside each one.
  const StreamParams& p = output.params();
  if (p.tls && p.tls->insecure) output.Notify(Notification::Warning(std::string(kTlsUncheckedText)));
  return std::nullopt;
}

ConnectResult HttpOutput::Connect(Output& output) {
  const StreamParams& p = output.params();
  Event& stop = output.stopEvent();
  const DestinationTraits* destination = TraitsOfStreamType(p.type);
  if (p.tls && !(destination != nullptr && destination->tls)) {
    // Retrying cannot help, and streaming in clear text is not what https:// asked for.
    output.ReportError(SessionError::TlsNotForShoutcast);
    return {ConnectOutcome::GiveUp};
  }
  std::unique_ptr<SocketSender> sender;
  try {
    if (p.type == kStreamShoutcast) {
      sender = std::make_unique<ShoutcastSender>(stop, output.timers().replyTimeoutMs);
    } else if (p.type == kStreamIcecast2) {
      sender = std::make_unique<IcecastSender>(p.fileName, stop, p.tls, output.timers().replyTimeoutMs);
    }
  } catch (const std::exception&) {
    // No memory, or no descriptor for the sender's event.
  }
  if (!sender) return output.SenderNotCreated(StreamFamily::Http);

  // A connect that did not start never turns writable either, so the wait below tells.
  sender->Connect(p.host, p.port, p.encoderConfig.bitrate * kSendBufferSeconds / 8);
  if (std::optional<ConnectResult> failed = output.AwaitConnect(*sender, [&sender] { return sender->IsWritable(); })) {
    return *failed;
  }
  if (std::optional<ConnectResult> failed = SecureConnection(output, *sender)) return *failed;

  if (sender->Login(p.password) != SocketSender::Reply::Accepted) return FailedStep(output, *sender);
  if (stop.IsSet()) {
    sender->Stop();
    return {ConnectOutcome::GiveUp};
  }
  const SocketSender::Reply headers =
      sender->SendHeaders(p.name, p.description, p.url, p.encoderConfig.bitrate / 1000, p.genre, p.isPublic,
                          static_cast<int>(p.pcmFormat.sampleRate), p.pcmFormat.channels);
  if (headers != SocketSender::Reply::Accepted) return FailedStep(output, *sender);
  if (stop.IsSet()) {
    sender->Stop();
    return {ConnectOutcome::GiveUp};
  }

  const std::string title = output.CurrentTitle();
  sender->SetTitle(title);
  if (!title.empty()) output.Notify(Notification::Title(title));
  output.AdoptSink(std::move(sender));
  return {ConnectOutcome::Connected, p.url};
}

}  // namespace qv
