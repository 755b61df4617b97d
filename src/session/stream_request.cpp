/*
 * Turns a front end's request into the record a session runs on. BuildStreamParams picks a start
 * operation by destination; each one takes the shared fields from BuildCommon, then sets what its
 * protocol needs. With further outputs, the same path runs once more per output on an altered copy
 * of the request, and the results hang off output 1's record. An empty result at any stage gives
 * up the whole request. The builders do not check the RTSP user name, so RtspUserUsable has to be
 * asked separately.
 */
#include "session/stream_request.h"

#include "encoder/encoder_preset.h"
#include "product/product.h"
#include "rtp/sdp_file_place.h"
#include "session/server_address.h"
#include "sink/wire_text.h"

namespace qv {

bool RtspUserUsable(std::string_view user) { return !HasControlBytes(user); }

namespace {

// The steps every start operation shares: preset, destination, format, common texts.
std::optional<StreamParams> BuildCommon(const StreamRequest& request) {
  // Must come before the table access: a negative index would turn into a huge one in the cast
  // below.
  if (request.presetIndex < 0 || request.presetIndex >= kPresetCount) return std::nullopt;
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(request.presetIndex)];
  StreamParams params;
  params.encoderConfig = {preset.sampleRate, preset.channelMode, preset.codec, preset.bitrate, 0, 0};
  // The HTTP builder keeps this type, which tells SHOUTcast from Icecast2; the other builders set
  // their own.
  params.type = TraitsOf(request.destination).streamType;
  params.fileName = request.fileName;
  params.name = request.name;
  params.description = request.description;
  params.genre = request.genre;
  params.title = request.title;
  params.pcmFormat = PresetPcmFormat(preset);
  params.deviceKey = request.deviceKey;
  params.metersOn = request.metersOn;
  params.alarms = request.alarms;
  params.serve = request.serve;
  params.record = request.record;
  return params;
}

}  // namespace

std::optional<StreamParams> BuildHttpStreamParams(const StreamRequest& request) {
  auto params = BuildCommon(request);
  if (!params) return params;
  // The port stays the one typed: an https:// address implies none of its own.
  params->host = ServerHost(request.url, request.destination);
  // Whether tls is set is itself the switch for TLS, so for other addresses the request's options
  // are left out.
  if (IsHttpsUrl(request.url)) params->tls = request.tls;
  params->port = request.port;
  params->password = request.password;
  // The station's web address shown with the stream, not the server address, which went into host
  // above.
  params->url = request.streamUrl;
  params->isPublic = request.directoryListing;
  params->outputFormat = kOutputAdts;
  return params;
}

std::optional<StreamParams> BuildRtspStreamParams(const StreamRequest& request) {
  auto params = BuildCommon(request);
  if (!params) return params;
  params->host = RemoveAll(request.url, TraitsOf(Destination::RtspPush).scheme);
  params->user = request.user;
  params->port = request.port;
  params->password = request.password;
  params->url = std::string(kMakerWebAddress);
  params->isPublic = true;
  params->type = kStreamRtspUnicast;
  params->outputFormat = kOutputRawAccessUnits;
  return params;
}

std::optional<StreamParams> BuildMulticastStreamParams(const StreamRequest& request) {
  auto params = BuildCommon(request);
  if (!params) return params;
  params->type = kStreamRtpMulticast;
  // A port typed in the request is ignored for multicast.
  params->port = 0;
  params->url = std::string(kMakerWebAddress);
  params->outputFormat = kOutputRawAccessUnits;
  params->multicastTtl = request.multicastTtl;
  params->sdpFile = ResolveSdpFilePlace(request.sdpFile, SdpFileEnvironment::OfProcess());
  return params;
}

std::optional<StreamParams> BuildServeOnlyStreamParams(const StreamRequest& request) {
  if (!request.serve) return std::nullopt;  // nowhere to stream
  auto params = BuildCommon(request);
  if (!params) return params;
  params->type = kStreamServeOnly;
  params->url = std::string(kMakerWebAddress);
  params->outputFormat = kOutputRawAccessUnits;
  return params;
}

namespace {

std::optional<StreamParams> BuildOneOutput(const StreamRequest& request) {
  switch (request.destination) {
    case Destination::Shoutcast:
    case Destination::Icecast2: return BuildHttpStreamParams(request);
    case Destination::RtspPush: return BuildRtspStreamParams(request);
    case Destination::RtpMulticast: return BuildMulticastStreamParams(request);
    case Destination::ServeOnly: return BuildServeOnlyStreamParams(request);
  }
  // Reached only by a value outside the enumeration; it counts as a failed build.
  return std::nullopt;
}

}  // namespace

std::optional<StreamParams> BuildStreamParams(const StreamRequest& request) {
  std::optional<StreamParams> params = BuildOneOutput(request);
  // A single output leaves here with outputName empty, even though the request always carries a
  // main name by default.
  if (!params || request.outputs.empty()) return params;
  params->outputName = request.mainOutputName;
  for (const OutputRequest& output : request.outputs) {
    // The output's own destination and preset over the station's request; nothing of output
    // 1's server (its password least of all) may carry over to another server.
    StreamRequest own = request;
    // What is not overwritten below carries over from the request: station texts, device, meters,
    // alarms, multicast TTL and TLS options. The last take effect only if this output's own
    // address is https.
    own.outputs.clear();
    own.destination = output.destination;
    own.url = output.url;
    own.user = output.user;
    own.port = output.port;
    own.fileName = output.fileName;
    own.password = output.password;
    own.sdpFile = output.sdpFile;
    own.presetIndex = output.presetIndex;
    own.serve.reset();
    if (output.record) {
      // Taken from outputRecording, not request.record, so this output can record while output 1
      // does not.
      own.record.emplace(request.outputRecording);
    } else {
      own.record.reset();
    }
    // An output of its own needs a destination: "none" only means something for output 1.
    if (output.destination == Destination::ServeOnly) return std::nullopt;
    std::optional<StreamParams> further = BuildOneOutput(own);
    // One output that cannot be built, for instance with a preset index outside the table, fails
    // the whole start instead of being dropped.
    if (!further) return std::nullopt;
    further->outputName = output.name;
    further->sendTitles = output.sendTitles;
    // Request order is kept, so outputs[0] becomes furtherOutputs[0].
    params->furtherOutputs.push_back(std::move(*further));
  }
  return params;
}

}  // namespace qv
