// Which request exchange a push uses, and with it where the SDP puts its "a=control:*" line.
#pragma once

#include <string_view>

namespace qv {

enum class RtspExchange {
  // The exchange the RTSP servers in use today accept for a pushed stream (ffmpeg's listen
  // mode, GStreamer's RTSP server): "a=control:*" at session level, SETUP with
  // "mode=record", the stream started with RECORD.
  Record,
  // The play exchange, kept for servers that want it: "a=control:*" among the media
  // attributes, SETUP with "mode=receive", the stream started with PLAY. Both servers above
  // resolve that media section to a track the SETUP does not name and refuse it.
  Play,
};

// The method that starts the stream: "RECORD" or "PLAY". Its Authorization line must be
// built with the same name.
constexpr std::string_view StartMethod(RtspExchange exchange) {
  return exchange == RtspExchange::Record ? "RECORD" : "PLAY";
}

}  // namespace qv
