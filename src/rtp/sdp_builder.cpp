/*
 * Writes the SDP texts line by line from three shared pieces: the session head, the aggregate
 * control line and the media tail. The exchange decides only on which side of the m= line the
 * aggregate control goes, since SDP reads an attribute before m= as session level and one after it
 * as part of the media.
 */
#include "rtp/sdp_builder.h"

#include <locale>
#include <sstream>

#include "sink/wire_text.h"

namespace qv {

namespace {

constexpr const char* kEol = "\r\n";

// Must be the first call on a stream: the locale set here also governs the numbers written later,
// such as the clock rate, where a global locale with digit grouping could turn 44100 into 44,100.
void PutSessionHead(std::ostringstream& out, uint32_t first, uint32_t second, const SdpStream& stream) {
  // Plain digits whatever locale the front end has made global.
  out.imbue(std::locale::classic());
  const std::string name = SanitizeHeaderValue(stream.name);
  const std::string description = SanitizeHeaderValue(stream.description);
  out << "v=0" << kEol;
  out << "o=- " << first << ' ' << second << " IN IP4 127.0.0.1" << kEol;
  out << "s=" << name << kEol;
  out << "i=" << description << kEol;
  out << "a=x-qt-text-nam:" << name << kEol;
  out << "a=x-qt-text-inf:" << description << kEol;
  out << "t=0 0" << kEol;
}

void PutAggregateControl(std::ostringstream& out) { out << "a=control:*" << kEol; }

// rtpmap, fmtp and the track's control: the AAC-hbr payload of the packetizer, one AU header
// of 13-bit size and 3-bit index per packet.
void PutMediaTail(std::ostringstream& out, const SdpStream& stream) {
  // Payload type 96 must match the m= lines and the fmtp line below. A clock rate of 44100 with 2
  // channels gives "MPEG4-GENERIC/44100/2".
  out << "a=rtpmap:96 MPEG4-GENERIC/" << stream.clockRate << '/' << stream.channels << kEol;
  out << "a=fmtp:96 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
         "indexdeltalength=3;config="
      << stream.config << kEol;
  out << "a=control:trackID=1" << kEol;
}

}  // namespace

std::string BuildAnnounceSdp(const SdpStream& stream, std::string_view serverAddress, uint32_t sessionId,
                             uint32_t version, RtspExchange exchange) {
  std::ostringstream out;
  PutSessionHead(out, sessionId, version, stream);
  if (exchange == RtspExchange::Record) PutAggregateControl(out);
  out << "m=audio 0 RTP/AVP 96" << kEol;
  out << "c=IN IP4 " << serverAddress << kEol;
  if (exchange == RtspExchange::Play) PutAggregateControl(out);
  PutMediaTail(out, stream);
  return out.str();
}

std::string BuildAnnounceSdp(const SdpStream& stream, std::string_view serverAddress, RandomSource& random,
                             RtspExchange exchange) {
  // Drawn in separate statements because C++ leaves the evaluation order of function arguments
  // open, which would leave open which number becomes the session id.
  const uint32_t r1 = random.NextU32();
  const uint32_t r2 = random.NextU32();
  return BuildAnnounceSdp(stream, serverAddress, r2, r1, exchange);
}

std::string BuildMulticastSdp(const SdpStream& stream, std::string_view groupAddress, uint32_t port,
                              uint32_t timeToLive, NtpTimestamp built, RtspExchange exchange) {
  std::ostringstream out;
  PutSessionHead(out, built.seconds, built.fraction, stream);
  out << "c=IN IP4 " << groupAddress << '/' << timeToLive << kEol;
  if (exchange == RtspExchange::Record) PutAggregateControl(out);
  out << "m=audio " << port << " RTP/AVP 96" << kEol;
  if (exchange == RtspExchange::Play) PutAggregateControl(out);
  PutMediaTail(out, stream);
  return out.str();
}

}  // namespace qv
