// What a front end hands the session when ENCODE is pressed: the window's fields (or the headless
// front end's options over the stored settings) as one request, and the start operations that
// turn it into the stream's StreamParams.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls_connection.h"
#include "recording/unit_recorder.h"
#include "serve/rtsp_server.h"
#include "session/destination.h"
#include "session/programme_watch.h"
#include "session/stream_params.h"

namespace qv {

// The name output 1 (the main destination) goes by when a stream has further outputs: in the
// status lines, `--output`, the recording's {output} code. The built-in server keeps "/live" for it.
inline constexpr std::string_view kMainOutputName = "main";

// A further output: a destination and a preset of its own. The station's description (name,
// genre, URL, public), the sound input and the built-in server are the request's.
struct OutputRequest {
  std::string name;
  Destination destination = Destination::Icecast2;
  std::string url;       // as typed, scheme prefix and all
  std::string user;
  int port = 0;
  std::string fileName;
  std::string password;
  std::string sdpFile;   // multicast: "" for the default place
  int presetIndex = 0;
  bool sendTitles = true;  // the now-playing titles go to this output too
  bool record = false;     // what this output sends is recorded (the request's pattern and split)
};

// What a stream is asked for: the window's fields when ENCODE is pressed, or the headless front
// end's options over the stored settings.
struct StreamRequest {
  Destination destination = Destination::RtspPush;
  std::string url;           // "URL" as typed, scheme prefix and all
  std::string user;
  int port = 0;
  std::string fileName;
  std::string password;
  int presetIndex = 0;
  std::string name;
  std::string description;
  std::string genre;
  std::string title;
  std::string streamUrl;     // metadata settings "Stream URL" (HTTP family only)
  bool directoryListing = false;  // metadata settings "Directory Listing" (HTTP family only)
  std::string deviceKey;
  bool metersOn = true;
  int multicastTtl = kDefaultMulticastTtl;
  std::optional<RtspServerConfig> serve;  // the built-in RTSP server, when switched on
  std::optional<RecordingConfig> record;  // the recording of what is sent, when switched on
  // The pattern and split a further output with its "record" switch records with: the
  // station's, whether output 1 records or not.
  RecordingConfig outputRecording;
  TlsOptions tls;  // how an https:// server's certificate is checked (the "TLS ..." settings)
  std::string sdpFile;  // multicast: the SDP file's path as the operator gave it; "": the default place
  // The outputs beside the main destination (output 1), each streaming on its own.
  std::vector<OutputRequest> outputs;
  // What output 1 goes by while there are further outputs (a headless run that picks other
  // outputs than the main one puts the first of them here, under its own name).
  std::string mainOutputName{kMainOutputName};
  // The loudness measurement and the programme's alarms.
  AlarmConfig alarms;
};

// The RTSP user name goes into the Authorization line of every request. A control byte in it
// (a line break, a tab) would either end that line and add headers of its own or, cleaned
// away, log in as someone else: such a name is refused at ENCODE, by both front ends, with
// this text.
inline constexpr std::string_view kRtspUserControlText =
    "The RTSP user name must not contain control characters (line breaks, tabs and the like).";
// False when the name holds a control byte (see kRtspUserControlText).
bool RtspUserUsable(std::string_view user);

// The three start operations. Each returns nullopt for a preset index outside the table.
std::optional<StreamParams> BuildHttpStreamParams(const StreamRequest& request);
std::optional<StreamParams> BuildRtspStreamParams(const StreamRequest& request);
std::optional<StreamParams> BuildMulticastStreamParams(const StreamRequest& request);
// No destination, the built-in RTSP server only; nullopt without request.serve.
std::optional<StreamParams> BuildServeOnlyStreamParams(const StreamRequest& request);
// The start operation of the chosen destination.
std::optional<StreamParams> BuildStreamParams(const StreamRequest& request);

}  // namespace qv
