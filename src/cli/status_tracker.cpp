/*
 * Folds a stream's notifications into remembered texts and flags, and composes the three lines
 * from them each time they are asked for. Apply sends events about a further output to
 * ApplyFurther and lets the others change the state of output 1 or of the whole stream. Apply,
 * Stopped and Lines each take the same mutex, and the private helpers run with it already held, so
 * they must not lock it again. Whatever depends on time is worked out on reading, against the
 * caller's `now`, so no timer is needed.
 */
#include "cli/status_tracker.h"

#include <algorithm>
#include <utility>

#include "session/destination.h"
#include "session/status_parts.h"

namespace qv {

namespace {

constexpr std::string_view kSeparator = kStatusPartSeparator;

std::string Tag(const std::string& name) { return "[" + name + "] "; }

}  // namespace

StatusTracker::StatusTracker(const StreamRequest& request)
    : destination_(request.destination), url_(request.url), port_(request.port), fileName_(request.fileName) {
  // Keeps the request's order, since ApplyFurther finds an entry by its position.
  for (const OutputRequest& output : request.outputs) {
    FurtherOutput& added = further_.emplace_back();
    added.name = output.name;
  }
}

void StatusTracker::Apply(const Notification& n, Clock::time_point now) {
  std::lock_guard lock(lock_);
  // As the window sorts them: the meters, the stream's end, the programme's alarms and the
  // built-in server are the whole stream's, whichever output an event names.
  const bool perOutput = n.event != SessionEvent::Levels && n.event != SessionEvent::SessionError &&
                         n.event != SessionEvent::Alarm && (n.event != SessionEvent::ServerStatus || n.output > 0);
  // Titles and server states of a further output also go this way, and the default case there
  // drops them.
  if (n.output > 0 && perOutput) {
    ApplyFurther(n);
    return;
  }
  switch (n.event) {
    case SessionEvent::Levels:
    case SessionEvent::TitleSent:
      return;
    case SessionEvent::SessionStatus:
      line1_ = SessionStepText(n.step);
      if (n.step == SessionStep::Connected) {
        connected_ = true;
        connectedSince_ = now;
        retryCause_.clear();
        line2_.clear();
        // Serving only, there is no destination: the server's line says where players go.
        destinationLine_.clear();
        if (destination_ != Destination::ServeOnly) {
          destinationLine_ = DestinationText(destination_, url_, port_, fileName_, n.text);
          if (destination_ == Destination::RtpMulticast) {
            destinationLine_ += n.playerAddress.empty() ? std::string(kSeparator) + "no SDP file"
                                                        : std::string(kSeparator) + "SDP file: " + n.playerAddress;
          }
        }
        soundBackLine_.clear();
      } else {
        connected_ = false;
      }
      return;
    case SessionEvent::ConnectionLost:
      retryCause_ = n.text;
      Lost(std::string(ConnectionLostText(n.family, n.cause)));
      return;
    case SessionEvent::InputLost:
      retryCause_.clear();  // the retry line says it all
      Lost(std::string(kInputLostText));
      return;
    case SessionEvent::Warning:
      // Hides the encoding time until the next connection clears it, although the stream may still
      // be connected.
      line2_ = n.text;
      return;
    case SessionEvent::SessionError:
      connected_ = false;
      line1_ = kDisconnectedText;
      line2_ = SessionErrorText(n.error);
      return;
    case SessionEvent::ServerStatus:
      serverLine_ = n.text;
      // Any state but Serving counts as a failure, whereas a recording fails only when it is
      // Stopped.
      serverFailed_ = n.server != ServerStatus::Serving;
      soundBackLine_.clear();
      return;
    case SessionEvent::RecordingStatus:
      recordingLine_ = RecordingStatusText(n.recording, n.text);
      recordingFailed_ = n.recording == RecordingStatus::Stopped;
      soundBackLine_.clear();
      return;
    case SessionEvent::Alarm:
      // An alarm coming or going is no news of line 3's own: "Sound is back" stays.
      switch (n.alarm) {
        case AlarmKind::Silence:
          silenceLine_ = n.text;
          soundBackLine_.clear();
          break;
        case AlarmKind::SoundBack:
          silenceLine_.clear();
          soundBackLine_ = n.text;
          break;
        case AlarmKind::Clipping:
          clippingLine_ = n.text;
          // Each new clipping alarm starts the time afresh: one at 100 s and another at 106 s keep
          // the line until 116 s.
          clippingUntil_ = now + kClippingLineTime;
          break;
      }
      return;
  }
}

void StatusTracker::ApplyFurther(const Notification& n) {
  // Output numbers start at 1 here, so output 1 of the notification is further_[0]. After Stopped
  // the list is empty and a late notification ends here.
  if (n.output > further_.size()) return;  // not an output of this stream
  FurtherOutput& output = further_[n.output - 1];
  // The notification's own name goes first; the one from the request fills in when it has none.
  const std::string tag = Tag(n.outputName.empty() ? output.name : n.outputName);
  switch (n.event) {
    case SessionEvent::SessionStatus:
      output.connected = n.step == SessionStep::Connected;
      break;
    case SessionEvent::ConnectionLost:
    case SessionEvent::InputLost:
      output.connected = false;
      break;
    case SessionEvent::Warning:
      // Where output 1's warnings show, named.
      line2_ = tag + n.text;
      return;
    case SessionEvent::RecordingStatus:
      output.recordingLine = tag + RecordingStatusText(n.recording, n.text);
      output.recordingFailed = n.recording == RecordingStatus::Stopped;
      break;
    default:
      return;
  }
  // Reached by connection, loss and recording news, which replace "Sound is back" just as output
  // 1's do.
  soundBackLine_.clear();
}

// Shared by both kinds of loss. The caller sets retryCause_ itself, as only a lost connection has
// one.
void StatusTracker::Lost(std::string retryLine) {
  connected_ = false;
  line1_ = kDisconnectedText;
  line2_ = std::move(retryLine);
  soundBackLine_.clear();
}

void StatusTracker::Stopped() {
  std::lock_guard lock(lock_);
  line1_ = kDisconnectedText;
  line2_.clear();
  connected_ = false;
  destinationLine_.clear();
  retryCause_.clear();
  serverLine_.clear();
  serverFailed_ = false;
  recordingLine_.clear();
  recordingFailed_ = false;
  silenceLine_.clear();
  // clippingUntil_ may still lie ahead, but with the text gone there is nothing left to show.
  clippingLine_.clear();
  soundBackLine_.clear();
  further_.clear();  // no stream, no outputs to count
}

std::string StatusTracker::Line3(Clock::time_point now) const {
  StatusParts parts;
  parts.silence = silenceLine_;
  // The text is not erased when its time is up, only left out; at exactly clippingUntil_ it is
  // already gone.
  if (now < clippingUntil_) parts.clipping = clippingLine_;
  parts.soundBack = soundBackLine_;
  parts.retryCause = retryCause_;
  parts.server = serverLine_;
  parts.recording = recordingLine_;
  parts.destination = destinationLine_;
  parts.connected = connected_;
  parts.serverFailed = serverFailed_;
  parts.recordingFailed = recordingFailed_;
  for (const FurtherOutput& output : further_) {
    // The name is not passed on, because the recording line already carries it as a tag.
    parts.further.push_back({output.connected, output.recordingLine, output.recordingFailed});
  }
  return StatusLine3(parts);
}

std::vector<std::string> StatusTracker::Lines(Clock::time_point now) const {
  std::lock_guard lock(lock_);
  // Works on a copy, so the running time is never stored and line2_ stays empty for the next
  // reading.
  std::string line2 = line2_;
  if (line2.empty() && connected_) {
    // The cast cuts off fractions: 59.9 s after connecting still shows 59 seconds.
    line2 = EncodingTimeText(std::chrono::duration_cast<std::chrono::seconds>(now - connectedSince_));
  }
  return {line1_, std::move(line2), Line3(now)};
}

}  // namespace qv
