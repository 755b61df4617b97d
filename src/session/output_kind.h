// How one output reaches its destination: the kind of connection it makes (an HTTP source
// login, an RTSP push, an RTP multicast group, or nothing at all while only the built-in server
// plays), how it says that the connection was lost and where its listeners are counted. An
// Output runs its kind on the output's own thread; everything else (the queue of units, the
// retries, the figures) is the Output's and the same for every kind.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "session/listener_poller.h"
#include "session/stream_params.h"

namespace qv {

class Output;

enum class ConnectOutcome {
  Connected,      // the sink is adopted and takes audio
  RetryArranged,  // the attempt failed and was reported; the output goes again
  GiveUp,         // the output ends: the cause is reported, unless a stop ended it
};

struct ConnectResult {
  ConnectResult(ConnectOutcome o, std::string text = {}) : outcome(o), destination(std::move(text)) {}
  ConnectOutcome outcome;
  // With Connected: the text the "Connected" status carries to the front end.
  std::string destination;
  // With Connected, where the output decides it: what players open (the "Connected" status
  // carries it too).
  std::string playerAddress;
  // With Connected: a line shown right after "Connected" (something that did not work out
  // while the stream goes on).
  std::string warning;
  // With Connected: how often the sink's control report goes out (RTCP); 0 for none.
  int reportIntervalMs = 0;
};

class OutputKind {
 public:
  virtual ~OutputKind() = default;
  // Makes the sender and brings it to the point where it takes audio; when it does, hands it
  // to output.AdoptSink. Runs on the output's thread; every wait ends on output.stopEvent().
  virtual ConnectResult Connect(Output& output) = 0;
  // Announces the lost connection of this kind's family; why carries the sentence that says
  // why (AttemptFailureText), "" when nothing more is known.
  virtual void NotifyConnectionLost(Output& output, std::string why) = 0;
  // The server page that counts this output's listeners, for destinations that have one.
  virtual std::optional<ListenerQuery> ListenerCountQuery(const StreamParams&) const { return std::nullopt; }
};

// The kind for the record's destination; null for a code no kind knows.
std::unique_ptr<OutputKind> MakeOutputKind(const StreamParams& params);

}  // namespace qv
