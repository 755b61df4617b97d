// The built-in RTSP server: while a stream runs, players open rtsp://HOST:PORT/live and get the
// very units the encoder hands the destination, with no second encode. GStreamer's RTSP server
// does the protocol (DESCRIBE/SETUP/PLAY, UDP or TCP-interleaved transport, Digest); the units
// reach it through an appsrc and leave as RFC 3640 AAC-hbr packets. Every player of a stream
// shares one pipeline, so the cost of a second player is its packets, not a second encoder or
// parser.
//
// One server can serve several streams, each with its own units at its own path (output 1 at
// "/live", further outputs at MountPathForOutput of their names): one port, one login, one
// bound on the players of all of them together.
//
// The GStreamer side is a module loaded on the first Start (rtsp_server_backend.h); a process
// that never serves players never maps GStreamer. The server runs a GLib main loop of its own
// on a thread of its own; nothing of GLib shows here. The encoders' thread only ever calls
// PushUnit, which never waits:
//
//   RtspServer server;
//   server.Start({.port = 8554}, {.adts = true, .sampleRate = 44100, .channels = 2});
//   ... server.PushUnit(unit) for every encoded unit ...
//   server.Stop();
//
//   const RtspServerStream streams[] = {{"/live", stereo}, {MountPathForOutput("mobile"), mono}};
//   server.Start({.port = 8554}, streams);
//   ... server.PushUnit(0, unitOfOutput1); server.PushUnit(1, unitOfOutput2); ...
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "serve/rtsp_server_backend.h"

namespace qv {

class RtspServer {
 public:
  using StartResult = RtspServerStartResult;

  // The longest Stop waits for the server's thread before leaving it to end on its own.
  static constexpr int kStopTimeoutMs = 5000;

  RtspServer();
  ~RtspServer();  // Stop()
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Both Starts bind the port (before returning, so a port taken by another program is reported
  // here) on ListenAddress(config) and start serving. PortInUse when the port is taken, Failed
  // for anything else (a format that cannot be described, an address that does not resolve,
  // the module or GStreamer missing a part). A running server is stopped first.
  //
  // One stream of this format at config.mountPath ('/' put in front when missing).
  StartResult Start(const RtspServerConfig& config, const RtspServerFormat& format);
  // Serves every stream at its own path; config.mountPath is not used. Failed also for an
  // empty list, a path given twice, and a path IsServableMountPath refuses.
  StartResult Start(const RtspServerConfig& config, std::span<const RtspServerStream> streams);
  // One unit of stream `stream` (its index in the list Start took; 0 for the one stream), from
  // the encoder's thread; the span is read during the call only. Never waits: with no player
  // of that stream the unit is dropped at once, and when its pipeline's queue (about a second
  // of audio) is full its oldest unit makes room. A stream the server does not have takes
  // nothing. Safe against a concurrent Stop.
  void PushUnit(size_t stream, std::span<const uint8_t> unit);
  void PushUnit(std::span<const uint8_t> unit) { PushUnit(0, unit); }
  // Closes every player's connection, ends the main loop and joins the thread within
  // kStopTimeoutMs. Safe twice and on a server never started.
  void Stop();

  bool running() const;
  // The streams served; 0 while not running.
  size_t streamCount() const;
  // The address players of a stream open, e.g. "rtsp://127.0.0.1:8554/live": the listening
  // address, or this machine's host name while it listens on every interface. Empty while not
  // running and for a stream the server does not have.
  std::string PlayerUrl(size_t stream) const;
  std::string PlayerUrl() const { return PlayerUrl(0); }
  // The bound port (the one picked when config.port was 0); 0 while not running.
  int port() const;

 private:
  StartResult StartBackend(const RtspServerConfig& config, std::span<const RtspServerStream> streams);

  mutable std::mutex mutex_;  // guards backend_'s creation
  // Made by the first Start and kept to the end: PushUnit reads it through pushTarget_
  // without the lock.
  std::unique_ptr<RtspServerBackend> backend_;
  std::atomic<RtspServerBackend*> pushTarget_{nullptr};
};

}  // namespace qv
