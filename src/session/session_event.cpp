#include "session/session_event.h"

#include "capture/sound_input.h"

namespace qv {

Notification Notification::Status(SessionStep step, std::string text, std::string playerAddress) {
  Notification n;
  n.event = SessionEvent::SessionStatus;
  n.step = step;
  n.text = std::move(text);
  n.playerAddress = std::move(playerAddress);
  return n;
}

Notification Notification::Lost(StreamFamily family, LostCause cause) {
  Notification n;
  n.event = SessionEvent::ConnectionLost;
  n.family = family;
  n.cause = cause;
  return n;
}

Notification Notification::InputLost() {
  Notification n;
  n.event = SessionEvent::InputLost;
  return n;
}

Notification Notification::Error(int code) {
  Notification n;
  n.event = SessionEvent::SessionError;
  n.errorCode = code;
  return n;
}

Notification Notification::Title(std::string title) {
  Notification n;
  n.event = SessionEvent::TitleSent;
  n.text = std::move(title);
  return n;
}

Notification Notification::Server(int code, std::string text) {
  Notification n;
  n.event = SessionEvent::ServerStatus;
  n.errorCode = code;
  n.text = std::move(text);
  return n;
}

Notification Notification::Recording(int code, std::string text) {
  Notification n;
  n.event = SessionEvent::RecordingStatus;
  n.errorCode = code;
  n.text = std::move(text);
  return n;
}

Notification Notification::Warning(std::string text) {
  Notification n;
  n.event = SessionEvent::Warning;
  n.text = std::move(text);
  return n;
}

std::string RecordingStatusText(int code, const std::string& text) {
  return code == 0 ? "Recording to " + text : text;
}

Notification Notification::Levels(const LevelRecord& levels) {
  Notification n;
  n.event = SessionEvent::Levels;
  n.levels = levels;
  return n;
}

std::string_view SessionErrorText(int code) {
  switch (code) {
    case kErrOutOfResources: return "This system runs out of resources while creating http object.";
    case kErrEncoderCreate: return "This system runs out of resources while creating encoder object.";
    case kErrStreamFormat: return "Unsupported stream format.";
    case kErrOutputFormat: return "Unsuported stream type.";
    case kErrStreamQuality: return "Unable to set up stream quality.";
    case kErrInputBlockSize: return "Unable to retrive optimum buffer feed.";
    case kErrBlockTooBig: return "Buffer is too big.";
    case kErrTlsNotForShoutcast: return "SHOUTcast servers take no https:// address: TLS works with Icecast2 only.";
    case kErrOpenDevice: return "Unable to open sound device";
    case kErrAllocBlocks: return "This system runs out of resources while creating buffer header.";
    case kErrPrepareBlock: return "Unable to prepare sound buffer.";
    case kErrStartDevice: return "Uable to start sound device.";
    default: return "Unknow error";
  }
}

std::string_view SessionStepText(SessionStep step) {
  switch (step) {
    case SessionStep::Connecting: return "Connecting to remote server...";
    case SessionStep::InitEncoder: return "Initializing encoder";
    case SessionStep::InitSound: return "Initializing sound device";
    case SessionStep::Connected: return "Connected";
    case SessionStep::None: break;
  }
  return "";
}

std::string_view ConnectionLostText(StreamFamily family, LostCause cause) {
  switch (cause) {
    case LostCause::TlsHandshake: return "Retrying: TLS handshake failed.";
    case LostCause::TlsNotTrusted: return "Retrying: TLS certificate not trusted.";
    case LostCause::TlsCaFile: return "Retrying: TLS CA file cannot be read.";
    case LostCause::OutOfResources: return "Retrying: this system runs out of resources.";
    case LostCause::Connection: break;
  }
  return family == StreamFamily::Rtp ? "Retrying: RTP over TCP connection failed."
                                     : "Retrying: HTTP over TCP connection failed.";
}

}  // namespace qv
