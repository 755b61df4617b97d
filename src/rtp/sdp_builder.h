// The SDP texts (RFC 2327/4566) that describe an AAC stream of one track: the body of the
// push client's ANNOUNCE and the multicast sender's SDP file. Every line ends in CR LF. The
// name and the description (typed or stored text) lose their control bytes but TAB, so neither
// can end its line and add lines of its own; the other values go in as given, and an empty
// config leaves "config=" bare.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/random_source.h"
#include "rtp/ntp_time.h"
#include "rtp/rtsp_exchange.h"

namespace qv {

struct SdpStream {
  std::string_view name;         // s= and a=x-qt-text-nam:
  std::string_view description;  // i= and a=x-qt-text-inf:
  uint32_t clockRate = 0;        // the sample rate, the RTP clock rate
  int32_t channels = 0;
  std::string_view config;       // the AudioSpecificConfig as hex digits
};

// The announce text. serverAddress is the dotted address the push client resolved, for the
// c= line (the media line carries port 0). The o= line carries sessionId and then version.
//
// RtspExchange::Play keeps "a=control:*" among the media attributes
// between c= and a=rtpmap. RtspExchange::Record puts "a=control:*" at session level, right
// before the m= line, and leaves the media section with "a=control:trackID=1" alone, so the
// track resolves to <presentation URL>/trackID=1, the URL the SETUP names.
std::string BuildAnnounceSdp(const SdpStream& stream, std::string_view serverAddress, uint32_t sessionId,
                             uint32_t version, RtspExchange exchange);

// The same with two fresh random numbers from the one source given: R1 first, then R2; the
// o= line carries R2 as the session id and R1 as the version. Throws what RandomSource throws.
std::string BuildAnnounceSdp(const SdpStream& stream, std::string_view serverAddress, RandomSource& random,
                             RtspExchange exchange);

// The multicast text: c= carries "<group>/<ttl>" at session level before the media line,
// m= the destination port, o= the NTP time of building (seconds, then fraction; see ToNtp).
// The layouts as above: Play has "a=control:*" right after m=, Record right before it (after
// c=). A file-reading player takes either.
std::string BuildMulticastSdp(const SdpStream& stream, std::string_view groupAddress, uint32_t port,
                              uint32_t timeToLive, NtpTimestamp built, RtspExchange exchange);

}  // namespace qv
