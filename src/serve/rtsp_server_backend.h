// The side of the built-in RTSP server that speaks GStreamer, behind a small interface. It is
// built as a module of its own and loaded on the first start of a server: GStreamer and its
// plugins' libraries then cost memory and start-up time only in a process that serves players,
// and a headless encoder that streams to Icecast2 never maps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qv {

// Players served at once, by default. Each holds a connection (and a descriptor) from the moment
// it connects, logged in or not; the bound keeps a flood of them from taking the descriptors the
// stream itself needs.
inline constexpr int kDefaultMaxPlayers = 32;
inline constexpr int kMinMaxPlayers = 1;
inline constexpr int kMaxMaxPlayers = 1000;
// A connection that is not playing gets this long for each request: one that sends half a
// request, or nothing, is closed instead of holding its place for ever.
inline constexpr int kPlayerRequestTimeoutMs = 10000;

struct RtspServerConfig {
  int port = 8554;            // TCP port of the RTSP server; 0 takes any free port
  // "" = the default (ListenAddress); "0.0.0.0" every IPv4 interface; e.g. "127.0.0.1"
  std::string bindAddress;
  std::string user, password; // both non-empty: players must authenticate (Digest); else open
  // Where the one stream of RtspServer::Start(config, format) is served; a server of several
  // streams takes each stream's own path instead.
  std::string mountPath = "/live";
  // Connections at once, those that have not logged in yet included; the excess is closed as
  // soon as it is accepted.
  int maxPlayers = kDefaultMaxPlayers;
  int requestTimeoutMs = kPlayerRequestTimeoutMs;
};

// The address a server with these settings listens on: the one given; else, while players need
// no login, this machine only (an open server goes on the network only when the operator names
// an address for it), and every interface once they must log in.
inline std::string ListenAddress(const std::string& bindAddress, bool login) {
  if (!bindAddress.empty()) return bindAddress;
  return login ? "0.0.0.0" : "127.0.0.1";
}
inline std::string ListenAddress(const RtspServerConfig& config) {
  return ListenAddress(config.bindAddress, !config.user.empty() && !config.password.empty());
}

// What the served units are.
struct RtspServerFormat {
  bool adts = true;                 // true: each unit is an ADTS frame; false: a raw access unit
  std::string audioSpecificConfig;  // hex, for raw units (AacEncoder::ConfigString())
  int sampleRate = 44100;           // output sample rate of the encoder
  int channels = 2;
  uint32_t samplesPerUnit = 1024;   // PCM sample frames per unit at sampleRate: the time step
};

// One stream the server serves: its own units, at its own path (serve/mount_path.h).
struct RtspServerStream {
  std::string mountPath;
  RtspServerFormat format;
};

enum class RtspServerStartResult { Started, PortInUse, Failed };

// What RtspServer forwards to; see rtsp_server.h for what each call promises. A stream is
// named by its index in the list Start was given. The caller has checked the paths; the
// backend refuses an empty list and a path given twice, and serves the rest as given.
class RtspServerBackend {
 public:
  virtual ~RtspServerBackend() = default;
  virtual RtspServerStartResult Start(const RtspServerConfig& config, std::span<const RtspServerStream> streams) = 0;
  virtual void PushUnit(size_t stream, std::span<const uint8_t> unit) = 0;
  virtual void Stop() = 0;
  virtual bool running() const = 0;
  virtual size_t streamCount() const = 0;
  virtual std::string PlayerUrl(size_t stream) const = 0;
  virtual int port() const = 0;
};

// The module's file name, looked for beside the program (the build tree) and in
// kRtspServerModuleFolder above the program's folder (an installed program in PREFIX/bin).
inline constexpr const char* kRtspServerModuleName = "quorvalet-rtsp-server.so";
inline constexpr const char* kRtspServerModuleFolder = "../lib/quorvalet-encoder";
// The module's one entry point, a new backend owned by the caller. The version in its name
// keeps a module of another build of this interface from being called.
inline constexpr const char* kRtspServerBackendSymbol = "qv_make_rtsp_server_backend_v3";
using MakeRtspServerBackendFn = RtspServerBackend*();

}  // namespace qv
