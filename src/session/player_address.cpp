#include "session/player_address.h"

#include "rtp/sdp_file_place.h"

namespace qv {

namespace {

// The path part of an address: the name as typed, with exactly one '/' before it.
std::string PathPart(const std::string& name) {
  return name.starts_with('/') ? name : "/" + name;
}

}  // namespace

std::string PlayerAddress(const DialogValues& values) {
  const std::string port = std::to_string(values.port);
  switch (StreamTypeFromDestinationIndex(values.destinationIndex)) {
    case kStreamIcecast2:
      // A server we reach over TLS serves its listeners on the same socket, over TLS too.
      if (IsHttpsUrl(values.url)) return values.url + ":" + port + PathPart(values.fileName);
      return "http://" + RemoveAll(values.url, "http://") + ":" + port + PathPart(values.fileName);
    case kStreamShoutcast:
      return "http://" + RemoveAll(values.url, "http://") + ":" + port + "/";
    case kStreamRtspUnicast:
      return "rtsp://" + RemoveAll(values.url, "rtsp://") + ":" + port + PathPart(values.fileName);
    case kStreamRtpMulticast:
      return ResolveSdpFilePlace(values.sdpFile, SdpFileEnvironment::OfProcess()).path;
    default:
      return {};
  }
}

}  // namespace qv
