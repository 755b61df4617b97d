// The now-playing title from an OtsDJ automation server's status page, one query per poll.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/event.h"

namespace qv {

// The status request, exactly these 77 bytes: the automation server expects them as they are.
// The request line carries no version, and "HTTP/1.0" stands on a line of its own.
inline constexpr std::string_view kOtsDjRequest =
    "GET /x/query.cgi?q=status\r\nUser-Agent: Mozilla/3.0 (compatible)\r\nHTTP/1.0\r\n\r\n";
// The name look-up and the connect together.
inline constexpr int kOtsDjConnectTimeoutMs = 5000;
// From the moment the request has gone out; whatever came by then is the reply.
inline constexpr int kOtsDjReplyTimeoutMs = 5000;
// The status reply fits well within this; anything after it is not needed for the title.
inline constexpr size_t kOtsDjReplyMaxBytes = 1024;

// Failure codes of a query.
inline constexpr int kOtsDjSocketFailed = -1;
inline constexpr int kOtsDjNoAddress = -2;       // neither dotted IPv4 nor a name that resolves
inline constexpr int kOtsDjConnectFailed = -3;   // refused, or not connected within the bound
inline constexpr int kOtsDjSendFailed = -4;
inline constexpr int kOtsDjNothingSent = -5;     // the request did not go out within the bound
inline constexpr int kOtsDjReceiveFailed = -6;   // receive error, or no reply byte within the bound
inline constexpr int kOtsDjClosedEmpty = -7;     // the server closed without sending anything
inline constexpr int kOtsDjStopped = -8;         // the stop event was set: the poll was abandoned

struct OtsDjResult {
  int code = 0;                      // 0, or one of the failure codes above
  std::optional<std::string> title;  // code 0 only; nullopt when the reply names no song
};

// One status query: connect (name look-up and connect within kOtsDjConnectTimeoutMs), send
// kOtsDjRequest in full, read the reply until the server closes, kOtsDjReplyMaxBytes have arrived
// or kOtsDjReplyTimeoutMs have passed since the send (the bytes so far then count; none is
// kOtsDjReceiveFailed), then ParseOtsDjReply. Every wait ends at once when `stop` is set
// (kOtsDjStopped). `stop` is meant to be a manual-reset event: an auto-reset one set during the
// name look-up is consumed there and that query reads as kOtsDjNoAddress. Blocking: run it off
// the user-interface thread.
OtsDjResult QueryOtsDjTitle(const std::string& server, int port, Event& stop);

}  // namespace qv
