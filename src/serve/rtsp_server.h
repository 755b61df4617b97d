// The built-in RTSP server: while a stream runs, players open rtsp://HOST:PORT/live and get the
// very units the encoder hands the destination, with no second encode. GStreamer's RTSP server
// does the protocol (DESCRIBE/SETUP/PLAY, UDP or TCP-interleaved transport, Digest); the units
// reach it through an appsrc and leave as RFC 3640 AAC-hbr packets. Every player shares one
// pipeline, so the cost of a second player is its packets, not a second encoder or parser.
//
// The GStreamer side is a module loaded on the first Start (rtsp_server_backend.h); a process
// that never serves players never maps GStreamer. The server runs a GLib main loop of its own
// on a thread of its own; nothing of GLib shows here. The encoder's thread only ever calls
// PushUnit, which never waits:
//
//   RtspServer server;
//   server.Start({.port = 8554}, {.adts = true, .sampleRate = 44100, .channels = 2});
//   ... server.PushUnit(unit) for every encoded unit ...
//   server.Stop();
#pragma once

#include <atomic>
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

  // Binds the port (before returning, so a port taken by another program is reported here) on
  // ListenAddress(config) and starts serving. PortInUse when the port is taken, Failed for anything else (a format that
  // cannot be described, an address that does not resolve, the module or GStreamer missing a
  // part). A running server is stopped first.
  StartResult Start(const RtspServerConfig& config, const RtspServerFormat& format);
  // One unit, from the encoder's thread; the span is read during the call only. Never waits:
  // with no player the unit is dropped at once, and when the pipeline's queue (about a second
  // of audio) is full its oldest unit makes room. Safe against a concurrent Stop.
  void PushUnit(std::span<const uint8_t> unit);
  // Closes every player's connection, ends the main loop and joins the thread within
  // kStopTimeoutMs. Safe twice and on a server never started.
  void Stop();

  bool running() const;
  // The address players open, e.g. "rtsp://127.0.0.1:8554/live": the listening address, or
  // this machine's host name while it listens on every interface. Empty while not running.
  std::string PlayerUrl() const;
  // The bound port (the one picked when config.port was 0); 0 while not running.
  int port() const;

 private:
  mutable std::mutex mutex_;  // guards backend_'s creation
  // Made by the first Start and kept to the end: PushUnit reads it through pushTarget_
  // without the lock.
  std::unique_ptr<RtspServerBackend> backend_;
  std::atomic<RtspServerBackend*> pushTarget_{nullptr};
};

}  // namespace qv
