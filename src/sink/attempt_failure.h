// Why a sender's connection or its last exchange failed, as far as the sender could tell. The
// session turns it into the sentence its retry line carries (session/session_event.h), so the
// operator reads "the server refused the password" instead of only "the connection failed".
#pragma once

#include <string>

#include "platform/tcp_socket.h"

namespace qv {

struct AttemptFailure {
  enum class Kind {
    Unknown,          // nothing more is known
    NameNotFound,     // host: the resolver has no address for the name
    LookUpTimedOut,   // host, waitMs: the resolver gave no answer within the bound
    Refused,          // host, port: nothing listens there (the connect was refused)
    Unreachable,      // host, port: no route to that network or host
    ConnectFailed,    // host, port: the connect failed otherwise (osError tells how)
    NoReply,          // waitMs: the server's answer did not come within the bound
    Closed,           // the server closed (or reset) the connection instead of answering
    Stalled,          // waitMs: the server took none of the stream for that long
    PasswordRefused,  // the server refused the password (or the user and password)
    MountInUse,       // Icecast2: another source holds the mount point
    Status,           // status: the status line of an answer the sender does not take
  };

  Kind kind = Kind::Unknown;
  // The host as the sender was given it, and the port it connected to (a SHOUTcast source's
  // is the one above the server's).
  std::string host;
  int port = 0;
  int waitMs = 0;
  int osError = 0;
  // The answer's status line as it came: outside input, cleaned by whoever shows it.
  std::string status;

  bool operator==(const AttemptFailure&) const = default;
};

// What is known of a connect to host:port that never completed: the look-up's end
// (resolveTimeoutMs is the bound it had), else the connect's error number (0: none seen, the
// connect is still pending, as with a server that does not answer: Unknown).
AttemptFailure ConnectFailure(ResolveStatus resolved, int connectError, const std::string& host, int port,
                              int resolveTimeoutMs);
// The same, as the socket that made the connect (with TcpSocket::Connect's look-up) knows it.
AttemptFailure ConnectFailure(const TcpSocket& socket, const std::string& host, int port, int resolveTimeoutMs);

}  // namespace qv
