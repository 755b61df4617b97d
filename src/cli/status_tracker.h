// The headless front end's status box: the three lines the window's status box would show for
// the same stream, kept from the notifications the front end prints, for the control port's
// status page and JSON. The loop's thread feeds it; the control port's threads read it.
//
//   line 1  the connection state: the start's step ("Connecting to remote server...",
//           "Connected"), "Disconnected" after a lost connection or input and at the end
//   line 2  while connected, "Encoding (Days, HH:MM:SS) : D, HH:MM:SS"; the retry line after a
//           lost connection or input ("Retrying: HTTP over TCP connection failed."); a warning
//           (output 1's, or a further output's with its name in brackets) or the fatal error,
//           which stands until the next retry line or connection
//   line 3  the programme's alarms first ("Silence on input for 30 s.", "Input clipping." for
//           10 s, "Sound is back after ..." until the next news), then why the last attempt
//           failed while not connected, the built-in server's and the recordings' failures,
//           the destination while connected, the server's address and the recordings when
//           they go well, and with several outputs "N of M outputs connected", joined by
//           "  |  " as the window joins them
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "session/session_event.h"
#include "session/stream_request.h"

namespace qv {

class StatusTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // How long "Input clipping." stands in line 3: the window's time.
  static constexpr std::chrono::seconds kClippingLineTime{10};

  // The lines of a stream started with `request`; all three empty until the first notification.
  explicit StatusTracker(const StreamRequest& request);

  // The loop's thread: one notification as the front end received it; `now` is when.
  void Apply(const Notification& n, Clock::time_point now);
  // The loop's thread: the stream has stopped ("Disconnected", nothing more).
  void Stopped();

  // Any thread: lines 1, 2 and 3 as they stand at `now`.
  std::vector<std::string> Lines(Clock::time_point now) const;

 private:
  struct FurtherOutput {
    std::string name;
    bool connected = false;
    std::string recordingLine;  // tagged with the output's name
    bool recordingFailed = false;
  };

  // Under lock_.
  void ApplyFurther(const Notification& n);
  void Lost(std::string retryLine);
  std::string Line3(Clock::time_point now) const;

  // Output 1's destination as line 3 names it (the request's passwords stay where they are).
  const Destination destination_;
  const std::string url_;
  const int port_;
  const std::string fileName_;
  mutable std::mutex lock_;
  std::string line1_;
  // A retry line, a warning or an error; empty while the encoding time shows.
  std::string line2_;
  bool connected_ = false;
  Clock::time_point connectedSince_{};
  std::string destinationLine_;
  std::string retryCause_;
  std::string serverLine_;
  bool serverFailed_ = false;
  std::string recordingLine_;
  bool recordingFailed_ = false;
  std::string silenceLine_;
  std::string clippingLine_;
  Clock::time_point clippingUntil_{};
  std::string soundBackLine_;
  std::vector<FurtherOutput> further_;
};

}  // namespace qv
