/*
 * Builds the notifications a session sends and the English sentences that go with its states,
 * errors, alarms and failed attempts. Each factory starts from a default Notification, sets the
 * event and fills in what that event needs, so a reader should look at the event before the other
 * fields. The text functions keep no state; those that quote a host name or a server's answer pass
 * it through Quoted first.
 */
#include "session/session_event.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace qv {

namespace {

// The most of a host name or a server's status text a sentence quotes: enough for any real
// one, and a line on a status box.
constexpr size_t kQuotedHostBytes = 100;
constexpr size_t kQuotedStatusBytes = 80;

// UTF-8 bytes after a character's first have the form 10xxxxxx: in the pair C3 A9, A9 matches and
// C3 does not.
bool IsUtf8Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// A text of the operator's or the server's as a sentence may quote it: no control bytes (a line
// break would end the line, an escape would drive the terminal), blanks at the ends trimmed,
// cut to maxBytes at a character's start. asciiOnly keeps only printable ASCII (a server's
// status text comes in no known encoding).
std::string Quoted(std::string_view text, size_t maxBytes, bool asciiOnly) {
  std::string clean;
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test,
    // which would drop every non-ASCII letter.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || (asciiOnly && c >= 0x80)) continue;
    clean += ch;
  }
  // Trimming follows the removal of control bytes, so a blank in front of a line break goes too:
  // "OK \r\n" becomes "OK". Text with nothing but blanks has no first character to cut from and
  // returns empty.
  const size_t first = clean.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
  if (clean.size() <= maxBytes) return clean;
  // The byte at cut is the first one dropped, so it must begin a character. If a two-byte letter
  // fills bytes 99 and 100 and the limit is 100, cut moves back to 99 and the whole letter goes.
  size_t cut = maxBytes;
  while (cut > 0 && IsUtf8Continuation(static_cast<unsigned char>(clean[cut]))) --cut;
  clean.resize(cut);
  return clean;
}

// HOST:PORT, an IPv6 address in brackets as an address bar writes it.
std::string HostAndPort(const std::string& host, int port) {
  std::string shown = Quoted(host, kQuotedHostBytes, false);
  // A colon in the host can only be told from the port's colon by brackets: "::1" with port 8554
  // becomes "[::1]:8554". A host that already begins with a bracket is left alone.
  if (shown.find(':') != std::string::npos && !shown.starts_with('[')) shown = "[" + shown + "]";
  return shown + ":" + std::to_string(port);
}

// Milliseconds as the seconds a sentence says: "20 s", "1.5 s", "0.25 s".
std::string Seconds(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (const int rest = ms % 1000; rest != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 50 ms gives "1050", then "050", then
    // "05", and so "0.05 s". A rest above zero leaves at least one digit for the loop to stop at;
    // ms must not be negative.
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

}  // namespace

Notification Notification::Status(SessionStep step, std::string text, std::string playerAddress) {
  Notification n;
  n.event = SessionEvent::SessionStatus;
  n.step = step;
  n.text = std::move(text);
  n.playerAddress = std::move(playerAddress);
  return n;
}

// ConnectionLostText makes the general line from family and cause; text carries the particular
// reason, such as a sentence from AttemptFailureText, and may be empty.
Notification Notification::Lost(StreamFamily family, LostCause cause, std::string text) {
  Notification n;
  n.event = SessionEvent::ConnectionLost;
  n.family = family;
  n.cause = cause;
  n.text = std::move(text);
  return n;
}

Notification Notification::InputLost() {
  Notification n;
  n.event = SessionEvent::InputLost;
  return n;
}

Notification Notification::Error(SessionError error) {
  Notification n;
  n.event = SessionEvent::SessionError;
  n.error = error;
  return n;
}

Notification Notification::Title(std::string title) {
  Notification n;
  n.event = SessionEvent::TitleSent;
  n.text = std::move(title);
  return n;
}

Notification Notification::Server(ServerStatus status, std::string text) {
  Notification n;
  n.event = SessionEvent::ServerStatus;
  n.server = status;
  n.text = std::move(text);
  return n;
}

Notification Notification::Recording(RecordingStatus status, std::string text) {
  Notification n;
  n.event = SessionEvent::RecordingStatus;
  n.recording = status;
  n.text = std::move(text);
  return n;
}

Notification Notification::Warning(std::string text) {
  Notification n;
  n.event = SessionEvent::Warning;
  n.text = std::move(text);
  return n;
}

// The sentence is made here from the same kind and length that the fields carry, so the two cannot
// disagree.
Notification Notification::Alarm(AlarmKind kind, std::chrono::milliseconds length) {
  Notification n;
  n.event = SessionEvent::Alarm;
  n.alarm = kind;
  n.alarmLength = length;
  n.text = AlarmText(kind, length);
  return n;
}

// Parts that are zero are left out, so 3605 s reads "1 h 5 s". Fractions of a second are cut off,
// a negative length counts as zero, and hours are the largest unit: 90000 s is "25 h".
std::string SpokenDuration(std::chrono::milliseconds length) {
  const int64_t seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(length).count());
  const int64_t hours = seconds / 3600;
  const int64_t minutes = seconds / 60 % 60;
  std::string text;
  auto part = [&text](int64_t value, const char* unit) {
    if (!text.empty()) text += ' ';
    text += std::to_string(value);
    text += ' ';
    text += unit;
  };
  if (hours > 0) part(hours, "h");
  if (minutes > 0) part(minutes, "min");
  // With no hours or minutes the seconds are said even when zero, so the result is "0 s" and never
  // empty.
  if (seconds % 60 > 0 || text.empty()) part(seconds % 60, "s");
  return text;
}

std::string EncodingTimeText(std::chrono::seconds elapsed) {
  // 93784 s comes out as "1, 02:03:04". Even the largest count leaves a day number of 15 digits,
  // which fits the buffer with the words around it.
  const long long total = std::max<long long>(0, elapsed.count());
  char text[64];
  std::snprintf(text, sizeof text, "Encoding (Days, HH:MM:SS) : %lld, %02lld:%02lld:%02lld", total / 86400,
                total / 3600 % 24, total / 60 % 60, total % 60);
  return text;
}

std::string AlarmText(AlarmKind kind, std::chrono::milliseconds length) {
  switch (kind) {
    case AlarmKind::Silence: return "Silence on input for " + SpokenDuration(length) + ".";
    case AlarmKind::SoundBack: return "Sound is back after " + SpokenDuration(length) + ".";
    case AlarmKind::Clipping: break;
  }
  // Clipping has no length worth saying, so the one passed in is ignored.
  return "Input clipping.";
}

std::string RecordingStatusText(RecordingStatus status, const std::string& text) {
  // Only while recording is text taken as the name to put after "Recording to"; for any other
  // status it must already be a full message.
  return status == RecordingStatus::Recording ? "Recording to " + text : text;
}

Notification Notification::Levels(const LevelRecord& levels) {
  Notification n;
  n.event = SessionEvent::Levels;
  n.levels = levels;
  return n;
}

// Carries the sound device's failures over to the session's own error list, so SessionErrorText
// can word both. A value outside the list becomes None.
SessionError SessionErrorFrom(CaptureError error) {
  switch (error) {
    case CaptureError::None: return SessionError::None;
    case CaptureError::OpenDevice: return SessionError::OpenDevice;
    case CaptureError::AllocBlocks: return SessionError::AllocBlocks;
    case CaptureError::PrepareBlock: return SessionError::PrepareBlock;
    case CaptureError::StartDevice: return SessionError::StartDevice;
  }
  return SessionError::None;
}

// None has no sentence of its own and gets the last line's text, so callers must test for None
// before showing this. The views point to string literals and stay valid.
std::string_view SessionErrorText(SessionError error) {
  switch (error) {
    case SessionError::OutOfResources: return "This system runs out of resources while creating http object.";
    case SessionError::StreamFormat: return "Unsupported stream format.";
    case SessionError::OutputFormat: return "Unsuported stream type.";
    case SessionError::StreamQuality: return "Unable to set up stream quality.";
    case SessionError::InputBlockSize: return "Unable to retrive optimum buffer feed.";
    case SessionError::BlockTooBig: return "Buffer is too big.";
    case SessionError::TlsNotForShoutcast: return "SHOUTcast servers take no https:// address: TLS works with Icecast2 only.";
    case SessionError::OpenDevice: return "Unable to open sound device";
    case SessionError::AllocBlocks: return "This system runs out of resources while creating buffer header.";
    case SessionError::PrepareBlock: return "Unable to prepare sound buffer.";
    case SessionError::StartDevice: return "Uable to start sound device.";
    case SessionError::None: break;
  }
  return "Unknow error";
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

// Words one failed attempt from the fields its kind uses: host and port for connect failures,
// waitMs for the timeouts, status for a server's answer. Unknown gives an empty string, which
// leaves the caller with no reason to show.
std::string AttemptFailureText(const AttemptFailure& f) {
  using Kind = AttemptFailure::Kind;
  switch (f.kind) {
    case Kind::Unknown:
      return {};
    case Kind::NameNotFound:
      return "The name " + Quoted(f.host, kQuotedHostBytes, false) + " does not resolve.";
    case Kind::LookUpTimedOut:
      return "The look-up of " + Quoted(f.host, kQuotedHostBytes, false) + " got no answer within " +
             Seconds(f.waitMs) + ".";
    case Kind::Refused:
      return "Nothing answers at " + HostAndPort(f.host, f.port) + ".";
    case Kind::Unreachable:
      return "There is no route to " + HostAndPort(f.host, f.port) + ".";
    case Kind::ConnectFailed: {
      std::string text = "The connection to " + HostAndPort(f.host, f.port) + " failed";
      // The system's own words for the error ("Connection reset by peer"); none for a connect
      // that only showed it has no peer.
      if (f.osError > 0) text += ": " + std::generic_category().message(f.osError);
      return text + ".";
    }
    case Kind::NoReply:
      return "No answer within " + Seconds(f.waitMs) + ".";
    case Kind::Closed:
      return "The server closed the connection.";
    case Kind::Stalled:
      return "The server took no data for " + Seconds(f.waitMs) + ".";
    case Kind::PasswordRefused:
      return "The server refused the password.";
    case Kind::MountInUse:
      return "The mount point is in use.";
    case Kind::Status: {
      std::string status = Quoted(f.status, kQuotedStatusBytes, true);
      // The sentence ends in one full stop, whatever the server's text ended in.
      while (!status.empty() && (status.back() == '.' || status.back() == ' ')) status.pop_back();
      // Empty when the server sent no text, only stops and blanks, or nothing in printable ASCII.
      if (status.empty()) return "The server's answer was not understood.";
      return "The server answered: " + status + ".";
    }
  }
  return {};
}

// A cause other than Connection decides the line alone; the family matters only for a plain
// connection failure.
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
