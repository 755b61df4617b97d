// How many listen to our stream, from the server's public status page: Icecast2's JSON status
// (per mount) or a SHOUTcast v1 server's /7.html. The text is read by pure functions; the fetch
// is one short HTTP/1.0 request, bounded as a whole and ended at once by a stop event.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/event.h"
#include "platform/tls_connection.h"

namespace qv {

enum class ListenerServer { Icecast2, ShoutcastV1 };
// Where an Icecast2 server lists a stream that came in on its SHOUTcast source port, unless its
// configuration names another mount.
inline constexpr std::string_view kIcecastShoutcastMount = "/stream";

struct ListenerQuery {
  ListenerServer server = ListenerServer::Icecast2;
  std::string host;
  int port = 0;        // the server's public port (a SHOUTcast v1 source talks to port + 1)
  std::string mount;   // Icecast2 only: "/live.aac" or "live.aac"
  // Icecast2 only: ask over TLS, with the server's certificate checked as the stream's is (a
  // server that listens for sources only with TLS serves its status page the same way).
  std::optional<TlsOptions> tls;
};

// The whole query, name look-up to the last byte of the reply: a status page on a server that
// streams to others comes back in well under a second, and the poller must not lag behind.
inline constexpr int kListenerQueryTimeoutMs = 5000;
// Icecast's status lists every mount with its fields, about 1 KB each; a reply past this is no
// status page of a server we stream to.
inline constexpr size_t kListenerReplyMaxBytes = 256 * 1024;
// A SHOUTcast v1 server answers /7.html only to browsers, which it tells by "Mozilla".
inline constexpr std::string_view kListenerUserAgent = "Mozilla/5.0 (compatible; Talvo QUORVALET-PC)";

// "GET /status-json.xsl HTTP/1.0" (Icecast2) or "GET /7.html HTTP/1.0" (SHOUTcast v1), then
// "Host: host:port" and kListenerUserAgent, closed by a blank line. Control bytes in host are
// dropped so it cannot end the header line.
std::string BuildListenerRequest(ListenerServer server, std::string_view host, int port);

// The body of a complete HTTP reply with status 200 ("HTTP/1.x 200 ..." or a SHOUTcast
// "ICY 200 ..."); nullopt for another status or a reply without its blank line.
std::optional<std::string_view> HttpReplyBody(std::string_view reply);

// Icecast2's status-json.xsl: icestats.source is one object, an array of them, or absent when no
// source is on the air. Picks the source whose "listenurl" has the path of `mount` (the host
// part is the server's own name, so only the path is compared; mount may lack its leading '/')
// and returns its "listeners" (a number, or a string of digits). nullopt when the text is no
// JSON, no source has the mount, or its count is missing or not a count.
std::optional<int> ParseIcecastListeners(std::string_view json, std::string_view mount);

// SHOUTcast v1's /7.html: "<html><body>1,1,3,32,1,64,Song</body></html>", tags in any case; the
// first comma-separated field after <body> is the current listener count. nullopt when there is
// no body tag or that field is not a number.
std::optional<int> ParseShoutcastListeners(std::string_view page);

// Connects to query.host:query.port, sends BuildListenerRequest, reads the reply until the server
// closes and hands its body to the parser of the server type. Everything within timeoutMs; the
// stop event (manual-reset, so that a look-up that consumed it does not hide it) ends every wait
// at once. With query.tls, the request and reply go over TLS after a handshake that checks the
// certificate. nullopt on any failure: no address, refused, time-out, stop, a failed handshake
// or certificate, a status other than 200,
// a reply past kListenerReplyMaxBytes, or a body the parser does not read. A SHOUTcast query that
// gets no count asks again, within the same time, as Icecast2 for kIcecastShoutcastMount.
// Blocking: run it on a thread of its own.
std::optional<int> QueryListenerCount(const ListenerQuery& query, Event& stop,
                                      int timeoutMs = kListenerQueryTimeoutMs);

}  // namespace qv
