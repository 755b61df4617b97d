// Every value the operator can change, initialised to what a first run starts from. Plain
// data without Qt types, so the engine side can read it; SettingsStore fills it from the
// per-user store and writes it back. A switch is a bool here and 0 or 1 in the store, where
// any value other than 0 reads as on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "product/product.h"
#include "recording/unit_recorder.h"
#include "serve/rtsp_server_backend.h"
#include "session/destination.h"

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

// Placeholder for the OtsDJ server. The title query needs a bare host name, so this is one;
// the reserved ".invalid" domain never resolves, so it fails at once (without reaching
// anybody's machine) until the operator enters the real server.
inline constexpr std::string_view kOtsDjServerPlaceholder = "otsdj.invalid";

struct Settings {
  // Section "Encoder Settings".
  int32_t deviceIndex = 0;  // "Audio Port No": the sound input, by its place in the list
  int32_t presetIndex = kDefaultPresetIndex;  // "Encoder"
  Destination destination = kDefaultDestination;  // "Stream Method", its value (session/destination.h)
  std::string url{TraitsOf(kDefaultDestination).scheme};
  int32_t port = TraitsOf(kDefaultDestination).defaultPort;
  std::string user;
  std::string password;  // clear text here; only the store holds it obfuscated ("Pass")
  int32_t rtspType = 0;  // RTP payload type index, 0 "Generic MPEG"
  std::string streamName = "Talvo Quorvalet-PC Encoder";
  std::string streamDescription = "Hi-Fi Internet Audio";
  std::string title = "Hi-Fi Internet Stream";
  std::string genre = "Various";
  bool metersOnOff = true;
  std::string fileName{TraitsOf(kDefaultDestination).defaultFileName};
  bool encodeOnStart = false;  // "Connect": ENCODE is pressed once the window shows
  // The built-in RTSP server beside the destination ("Serve RTSP ..." keys).
  bool serveRtsp = false;  // "Serve RTSP"
  int32_t serveRtspPort = kDefaultServeRtspPort;
  std::string serveRtspAddress;  // empty: 127.0.0.1 without a login, every interface with one
  int32_t serveRtspMaxPlayers = kDefaultServeMaxPlayers;  // "Serve RTSP Max Players"
  std::string serveRtspUser;
  std::string serveRtspPassword;  // clear text here; the store holds it obfuscated ("Serve RTSP Pass")
  // The recording of what is sent ("Record ..." keys).
  bool record = false;  // "Record"
  std::string recordPattern{kDefaultRecordingPattern};     // "Record Pattern"
  int32_t recordSplitMinutes = kDefaultSplitMinutes;      // "Record Split": 0 = one file per stream
  // How an https:// Icecast2 server's certificate is checked ("TLS ..." keys).
  bool tlsInsecure = false;  // "TLS Insecure": accept the certificate unchecked
  std::string tlsCaFile;    // "TLS CA File": PEM authorities to trust; empty: the system's store
  // "SDP File": where a multicast stream's SDP file is written; empty: the default place
  // (rtp/sdp_file_place.h).
  std::string sdpFile;

  // Section "Metadata Settings".
  int32_t metadataType = 0;  // 0 file, 1 media player, 2 Serial - Simian, 3 HTTP - OtsDJ
  bool metadataEnabled = false;
  std::string fileLocation;
  int32_t comPort = 1;
  std::string serialDevice;  // "Serial Device": empty means /dev/ttyS<comPort-1>
  std::string otsDjServer{kOtsDjServerPlaceholder};
  int32_t otsDjServerPort = kDefaultOtsDjPort;
  int32_t pollIntervalSeconds = kDefaultPollIntervalSeconds;  // "Poll Interval"
  bool directoryListing = true;
  std::string streamUrl{kMakerWebAddress};

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The checks applied when the store is read. Only these five values are checked.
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

// "Record Split": a value outside 0..kMaxRecordSplitMinutes becomes the default.
inline constexpr int32_t kMaxRecordSplitMinutes = 7 * 24 * 60;
int32_t CheckedRecordSplit(int32_t stored);

}  // namespace qv
