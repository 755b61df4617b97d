// Every value the operator can change, initialised to what a first run starts from, in parts
// that follow the windows editing them: the main window's stream and destination fields, one
// part for each box of the Settings menu (Metadata, RTSP Server, Recording), which takes and
// gives back its part whole, and the TLS check. Plain data without Qt types, so the engine side
// can read it; SettingsStore fills it from the per-user store and writes it back. A switch is a bool here and 0 or 1 in the store, where
// any value other than 0 reads as on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls_connection.h"
#include "product/product.h"
#include "recording/unit_recorder.h"
#include "serve/rtsp_server_backend.h"
#include "session/destination.h"
#include "session/programme_watch.h"

namespace qv {

// Default preset: "aacPlus Stereo 32-kbps 44.1-kHz".
inline constexpr int32_t kDefaultPresetIndex = 22;
// What a first run streams to: RTSP push, with its scheme, port and file name filled in.
inline constexpr Destination kDefaultDestination = Destination::RtspPush;
inline constexpr int32_t kDefaultOtsDjPort = 80;
// How often a polled title source (file, media player, OtsDJ) is read again, in seconds: at
// least once a second, so no source is hammered; at most once an hour, past which the title
// no longer follows the music.
inline constexpr int32_t kDefaultPollIntervalSeconds = 15;
inline constexpr int32_t kMinPollIntervalSeconds = 1;
inline constexpr int32_t kMaxPollIntervalSeconds = 3600;
// The built-in RTSP server's port until the operator picks another: the usual unprivileged
// RTSP port, so the server starts without root.
inline constexpr int32_t kDefaultServeRtspPort = 8554;
inline constexpr int32_t kMinServeRtspPort = 1;
inline constexpr int32_t kMaxServeRtspPort = 65535;
// Players the built-in RTSP server holds at once ("Serve RTSP Max Players").
inline constexpr int32_t kDefaultServeMaxPlayers = kDefaultMaxPlayers;
inline constexpr int32_t kMinServeMaxPlayers = kMinMaxPlayers;
inline constexpr int32_t kMaxServeMaxPlayers = kMaxMaxPlayers;
// The control port's port until the operator picks another: unprivileged, so it starts without
// root, and the web's usual second port, which firewalls and proxies already know; not 8000,
// where a SHOUTcast or Icecast2 server on the same machine usually listens.
inline constexpr int32_t kDefaultControlPort = 8080;
inline constexpr int32_t kMinControlPort = 1;
inline constexpr int32_t kMaxControlPort = 65535;
// The control port listens on this machine alone until the operator names another address
// (and gives a token).
inline constexpr std::string_view kDefaultControlAddress = "127.0.0.1";

// Placeholder for the OtsDJ server. The title query needs a bare host name, so this is one;
// the reserved ".invalid" domain never resolves, so it fails at once (without reaching
// anybody's machine) until the operator enters the real server.
inline constexpr std::string_view kOtsDjServerPlaceholder = "otsdj.invalid";

// The main window's stream fields (section "Encoder Settings").
struct StreamSettings {
  int32_t deviceIndex = 0;  // "Audio Port No": the sound input, by its place in the list
  int32_t presetIndex = kDefaultPresetIndex;  // "Encoder"
  std::string name = "Talvo Quorvalet-PC Encoder";  // "Stream Name"
  std::string description = "Hi-Fi Internet Audio";  // "Stream Description"
  std::string genre = "Various";
  std::string title = "Hi-Fi Internet Stream";
  bool metersOn = true;  // "MetersOnOff"
  bool encodeOnStart = false;  // "Connect": ENCODE is pressed once the window shows

  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

// Where the stream goes: the main window's Server fields (section "Encoder Settings").
struct DestinationSettings {
  Destination method = kDefaultDestination;  // "Stream Method", its value (session/destination.h)
  std::string url{TraitsOf(kDefaultDestination).scheme};
  int32_t port = TraitsOf(kDefaultDestination).defaultPort;
  std::string user;
  std::string password;  // clear text here; only the store holds it obfuscated ("Pass")
  int32_t rtspType = 0;  // RTP payload type index, 0 "Generic MPEG"
  std::string fileName{TraitsOf(kDefaultDestination).defaultFileName};  // "Filename"
  // "SDP File": where a multicast stream's SDP file is written; empty: the default place
  // (rtp/sdp_file_place.h).
  std::string sdpFile;

  friend bool operator==(const DestinationSettings&, const DestinationSettings&) = default;
};

// Settings → Metadata (section "Metadata Settings"): where titles come from and what the
// stream announces to directories.
struct MetadataSettings {
  // The title sources, by their place in the dialog's list ("Metadata Type").
  static constexpr int32_t kFile = 0;
  static constexpr int32_t kMediaPlayer = 1;
  static constexpr int32_t kSerial = 2;  // "Serial - Simian"
  static constexpr int32_t kOtsDj = 3;   // "HTTP - OtsDJ"
  // "HTTP push": titles come from POST /title on the control port (ControlSettings); nothing
  // is polled.
  static constexpr int32_t kHttpPush = 4;

  int32_t source = kFile;  // "Metadata Type"
  bool enabled = false;
  std::string fileLocation;
  int32_t comPort = 1;       // 1-16
  std::string serialDevice;  // "Serial Device": empty means /dev/ttyS<comPort-1>
  std::string otsDjServer{kOtsDjServerPlaceholder};
  int32_t otsDjPort = kDefaultOtsDjPort;  // "OtsDJ Server Port"
  int32_t pollIntervalSeconds = kDefaultPollIntervalSeconds;  // "Poll Interval"
  bool directoryListing = true;
  std::string streamUrl{kMakerWebAddress};

  friend bool operator==(const MetadataSettings&, const MetadataSettings&) = default;
};

// Settings → RTSP Server: the built-in RTSP server beside the destination ("Serve RTSP ..."
// keys).
struct ServeSettings {
  bool enabled = false;  // "Serve RTSP"
  int32_t port = kDefaultServeRtspPort;
  std::string address;  // empty: 127.0.0.1 without a login, every interface with one
  // Both set: players log in; else both empty.
  std::string user;
  std::string password;  // clear text here; the store holds it obfuscated ("Serve RTSP Pass")
  int32_t maxPlayers = kDefaultServeMaxPlayers;  // "Serve RTSP Max Players"

  friend bool operator==(const ServeSettings&, const ServeSettings&) = default;
};

// Settings → Recording: the recording of what is sent ("Record ..." keys).
struct RecordingSettings {
  bool enabled = false;  // "Record"
  std::string pattern{kDefaultRecordingPattern};  // "Record Pattern"; empty: the default
  int32_t splitMinutes = kDefaultSplitMinutes;    // "Record Split": 0 = one file per stream

  friend bool operator==(const RecordingSettings&, const RecordingSettings&) = default;
};

// Settings -> Remote Control: the control port, an HTTP server inside the program for watching
// it from elsewhere (metrics, status, a live page) and for titles pushed by playout software
// ("Control ..." keys). The token every request must carry beyond this machine is never stored
// here: it is read from the token file (or the environment, settings/control_token.h).
struct ControlSettings {
  bool enabled = false;  // "Control"
  std::string address{kDefaultControlAddress};  // "Control Address": an IPv4 or IPv6 literal
  int32_t port = kDefaultControlPort;  // "Control Port"
  std::string tokenFile;  // "Control Token File": its first line is the token; empty: none

  friend bool operator==(const ControlSettings&, const ControlSettings&) = default;
};

// A further output (Settings -> Outputs): a destination of its own, encoded with a preset of
// its own, from the same sound input and with the same stream description as the main
// window's destination, which is output 1. Stored as a group of its own ("Output 2",
// "Output 3", ... in the order of the list), its keys named as the main destination's where
// they mean the same.
struct OutputSettings {
  // "Output Name": what the output's status lines, its RTSP server path, its password variable
  // and its recording's {output} code go by. A group without one is named after the group.
  std::string name;
  DestinationSettings destination;  // "Stream Method", "URL", "Port", "User", "Pass", ...
  int32_t presetIndex = kDefaultPresetIndex;  // "Preset"
  bool sendTitles = true;  // "Send Titles": the now-playing titles go to this one too
  bool record = false;     // "Record": what this one sends is recorded as well

  friend bool operator==(const OutputSettings&, const OutputSettings&) = default;
};

// Every value, in the parts the windows edit.
struct Settings {
  StreamSettings stream;
  DestinationSettings destination;
  MetadataSettings metadata;
  ServeSettings serve;
  RecordingSettings recording;
  // How an https:// Icecast2 server's certificate is checked: "TLS CA File" (PEM authorities to
  // trust; empty: the system's store) and "TLS Insecure" (accept it unchecked).
  TlsOptions tls;
  // The outputs beside the main destination, in the order the Outputs list shows them; empty
  // for a single destination (and for every file written before there were outputs).
  std::vector<OutputSettings> outputs;
  // Settings -> Alarms: the loudness measurement and the silence and clipping alarms
  // ("Loudness", "True Peak", "Silence Alarm", "Silence Threshold", "Silence Time",
  // "Clipping Alarm", "On Silence", "On Sound").
  AlarmConfig alarms;
  ControlSettings control;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The checks applied when the store is read. Only these values are checked.
// "Encoder": an index outside the preset table becomes 0, the first preset (not the nearest).
int32_t CheckedPresetIndex(int32_t stored);
// "Stream Method": clamped into the Server list (ClampedDestination in session/destination.h).
// "Audio Port No", once the device list is known: an index that names no device becomes 0.
int32_t CheckedDeviceIndex(int32_t stored, int deviceCount);
// "Poll Interval": a value outside kMinPollIntervalSeconds..kMaxPollIntervalSeconds becomes the
// default (a hand-edited 0 would otherwise poll without pause).
int32_t CheckedPollInterval(int32_t stored);
// "Serve RTSP Port": a value outside kMinServeRtspPort..kMaxServeRtspPort becomes the default
// (0 would have the server pick a port nobody could be told in advance).
int32_t CheckedServeRtspPort(int32_t stored);
// "Serve RTSP Max Players": a value outside kMinServeMaxPlayers..kMaxServeMaxPlayers becomes the
// default (0 would turn every player away, a huge one would lift the bound).
int32_t CheckedServeMaxPlayers(int32_t stored);

// "Control Port": a value outside kMinControlPort..kMaxControlPort becomes the default (0 would
// have the system pick a port nobody could be told in advance).
int32_t CheckedControlPort(int32_t stored);

// "Silence Threshold" and "Silence Time": a value outside their range becomes the default.
int32_t CheckedSilenceThreshold(int32_t stored);
int32_t CheckedSilenceSeconds(int32_t stored);

// "Record Split": a value outside 0..kMaxRecordSplitMinutes becomes the default.
inline constexpr int32_t kMaxRecordSplitMinutes = 7 * 24 * 60;
int32_t CheckedRecordSplit(int32_t stored);

}  // namespace qv
