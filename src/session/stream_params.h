// The record that describes one stream from ENCODE to STOP, built from what the operator
// entered. The session keeps its own copy; every later stage reads only that copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/pcm_format.h"
#include "encoder/encoder_preset.h"
#include "platform/tls_connection.h"
#include "recording/unit_recorder.h"
#include "rtp/sdp_file_place.h"
#include "serve/rtsp_server.h"
#include "session/destination.h"

namespace qv {

// Time-to-live of multicast packets when nothing else sets it. 16 keeps the stream inside
// a site's routed network (a value of 1 would not cross the first router, 255 would leak
// everywhere a misconfigured router lets it).
inline constexpr int32_t kDefaultMulticastTtl = 16;

// The RTP port when the stream parameters name none (the multicast start leaves the port
// at 0): the default port of RTP/AVP audio, with the RTCP reports on 5005 beside it. The
// same for every start, while the group is drawn anew each time.
inline constexpr int32_t kMulticastPort = 5004;

// The scheme that asks for TLS to an Icecast2 server. "http://" and no scheme stay plain.
inline constexpr std::string_view kHttpsPrefix = "https://";
// True when the address as typed begins with kHttpsPrefix (case-sensitive, as the other
// schemes are read).
bool IsHttpsUrl(std::string_view url);
// The server's host as the address gives it for this destination: without "https://" when it
// leads, else without every one of the destination's scheme ("rtsp://", "http://").
std::string ServerHost(const std::string& url, Destination destination);

// What ENCODE checks in the destination's address and port before anything starts; both front
// ends refuse the same values, so a stream never retries for ever against a server it cannot
// reach by construction.
inline constexpr int32_t kMinTcpPort = 1;
inline constexpr int32_t kMaxTcpPort = 65535;
bool TcpPortInRange(int64_t port);
// True when the address names no host once the scheme is taken away ("", "http://", blanks).
bool AddressNamesNoHost(const std::string& url);
inline constexpr std::string_view kNoAddressText = "Please enter the server's address, such as http://radio.example.net.";

// A port written into the address after the host ("http://radio.example.net:8443",
// "rtsp://[::1]:8554"), which the destination would otherwise take as part of the host name:
// the address with ":PORT" taken out and the port's digits as typed. nullopt when the address
// has none (a bare IPv6 address without brackets has none either).
struct PortInAddress {
  std::string url;
  std::string portText;

  friend bool operator==(const PortInAddress&, const PortInAddress&) = default;
};
std::optional<PortInAddress> FindPortInAddress(std::string_view url);
// The digits of a port as typed; nullopt when they are not a whole number within 1-65535.
std::optional<int32_t> ParseTcpPort(std::string_view digits);

// The server's address and port a destination that needs a server streams to.
struct ServerAddress {
  std::string url;
  int port = 0;

  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};
// The one check both front ends make before such a stream starts; each says a fault in its
// own words. A port typed into the address is taken out of it and becomes the port, unless
// the port was given apart and must stay (portFixed: the headless --port), where a different
// one is refused. Then the address must name a host and the port lie within 1-65535.
enum class ServerAddressFault { None, PortInAddressOutOfRange, PortsDiffer, NoHost, PortOutOfRange };
struct ServerAddressCheck {
  ServerAddressFault fault = ServerAddressFault::None;
  ServerAddress taken;      // what the stream uses, when there is no fault
  int32_t portInAddress = 0;  // for PortsDiffer: the port the address names
};
ServerAddressCheck CheckServerAddress(const std::string& url, int32_t port, bool portFixed);

// The RTSP user name goes into the Authorization line of every request. A control byte in it
// (a line break, a tab) would either end that line and add headers of its own or, cleaned
// away, log in as someone else: such a name is refused at ENCODE, by both front ends, with
// this text.
inline constexpr std::string_view kRtspUserControlText =
    "The RTSP user name must not contain control characters (line breaks, tabs and the like).";
// False when the name holds a control byte (see kRtspUserControlText).
bool RtspUserUsable(std::string_view user);

// The web address announced for the RTP family, where no stream URL setting applies.
inline constexpr std::string_view kMakerWebAddress = "https://quorvalet.example.org/";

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
};

// What the dialog's controls hold when ENCODE is pressed; both front ends fill it.
struct DialogValues {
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
  TlsOptions tls;  // how an https:// server's certificate is checked (the "TLS ..." settings)
  std::string sdpFile;  // multicast: the SDP file's path as the operator gave it; "": the default place
};

// Removes every occurrence of prefix from text (case-sensitive); nothing else is parsed.
std::string RemoveAll(std::string text, std::string_view prefix);

// The three start operations. Each returns nullopt for a preset index outside the table.
std::optional<StreamParams> BuildHttpStreamParams(const DialogValues& values);
std::optional<StreamParams> BuildRtspStreamParams(const DialogValues& values);
std::optional<StreamParams> BuildMulticastStreamParams(const DialogValues& values);
// No destination, the built-in RTSP server only; nullopt without values.serve.
std::optional<StreamParams> BuildServeOnlyStreamParams(const DialogValues& values);
// The start operation of the chosen destination.
std::optional<StreamParams> BuildStreamParams(const DialogValues& values);

}  // namespace qv
