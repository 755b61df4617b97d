// The record that describes one stream from ENCODE to STOP, built from what the operator
// entered. The session keeps its own copy; every later stage reads only that copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/pcm_format.h"
#include "encoder/encoder_preset.h"
#include "platform/tls_connection.h"
#include "recording/unit_recorder.h"
#include "rtp/sdp_file_place.h"
#include "serve/rtsp_server.h"
#include "session/destination.h"
#include "session/programme_watch.h"

namespace qv {

// Time-to-live of multicast packets when nothing else sets it. 16 keeps the stream inside
// a site's routed network (a value of 1 would not cross the first router, 255 would leak
// everywhere a misconfigured router lets it).
inline constexpr int32_t kDefaultMulticastTtl = 16;

struct StreamParams {
  int32_t type = kStreamInvalid;
  std::string host;
  std::string user;
  int32_t port = 0;
  std::string fileName;
  std::string password;
  EncoderConfig encoderConfig;
  PcmFormat pcmFormat;  // derived from the preset, never typed
  std::string name;
  std::string description;
  std::string genre;
  std::string url;
  std::string title;
  bool isPublic = false;
  OutputFormat outputFormat = kOutputAdts;
  // The sound input's back-end key ("pulse:<source>", "alsa:<pcm>") as chosen when the record
  // was built; capture opens this one, so a device list that changes between retries cannot
  // switch the stream to another input.
  std::string deviceKey;
  bool metersOn = false;
  int32_t multicastTtl = kDefaultMulticastTtl;
  // The built-in RTSP server beside the destination, when the operator switched it on.
  std::optional<RtspServerConfig> serve;
  // Reads the server's listener count every 30 s while streaming (for the statistics), where
  // the destination publishes one.
  bool countListeners = false;
  // Every unit sent also goes to local files, when the operator asked for it. The front end
  // gives the pattern and split; the session adds the stream name and the units' format.
  std::optional<RecordingConfig> record;
  // Set for an https:// address: the stream and its title updates go over TLS, the server's
  // certificate checked as these options say. Icecast2 only; the session refuses it for
  // SHOUTcast rather than stream in clear text.
  std::optional<TlsOptions> tls;
  // Multicast: where the SDP file for players is written (rtp/sdp_file_place.h).
  SdpFilePlace sdpFile;

  // With further outputs: what this output goes by (its status lines, its server path, its
  // recording's {output} code); output 1 keeps its name here too.
  std::string outputName;
  // The now-playing titles go to this output.
  bool sendTitles = true;
  // The outputs beside this one, each a record of its own built from the same request (the
  // station's texts, device and meters are the same; destination, preset and switches its own).
  // Only output 1's record has any; the sound input, the meters and the built-in server are read
  // from output 1's record alone.
  std::vector<StreamParams> furtherOutputs;
  // The loudness measurement and the programme's alarms; read from output 1's record alone.
  AlarmConfig alarms;
};

}  // namespace qv
