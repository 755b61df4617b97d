// The side of the built-in RTSP server that speaks GStreamer, behind a small interface. It is
// built as a module of its own and loaded on the first start of a server: GStreamer and its
// plugins' libraries then cost memory and start-up time only in a process that serves players,
// and a headless encoder that streams to Icecast2 never maps them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv {

struct RtspServerConfig {
  int port = 8554;            // TCP port of the RTSP server; 0 takes any free port
  std::string bindAddress;    // "" = every IPv4 interface; e.g. "127.0.0.1"
  std::string user, password; // both non-empty: players must authenticate (Digest); else open
  std::string mountPath = "/live";
};

// What the served units are.
struct RtspServerFormat {
  bool adts = true;                 // true: each unit is an ADTS frame; false: a raw access unit
  std::string audioSpecificConfig;  // hex, for raw units (AacEncoder::ConfigString())
  int sampleRate = 44100;           // output sample rate of the encoder
  int channels = 2;
  uint32_t samplesPerUnit = 1024;   // PCM sample frames per unit at sampleRate: the time step
};

enum class RtspServerStartResult { Started, PortInUse, Failed };

// What RtspServer forwards to; see rtsp_server.h for what each call promises.
class RtspServerBackend {
 public:
  virtual ~RtspServerBackend() = default;
  virtual RtspServerStartResult Start(const RtspServerConfig& config, const RtspServerFormat& format) = 0;
  virtual void PushUnit(std::span<const uint8_t> unit) = 0;
  virtual void Stop() = 0;
  virtual bool running() const = 0;
  virtual std::string PlayerUrl() const = 0;
  virtual int port() const = 0;
};

// The module's file name, looked for beside the program (the build tree) and in
// kRtspServerModuleFolder above the program's folder (an installed program in PREFIX/bin).
inline constexpr const char* kRtspServerModuleName = "quorvalet-rtsp-server.so";
inline constexpr const char* kRtspServerModuleFolder = "../lib/quorvalet-encoder";
// The module's one entry point, a new backend owned by the caller. The version in its name
// keeps a module of another build of this interface from being called.
inline constexpr const char* kRtspServerBackendSymbol = "qv_make_rtsp_server_backend_v1";
using MakeRtspServerBackendFn = RtspServerBackend*();

}  // namespace qv
