#include "session/player_address.h"

#include "rtp/sdp_file_place.h"
#include "session/server_address.h"

namespace qv {

namespace {

// The path part of an address: the name as typed, with exactly one '/' before it.
std::string PathPart(const std::string& name) {
  return name.starts_with('/') ? name : "/" + name;
}

}  // namespace

std::string PlayerAddress(const StreamRequest& values) {
  const DestinationTraits& destination = TraitsOf(values.destination);
  if (values.destination == Destination::RtpMulticast) {
    return ResolveSdpFilePlace(values.sdpFile, SdpFileEnvironment::OfProcess()).path;
  }
  if (!destination.needsServer) return {};
  // A server we reach over TLS serves its listeners on the same socket, over TLS too.
  const std::string server = destination.tls && IsHttpsUrl(values.url)
                                 ? values.url
                                 : std::string(destination.scheme) + RemoveAll(values.url, destination.scheme);
  // Without a file name (SHOUTcast) the stream is the server's root.
  return server + ":" + std::to_string(values.port) + (destination.fields.fileName ? PathPart(values.fileName) : "/");
}

}  // namespace qv
