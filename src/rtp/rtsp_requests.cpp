/*
 * Assembles each RTSP request as one string: the request line and CSeq from RequestHead, then the
 * header lines of the method, the empty line that ends the header block and, for ANNOUNCE, the SDP
 * body. The URL from PresentationUrl goes into each builder twice over, as the base of the request
 * target and as the URI for BuildAuthorization. Nothing is kept between calls, so the caller
 * carries the URL, sequence number, Transport line and session id from one request to the next.
 */
#include "rtp/rtsp_requests.h"

#include "sink/wire_text.h"

namespace qv {

namespace {

constexpr std::string_view kEol = "\r\n";

// "<METHOD> <target> RTSP/1.0", "CSeq: <n>". The target is a URL PresentationUrl made; a
// control byte in it could only end the request line early, so none gets through.
std::string RequestHead(std::string_view method, std::string_view target, uint16_t cseq) {
  std::string text(method);
  text += ' ';
  text += SanitizeHeaderValue(target);
  text += " RTSP/1.0";
  text += kEol;
  text += "CSeq: ";
  text += std::to_string(cseq);
  text += kEol;
  return text;
}

}  // namespace

std::string PresentationUrl(std::string_view serverAddress, int port, std::string_view path) {
  std::string url = "rtsp://";
  url += serverAddress;
  url += ':';
  url += std::to_string(port);
  url += '/';
  url += MountPath(path);
  return url;
}

std::string BuildTransportLine(RtspExchange exchange, int firstChannel) {
  std::string line = "Transport: RTP/AVP/TCP;unicast;mode=";
  line += exchange == RtspExchange::Record ? "record" : "receive";
  line += ";interleaved=";
  line += std::to_string(firstChannel);
  line += '-';
  line += std::to_string(firstChannel + 1);
  line += kEol;
  return line;
}

std::string BuildAnnounceRequest(std::string_view presentationUrl, uint16_t cseq,
                                 const DigestCredentials& credentials, std::string_view sdp) {
  std::string text = RequestHead("ANNOUNCE", presentationUrl, cseq);
  text += "Content-Type: application/sdp";
  text += kEol;
  // Appended without kEol: the text must bring its own line end or be empty, or it would run into
  // Content-length.
  text += BuildAuthorization("ANNOUNCE", credentials, presentationUrl);
  text += "Content-length: ";
  text += std::to_string(sdp.size());
  text += kEol;
  text += kEol;
  text += sdp;
  return text;
}

std::string BuildSetupRequest(std::string_view presentationUrl, uint16_t cseq, std::string_view transportLine,
                              const DigestCredentials& credentials) {
  std::string target(presentationUrl);
  target += '/';
  target += kTrackControl;
  std::string text = RequestHead("SETUP", target, cseq);
  text += transportLine;
  text += BuildAuthorization("SETUP", credentials, presentationUrl);
  text += kRtspUserAgentLine;
  // kRtspUserAgentLine already ends in CR LF, so this one is the empty line that closes the
  // request; without it the server would go on waiting for headers.
  text += kEol;
  return text;
}

std::string BuildStartRequest(RtspExchange exchange, std::string_view presentationUrl, uint16_t cseq,
                              std::string_view sessionId, const DigestCredentials& credentials) {
  // Taken once for both the request line and the Authorization line: a Digest response hashes the
  // method, so the two must agree.
  const std::string_view method = StartMethod(exchange);
  std::string text = RequestHead(method, presentationUrl, cseq);
  text += "Session: ";
  text += SanitizeHeaderValue(sessionId);
  text += kEol;
  text += "Range: npt=0.000-";
  text += kEol;
  text += BuildAuthorization(method, credentials, presentationUrl);
  text += kRtspUserAgentLine;
  text += kEol;
  return text;
}

std::string BuildTeardownRequest(std::string_view presentationUrl, uint16_t cseq, std::string_view sessionId,
                                 const DigestCredentials& credentials) {
  std::string text = RequestHead("TEARDOWN", presentationUrl, cseq);
  text += "Session: ";
  text += SanitizeHeaderValue(sessionId);
  text += kEol;
  text += BuildAuthorization("TEARDOWN", credentials, presentationUrl);
  text += kRtspUserAgentLine;
  text += kEol;
  return text;
}

}  // namespace qv
