// What the session and its workers report to the front end. A front end implements
// SessionObserver and moves each notification onto its own thread; the values travel inside
// the notification, so nothing of the worker's is read after it was posted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "capture/capture_error.h"
#include "encoder/level_meter.h"
#include "session/destination.h"
#include "sink/attempt_failure.h"

namespace qv {

enum class SessionEvent {
  Levels,          // levels: the four meter values
  SessionStatus,   // step: how far the start has come; at Connected, text: the destination,
                   // and playerAddress: what players open, where the session decides it
                   // (multicast: the SDP file written; "" when none could be)
  ConnectionLost,  // family: which kind of connection failed, cause: the retry line's kind; the
                   // session retries. text: why, as far as the program knows, in one sentence
                   // ending in a full stop, no control bytes (AttemptFailureText); "" when
                   // nothing more is known. Shown beside the retry line, never instead of it.
  InputLost,       // the sound input went away; the session retries until it is back
  SessionError,    // error: why the stream cannot go on; the front end stops it
  TitleSent,       // text: the title handed to the stream
  ServerStatus,    // the built-in RTSP server: server Serving and text the address players open,
                   // or server PortInUse / Failed and text what went wrong
  RecordingStatus, // the recording of what is sent: recording Recording and text the file now
                   // written, or Stopped and text why the recording stopped (the stream goes on)
  Warning,         // text: a line to show; the stream goes on (e.g. an unchecked certificate)
  Alarm,           // alarm: what the programme watch saw, alarmLength: for how long, text: the
                   // line to show; the stream goes on
};

// What the programme watch reports (SessionEvent::Alarm).
enum class AlarmKind {
  Silence,    // the programme has been silent for the alarm's time; alarmLength: that long
  SoundBack,  // sound has been back for 2 s after a Silence; alarmLength: how long it was silent
  Clipping,   // the input keeps reaching full scale
};

// The steps of a start, in the order the status line shows them.
enum class SessionStep {
  None = 0,
  Connecting = 1,
  InitEncoder = 2,
  InitSound = 3,
  Connected = 4,
};

// Why a connection attempt failed, where the retry line can say more than the family's text.
enum class LostCause {
  Connection,     // the family's own line: no connect, no login, no reply, a broken stream
  TlsHandshake,   // the server did not complete a TLS handshake (no TLS there, or no answer)
  TlsNotTrusted,  // the server's certificate failed the check (authority, name, dates)
  TlsCaFile,      // the CA file to check it with cannot be read
  OutOfResources, // a stream that ran could not make its next sender (memory, descriptors)
};

// Why the stream cannot go on (SessionEvent::SessionError). The numbers are those of the error
// table the texts come from; the sound input's failures (10-14) are its CaptureError's.
enum class SessionError {
  None = 0,               // no error: a notification of another kind
  OutOfResources = 1,     // a sender or its thread could not be made
  StreamFormat = 5,       // the encoder refused the preset's settings
  OutputFormat = 6,
  StreamQuality = 7,
  InputBlockSize = 8,
  BlockTooBig = 9,
  OpenDevice = 10,        // CaptureError::OpenDevice
  AllocBlocks = 11,       // CaptureError::AllocBlocks
  PrepareBlock = 12,      // CaptureError::PrepareBlock
  StartDevice = 14,       // CaptureError::StartDevice
  TlsNotForShoutcast = 20,  // an https:// address with a SHOUTcast destination: its servers take no TLS
};

// The session's error for a sound input that could not be opened or started.
SessionError SessionErrorFrom(CaptureError error);

// How the built-in RTSP server's start went (SessionEvent::ServerStatus); the stream to the
// destination goes on either way.
enum class ServerStatus { Serving, PortInUse, Failed };
// The recording of what is sent (SessionEvent::RecordingStatus).
enum class RecordingStatus { Recording, Stopped };

struct Notification {
  SessionEvent event = SessionEvent::Levels;
  SessionStep step = SessionStep::None;
  StreamFamily family = StreamFamily::Http;
  LostCause cause = LostCause::Connection;
  SessionError error = SessionError::None;
  ServerStatus server = ServerStatus::Serving;
  RecordingStatus recording = RecordingStatus::Recording;
  AlarmKind alarm = AlarmKind::Silence;
  std::chrono::milliseconds alarmLength{0};
  LevelRecord levels;
  std::string text;
  std::string playerAddress;
  // Which output it is about: 0 for output 1 (the main destination) and for whatever concerns
  // the whole stream (the encoders, the sound input, the built-in server), i for the further
  // output i (Settings::outputs[i - 1]). outputName is that output's name, set only while the
  // stream has more than one output, so a front end tags a line with it exactly when it is set.
  size_t output = 0;
  std::string outputName;

  static Notification Status(SessionStep step, std::string text = {}, std::string playerAddress = {});
  static Notification Lost(StreamFamily family, LostCause cause = LostCause::Connection, std::string text = {});
  static Notification InputLost();
  static Notification Error(SessionError error);
  static Notification Title(std::string title);
  static Notification Levels(const LevelRecord& levels);
  static Notification Server(ServerStatus status, std::string text);
  static Notification Recording(RecordingStatus status, std::string text);
  static Notification Warning(std::string text);
  // The text is AlarmText(kind, length).
  static Notification Alarm(AlarmKind kind, std::chrono::milliseconds length);
};

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // Called on worker threads. Must only hand the value over (queue it); never block.
  virtual void Notify(Notification notification) = 0;
};

// The texts the front ends show.
std::string_view SessionErrorText(SessionError error);
std::string_view SessionStepText(SessionStep step);
std::string_view ConnectionLostText(StreamFamily family, LostCause cause = LostCause::Connection);
// The sentence a ConnectionLost carries in its text for what the sender knew of the failure;
// "" for Unknown. Host and server texts are outside input: control bytes go, long ones are cut.
//   NameNotFound     "The name HOST does not resolve."
//   LookUpTimedOut   "The look-up of HOST got no answer within 10 s."
//   Refused          "Nothing answers at HOST:PORT."   (an IPv6 address in brackets)
//   Unreachable      "There is no route to HOST:PORT."
//   ConnectFailed    "The connection to HOST:PORT failed: REASON."
//   NoReply          "No answer within 20 s."   (the wait the failure names)
//   Closed           "The server closed the connection."
//   Stalled          "The server took no data for 15 s."
//   PasswordRefused  "The server refused the password."
//   MountInUse       "The mount point is in use."
//   Status           "The server answered: 404 Not Found."
std::string AttemptFailureText(const AttemptFailure& failure);
// The line both front ends show for a RecordingStatus notification: "Recording to PATH", or
// why the recording stopped.
std::string RecordingStatusText(RecordingStatus status, const std::string& text);
// A length of time as the alarm lines say it, in whole seconds (rounded down), the parts that are
// zero left out: "30 s", "1 min 12 s", "2 min", "1 h 5 s"; "0 s" under a second.
std::string SpokenDuration(std::chrono::milliseconds length);
// The alarm lines: "Silence on input for 30 s.", "Sound is back after 1 min 12 s.",
// "Input clipping.".
std::string AlarmText(AlarmKind kind, std::chrono::milliseconds length);
// The status box's line 2 while connected: "Encoding (Days, HH:MM:SS) : D, HH:MM:SS" for a
// stream connected this long (a negative time counts as none).
std::string EncodingTimeText(std::chrono::seconds elapsed);
inline constexpr std::string_view kInputLostText = "Retrying: sound input lost.";
inline constexpr std::string_view kDisconnectedText = "Disconnected";
inline constexpr std::string_view kOutOfResourcesText = "This system runs out of resources.";
// The Warning a multicast start reports when the SDP file for players cannot be written,
// followed by "PATH: reason". Players then need the stream's description from elsewhere.
inline constexpr std::string_view kSdpNotWrittenText =
    "Warning: the SDP file for players could not be written; the stream goes on without it: ";
// The Warning an https:// stream reports once per connection when the operator chose not to
// check the server's certificate.
inline constexpr std::string_view kTlsUncheckedText =
    "Warning: the server's certificate is not checked (--tls-insecure).";

}  // namespace qv
