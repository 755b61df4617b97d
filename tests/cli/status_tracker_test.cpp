// The headless front end's three status lines, as the control port shows them: what a run of
// notifications leaves in them, at a given time after the last one, the way the window's status
// box would show the same run.
#include "cli/status_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = StatusTracker::Clock;

StreamRequest Icecast() {
  StreamRequest r;
  r.destination = Destination::Icecast2;
  r.url = "http://radio.example.net";
  r.port = 8000;
  r.fileName = "live.aac";
  return r;
}

// Two further outputs beside the request's own make the 3 in lines such as "2 of 3 outputs
// connected". They have names alone, as the expected lines show a further output's name and not
// its address.
StreamRequest WithOutputs(StreamRequest r) {
  OutputRequest mobile;
  mobile.name = "mobile";
  OutputRequest backup;
  backup.name = "backup";
  r.outputs = {mobile, backup};
  return r;
}

// About output `output` (0: output 1 or the whole stream), named as the session names it while
// a stream has several.
Notification Of(size_t output, std::string name, Notification n) {
  n.output = output;
  n.outputName = std::move(name);
  return n;
}

Notification Connected(std::string text = {}, std::string sdp = {}) {
  return Notification::Status(SessionStep::Connected, std::move(text), std::move(sdp));
}

struct Step {
  Notification n;
  // Zero by default, so steps without a time happen at the same moment and just their order
  // counts.
  std::chrono::seconds after{0};  // since the step before
};

struct Row {
  const char* name;
  StreamRequest request;
  std::vector<Step> steps;
  std::chrono::seconds readAfter;  // since the last step
  // Three entries in each case; a line with nothing to say is an empty string, not a missing one.
  std::vector<std::string> lines;
};

constexpr const char* kHttpRetry = "Retrying: HTTP over TCP connection failed.";
const std::string kDestination = "http://radio.example.net:8000/live.aac";

TEST(StatusTracker, WhatARunOfNotificationsLeavesInTheThreeLines) {
  StreamRequest multicast;
  multicast.destination = Destination::RtpMulticast;
  StreamRequest serveOnly;
  serveOnly.destination = Destination::ServeOnly;
  const Notification refused =
      Notification::Lost(StreamFamily::Http, LostCause::Connection, "Nothing answers at radio.example.net:8000.");
  // Clipping gets no closing notification here; it goes by time. Two rows pin the limit: read
  // after 9 seconds the text is still there, after 10 it is gone.
  const Notification clipping = Notification::Alarm(AlarmKind::Clipping, 0ms);
  const Row rows[] = {
      {"nothing yet", Icecast(), {}, 0s, {"", "", ""}},
      {"the start's steps", Icecast(),
       {{Notification::Status(SessionStep::Connecting)}, {Notification::Status(SessionStep::InitEncoder)}},
       5s, {"Initializing encoder", "", ""}},
      {"connected: the time since and the destination", Icecast(),
       {{Notification::Status(SessionStep::Connecting)}, {Connected()}}, 86400s + 3661s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 1, 01:01:01", kDestination}},
      {"a lost connection: the retry line and why", Icecast(), {{Connected()}, {refused, 30s}}, 2s,
       {"Disconnected", kHttpRetry, "Nothing answers at radio.example.net:8000."}},
      // The next attempt's steps leave the retry line and its cause where they are.
      {"retrying", Icecast(), {{Connected()}, {refused}, {Notification::Status(SessionStep::Connecting), 5s}}, 0s,
       {"Connecting to remote server...", kHttpRetry, "Nothing answers at radio.example.net:8000."}},
      {"connected again", Icecast(), {{refused}, {Connected(), 5s}}, 10s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:10", kDestination}},
      {"a TLS retry", Icecast(),
       {{Notification::Lost(StreamFamily::Http, LostCause::TlsNotTrusted, "The certificate has expired.")}}, 0s,
       {"Disconnected", "Retrying: TLS certificate not trusted.", "The certificate has expired."}},
      {"the sound input lost", Icecast(), {{Connected()}, {refused}, {Notification::InputLost()}}, 0s,
       {"Disconnected", "Retrying: sound input lost.", ""}},
      // A warning stands beside "Connected" until the next retry or connection.
      {"a warning", Icecast(), {{Connected()}, {Notification::Warning(std::string(kTlsUncheckedText)), 3s}}, 60s,
       {"Connected", std::string(kTlsUncheckedText), kDestination}},
      {"a warning, then connected again", Icecast(),
       {{Notification::Warning("Warning: x")}, {refused}, {Connected()}}, 1s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:01", kDestination}},
      {"the fatal error", Icecast(), {{Connected()}, {Notification::Error(SessionError::OpenDevice)}}, 0s,
       {"Disconnected", std::string(SessionErrorText(SessionError::OpenDevice)), ""}},
      // The built-in server and the recording: failures before the destination, news after it.
      {"serving and recording", Icecast(),
       {{Notification::Server(ServerStatus::Serving, "rtsp://127.0.0.1:8554/live")},
        {Notification::Recording(RecordingStatus::Recording, "/srv/rec/a.aac")},
        {Connected()}},
       0s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00",
        kDestination + "  |  rtsp://127.0.0.1:8554/live  |  Recording to /srv/rec/a.aac"}},
      {"the server and the recording failing", Icecast(),
       {{Connected()},
        {Notification::Server(ServerStatus::PortInUse, "RTSP server: port 8554 is in use.")},
        {Notification::Recording(RecordingStatus::Stopped, "Recording stopped: the disk is full.")}},
       0s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00",
        "RTSP server: port 8554 is in use.  |  Recording stopped: the disk is full.  |  " + kDestination}},
      {"the server's news while retrying", Icecast(),
       {{refused}, {Notification::Server(ServerStatus::Serving, "rtsp://127.0.0.1:8554/live")}}, 0s,
       {"Disconnected", kHttpRetry, "Nothing answers at radio.example.net:8000.  |  rtsp://127.0.0.1:8554/live"}},
      // The programme's alarms come first of all.
      {"silence", Icecast(), {{Connected()}, {Notification::Alarm(AlarmKind::Silence, 30s)}}, 0s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00", "Silence on input for 30 s.  |  " + kDestination}},
      {"sound back, then news", Icecast(),
       {{Connected()}, {Notification::Alarm(AlarmKind::Silence, 30s)}, {Notification::Alarm(AlarmKind::SoundBack, 72s)}},
       0s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00", "Sound is back after 1 min 12 s.  |  " + kDestination}},
      {"sound back ends with line 3's next news", Icecast(),
       {{Notification::Alarm(AlarmKind::Silence, 30s)},
        {Notification::Alarm(AlarmKind::SoundBack, 40s)},
        {Notification::Recording(RecordingStatus::Recording, "/r.aac")},
        {Connected()}},
       0s, {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00", kDestination + "  |  Recording to /r.aac"}},
      {"clipping for a while", Icecast(), {{Connected()}, {clipping}}, 9s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:09", "Input clipping.  |  " + kDestination}},
      {"clipping gone", Icecast(), {{Connected()}, {clipping}}, 10s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:10", kDestination}},
      {"multicast: the group and the SDP file", multicast,
       {{Connected("Multicast Address: 239.1.2.3:5004", "/var/lib/q/multicast.sdp")}}, 0s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00",
        "Multicast Address: 239.1.2.3:5004  |  SDP file: /var/lib/q/multicast.sdp"}},
      {"multicast without an SDP file", multicast, {{Connected("Multicast Address: 239.1.2.3:5004")}}, 0s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00", "Multicast Address: 239.1.2.3:5004  |  no SDP file"}},
      {"serving only: no destination", serveOnly,
       {{Notification::Server(ServerStatus::Serving, "rtsp://127.0.0.1:8554/live")}, {Connected()}}, 0s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00", "rtsp://127.0.0.1:8554/live"}},
      // Several outputs: each one's state counts, its lines carry its name, output 1's stay.
      {"several outputs", WithOutputs(Icecast()),
       {{Of(0, "main", Connected())},
        {Of(1, "mobile", Connected())},
        {Of(2, "backup", refused)},
        {Of(2, "backup", Notification::Recording(RecordingStatus::Recording, "/r/backup.aac"))}},
       0s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00",
        kDestination + "  |  [backup] Recording to /r/backup.aac  |  2 of 3 outputs connected"}},
      {"a further output's warning and failing recording", WithOutputs(Icecast()),
       {{Of(0, "main", refused)},
        {Of(1, "mobile", Notification::Recording(RecordingStatus::Stopped, "Recording stopped: no space."))},
        {Of(1, "mobile", Notification::Warning("Warning: the server's certificate is not checked."))}},
       0s,
       {"Disconnected", "[mobile] Warning: the server's certificate is not checked.",
        "Nothing answers at radio.example.net:8000.  |  [mobile] Recording stopped: no space.  |  0 of 3 outputs "
        "connected"}},
      // A further output's news leaves output 1's lines alone; its titles and steps are no line.
      {"a further output's loss", WithOutputs(Icecast()),
       {{Of(0, "main", Connected())}, {Of(1, "mobile", Connected())}, {Of(1, "mobile", refused)},
        {Of(1, "mobile", Notification::Title("Band - Song"))}},
       0s,
       {"Connected", "Encoding (Days, HH:MM:SS) : 0, 00:00:00", kDestination + "  |  1 of 3 outputs connected"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StatusTracker tracker(row.request);
    // The clock is made up, starting at zero, and both Apply and Lines are given the time. A day
    // passes without waiting, and the limits can be tested to the second.
    Clock::time_point now{};
    for (const Step& step : row.steps) {
      now += step.after;
      tracker.Apply(step.n, now);
    }
    EXPECT_EQ(tracker.Lines(now + row.readAfter), row.lines);
  }
}

// After the stream, "Disconnected" alone, whatever stood before; nothing of the run is left.
TEST(StatusTracker, TheEndLeavesDisconnectedAlone) {
  StatusTracker tracker(WithOutputs(Icecast()));
  const Clock::time_point start{};
  tracker.Apply(Notification::Server(ServerStatus::Serving, "rtsp://127.0.0.1:8554/live"), start);
  tracker.Apply(Of(0, "main", Connected()), start);
  tracker.Apply(Of(1, "mobile", Connected()), start);
  tracker.Apply(Notification::Alarm(AlarmKind::Silence, 30s), start);
  tracker.Apply(Notification::Warning("Warning: x"), start);
  tracker.Stopped();
  // What a stopped session's queue still held counts no more.
  tracker.Apply(Of(1, "mobile", Notification::Recording(RecordingStatus::Recording, "/r.aac")), start);
  EXPECT_EQ(tracker.Lines(start + 5s), (std::vector<std::string>{"Disconnected", "", ""}));
}

// The control port reads the lines on its own threads while the loop feeds them.
TEST(StatusTracker, ReadWhileItIsFed) {
  // One tracker is shared by two threads with no lock in the test, so the locking has to be the
  // tracker's own.
  StatusTracker tracker(Icecast());
  const Clock::time_point start{};
  // Captures by reference, so the tracker must outlive the thread; the join at the end sees to it.
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::vector<std::string> lines = tracker.Lines(start);
      // In a lambda an assert leaves just the lambda, ending the reader while the feeding loop
      // runs on. It also guards the index below.
      ASSERT_EQ(lines.size(), 3u);
      // Empty is allowed because the reader may run before the first Apply. Another text here
      // would mean a line read while it was being changed.
      EXPECT_TRUE(lines[0].empty() || lines[0] == "Connected" || lines[0] == "Disconnected") << lines[0];
    }
  });
  for (int i = 0; i < 2000; ++i) {
    tracker.Apply(i % 2 == 0 ? Connected() : Notification::Lost(StreamFamily::Http), start);
  }
  // Needed before the end of the test: destroying a thread that can still be joined ends the
  // program.
  reader.join();
}

}  // namespace
}  // namespace qv
