// The push client's RTSP requests as text, byte for byte. Each takes the CSeq value (the
// caller draws it from the shared sequence counter, AacHbrPacketizer::NextSequence) and the
// session's Digest credentials; the Authorization line is built here, with the request's own
// method, and left out while the credentials are incomplete. No value given (the server's
// session id included) can end a line early: control bytes are dropped from each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtp/rtsp_digest.h"
#include "rtp/rtsp_exchange.h"

namespace qv {

inline constexpr std::string_view kRtspUserAgentLine = "User-Agent: Talvo QUORVALET-PC\r\n";
// The single track's control name, as the SDP's "a=control:trackID=1" gives it.
inline constexpr std::string_view kTrackControl = "trackID=1";

// "rtsp://<address>:<port>/<path>", with the dotted address the host resolved to and the path
// as MountPath writes it (control bytes dropped, the rest percent-encoded but for '/'), so a
// typed file name can neither end the request line nor split it at a space. It is the URI of
// every Digest response, whatever the request line names.
std::string PresentationUrl(std::string_view serverAddress, int port, std::string_view path);

// SETUP's Transport line for RTP on channel firstChannel and RTCP on the next one:
// "Transport: RTP/AVP/TCP;unicast;mode=<record|receive>;interleaved=<c>-<c+1>\r\n".
std::string BuildTransportLine(RtspExchange exchange, int firstChannel);

// ANNOUNCE <url> with the SDP as body; Content-length counts its bytes, and nothing follows it.
std::string BuildAnnounceRequest(std::string_view presentationUrl, uint16_t cseq,
                                 const DigestCredentials& credentials, std::string_view sdp);

// SETUP <url>/trackID=1 with the Transport line as BuildTransportLine made it.
std::string BuildSetupRequest(std::string_view presentationUrl, uint16_t cseq, std::string_view transportLine,
                              const DigestCredentials& credentials);

// The request that starts the stream: RECORD or PLAY (see StartMethod), with Session and
// "Range: npt=0.000-", otherwise the same lines for both.
std::string BuildStartRequest(RtspExchange exchange, std::string_view presentationUrl, uint16_t cseq,
                              std::string_view sessionId, const DigestCredentials& credentials);

// TEARDOWN <url>; its answer is never read.
std::string BuildTeardownRequest(std::string_view presentationUrl, uint16_t cseq, std::string_view sessionId,
                                 const DigestCredentials& credentials);

}  // namespace qv
