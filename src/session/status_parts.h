// Status line 3 of both front ends (the window's status box, the headless front end's lines for
// the control port): which of the stream's short news goes in, and in what order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Between two parts of the line.
inline constexpr std::string_view kStatusPartSeparator = "  |  ";

// The news as a front end keeps it; an empty text is no news.
struct StatusParts {
  std::string silence, clipping, soundBack;  // the programme's alarms; clipping only while it stands
  std::string retryCause;                    // why the last attempt failed
  std::string control;                       // the control port's trouble (the window's alone)
  std::string server, recording, destination;
  bool connected = false, serverFailed = false, recordingFailed = false;
  struct Further {
    bool connected = false;
    std::string recordingLine;
    bool recordingFailed = false;
  };
  std::vector<Further> further;  // the outputs beyond the first
};

// The line: the alarms first (dead air or a distorted input is what listeners hear, whatever the
// connection does); then why the stream is not there and the failures beside it, so that a line
// cut short still shows them; then what goes well; last, with several outputs, "N of M outputs
// connected".
std::string StatusLine3(const StatusParts& parts);

}  // namespace qv
