// The address a listener's player opens for the stream the operator set up: what the
// headless front end prints beside "Connected" so nobody has to assemble it from the fields.
#pragma once

#include <string>

#include "session/stream_request.h"

namespace qv {

// http://host:port/mount (Icecast2), http://host:port/ (SHOUTcast), rtsp://host:port/path
// (the RTSP server players fetch the pushed stream from), or the path the SDP file is written
// to (multicast: rtp/sdp_file_place.h). Empty when serving only.
std::string PlayerAddress(const StreamRequest& values);

}  // namespace qv
