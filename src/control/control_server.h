// The control port: an HTTP server inside the encoder, for an operator who is elsewhere. It
// answers Prometheus (/metrics), a JSON status (/status.json), one live web page (/) with its
// meters fed through Server-Sent Events (/events), and takes now-playing titles pushed by
// playout software (POST /title). It reads the stream's figures through the front end's hooks
// and changes nothing but the title: nothing on the port reads a password or the destination.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/level_meter.h"
#include "session/programme_watch.h"
#include "session/stream_stats.h"

namespace qv {

struct ControlConfig {
  // An IPv4 or IPv6 address literal; beyond loopback a token is required.
  std::string address = "127.0.0.1";
  int port = 0;  // 0: the system picks one (tests)
  // Every request must carry "Authorization: Bearer TOKEN" when set; "" for none.
  std::string token;
  // A request must have arrived whole this long after its connection opened, and a connection
  // that moves no byte for this long (rounded up to whole seconds) is dropped: a client that
  // sends nothing, or trickles its request a byte at a time, cannot hold one of the few
  // connections. Tests shorten it.
  std::chrono::milliseconds requestTimeout{10000};
};

// What a request shows, gathered by the front end when asked (from the server's threads).
struct ControlView {
  bool streaming = false;
  // The status box's lines as the operator sees them, line 1 first.
  std::vector<std::string> statusLines;
  std::vector<OutputStatus> outputs;  // output 1 first; empty while not streaming
  ProgrammeStatus programme;
  LevelRecord levels;
  std::string title;  // the last title handed to the stream
};

// Called from the server's threads, several at once: each request's own, and a tick that reads
// view and levels ten times a second while a page is open. An empty hook gives an empty view.
struct ControlHooks {
  std::function<ControlView()> view;
  // The meters alone, read many times a second for the page.
  std::function<LevelRecord()> levels;
  // A title pushed with POST /title, already cleaned as every title source's is. True: it went
  // to the stream (the front end hands it over on its own thread); false: this encoder takes
  // no pushed titles now (another title source, or none, is chosen), and the request is
  // answered 409 Conflict.
  std::function<bool(std::string title)> pushTitle;
};

// TokenNeeded: an address beyond loopback without a token. BadAddress: no IP literal, or none
// of this machine's. PortInUse: another socket has it. Failed: anything else (a port out of
// range, a server already started, no resources). Only Started leaves anything listening.
enum class ControlStartResult { Started, TokenNeeded, BadAddress, PortInUse, Failed };

class ControlServer {
 public:
  ControlServer();
  ~ControlServer();  // Stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on config.address:port. The answers' texts (the metric names, the JSON status's
  // shape) are described in control/control_text.h.
  ControlStartResult Start(const ControlConfig& config, ControlHooks hooks);
  // Ends every connection and the server's threads, bounded.
  void Stop();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
