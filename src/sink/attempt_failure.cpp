/*
 * Sorts a failed connect into one AttemptFailure kind. The look-up's result is judged first, and
 * the connect's error number counts only once the name was resolved; the socket overload reads
 * both from the socket and delegates.
 */
#include "sink/attempt_failure.h"

#include <cerrno>

namespace qv {

AttemptFailure ConnectFailure(ResolveStatus resolved, int connectError, const std::string& host, int port,
                              int resolveTimeoutMs) {
  AttemptFailure failure;
  failure.host = host;
  failure.port = port;
  switch (resolved) {
    case ResolveStatus::NotFound:
      failure.kind = AttemptFailure::Kind::NameNotFound;
      return failure;
    case ResolveStatus::TimedOut:
      failure.kind = AttemptFailure::Kind::LookUpTimedOut;
      failure.waitMs = resolveTimeoutMs;
      return failure;
    case ResolveStatus::Stopped:
    case ResolveStatus::Failed:
      // A stop says nothing to the operator; a look-up that could not start is the system's
      // shortage, not the server's fault.
      return failure;
    case ResolveStatus::Resolved:
      break;
  }
  // Stored before the switch so that every kind below carries the number: ECONNREFUSED gives
  // Refused with osError still set, and ConnectFailed has nothing else to tell its cause by.
  failure.osError = connectError;
  switch (failure.osError) {
    // No error seen, so kind stays Unknown.
    case 0:
      break;
    case ECONNREFUSED:
      failure.kind = AttemptFailure::Kind::Refused;
      break;
    case ENETUNREACH:
    case EHOSTUNREACH:
      failure.kind = AttemptFailure::Kind::Unreachable;
      break;
    default:
      failure.kind = AttemptFailure::Kind::ConnectFailed;
      break;
  }
  return failure;
}

AttemptFailure ConnectFailure(const TcpSocket& socket, const std::string& host, int port, int resolveTimeoutMs) {
  return ConnectFailure(socket.resolveStatus(), socket.connectError(), host, port, resolveTimeoutMs);
}

}  // namespace qv
