#include "session/stream_params.h"

#include "sink/wire_text.h"

namespace qv {


StreamType StreamTypeFromDestinationIndex(int index) {
  switch (index) {
    case 0: return kStreamRtspUnicast;
    case 1: return kStreamRtpMulticast;
    case 2: return kStreamShoutcast;
    case 3: return kStreamIcecast2;
    case kServeOnlyDestinationIndex: return kStreamServeOnly;
    default: return kStreamInvalid;
  }
}

bool IsHttpsUrl(std::string_view url) { return url.starts_with(kHttpsPrefix); }

bool RtspUserUsable(std::string_view user) { return !HasControlBytes(user); }

std::string RemoveAll(std::string text, std::string_view prefix) {
  if (prefix.empty()) return text;
  for (auto pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos)) {
    text.erase(pos, prefix.size());
  }
  return text;
}

std::string ServerHost(const std::string& url, StreamType type) {
  if (IsHttpsUrl(url)) return url.substr(kHttpsPrefix.size());
  return RemoveAll(url, type == kStreamRtspUnicast ? "rtsp://" : "http://");
}

namespace {

// The steps every start operation shares: preset, destination, format, common texts.
std::optional<StreamParams> BuildCommon(const DialogValues& values) {
  if (values.presetIndex < 0 || values.presetIndex >= kPresetCount) return std::nullopt;
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(values.presetIndex)];
  StreamParams params;
  params.encoderConfig = {preset.sampleRate, preset.channelMode, preset.codec, preset.bitrate, 0, 0};
  params.type = StreamTypeFromDestinationIndex(values.destinationIndex);
  params.fileName = values.fileName;
  params.name = values.name;
  params.description = values.description;
  params.genre = values.genre;
  params.title = values.title;
  params.pcmFormat = PresetPcmFormat(preset);
  params.deviceKey = values.deviceKey;
  params.metersOn = values.metersOn;
  params.serve = values.serve;
  params.record = values.record;
  return params;
}

}  // namespace

std::optional<StreamParams> BuildHttpStreamParams(const DialogValues& values) {
  auto params = BuildCommon(values);
  if (!params) return params;
  // The port stays the one typed: an https:// address implies none of its own.
  params->host = ServerHost(values.url, StreamTypeFromDestinationIndex(values.destinationIndex));
  if (IsHttpsUrl(values.url)) params->tls = values.tls;
  params->port = values.port;
  params->password = values.password;
  params->url = values.streamUrl;
  params->isPublic = values.directoryListing;
  params->outputFormat = kOutputAdts;
  return params;
}

std::optional<StreamParams> BuildRtspStreamParams(const DialogValues& values) {
  auto params = BuildCommon(values);
  if (!params) return params;
  params->host = RemoveAll(values.url, "rtsp://");
  params->user = values.user;
  params->port = values.port;
  params->password = values.password;
  params->url = std::string(kMakerWebAddress);
  params->isPublic = true;
  params->type = kStreamRtspUnicast;
  params->outputFormat = kOutputRawAccessUnits;
  return params;
}

std::optional<StreamParams> BuildMulticastStreamParams(const DialogValues& values) {
  auto params = BuildCommon(values);
  if (!params) return params;
  params->type = kStreamRtpMulticast;
  params->port = 0;
  params->url = std::string(kMakerWebAddress);
  params->outputFormat = kOutputRawAccessUnits;
  params->multicastTtl = values.multicastTtl;
  params->sdpFile = ResolveSdpFilePlace(values.sdpFile, SdpFileEnvironment::OfProcess());
  return params;
}

std::optional<StreamParams> BuildServeOnlyStreamParams(const DialogValues& values) {
  if (!values.serve) return std::nullopt;  // nowhere to stream
  auto params = BuildCommon(values);
  if (!params) return params;
  params->type = kStreamServeOnly;
  params->url = std::string(kMakerWebAddress);
  params->outputFormat = kOutputRawAccessUnits;
  return params;
}

std::optional<StreamParams> BuildStreamParams(const DialogValues& values) {
  switch (StreamTypeFromDestinationIndex(values.destinationIndex)) {
    case kStreamShoutcast:
    case kStreamIcecast2: return BuildHttpStreamParams(values);
    case kStreamRtspUnicast: return BuildRtspStreamParams(values);
    case kStreamRtpMulticast: return BuildMulticastStreamParams(values);
    case kStreamServeOnly: return BuildServeOnlyStreamParams(values);
    default: return std::nullopt;
  }
}

std::string DestinationText(int destinationIndex, const std::string& url, int port,
                            const std::string& fileName, const std::string& multicastAddress) {
  switch (StreamTypeFromDestinationIndex(destinationIndex)) {
    case kStreamRtspUnicast: return url + "/" + fileName;
    case kStreamRtpMulticast: return multicastAddress;
    case kStreamShoutcast: return url + ":" + std::to_string(port);
    case kStreamIcecast2: return url + ":" + std::to_string(port) + "/" + fileName;
    default: return {};
  }
}

}  // namespace qv
