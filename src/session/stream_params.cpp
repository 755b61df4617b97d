#include "session/stream_params.h"

namespace qv {

const std::array<EncoderPreset, kPresetCount> kEncoderPresets = {{
    {"AAC Mono 16-kbps 24-kHz", 2, 1, 16000, 24000, 1},
    {"AAC Mono 20-kbps 24-kHz", 2, 1, 20000, 24000, 1},
    {"AAC Mono 24-kbps 32-kHz", 2, 1, 24000, 32000, 1},
    {"AAC Mono 28-kbps 32-kHz", 2, 1, 28000, 32000, 1},
    {"AAC Mono 32-kbps 44.1-kHz", 2, 1, 32000, 44100, 1},
    {"AAC Stereo 24-kbps 24-kHz", 2, 2, 24000, 24000, 2},
    {"AAC Stereo 28-kbps 24-kHz", 2, 2, 28000, 24000, 2},
    {"AAC Stereo 32-kbps 24-kHz", 2, 2, 32000, 24000, 2},
    {"AAC Stereo 40-kbps 32-kHz", 2, 2, 40000, 32000, 2},
    {"AAC Stereo 48-kbps 32-kHz", 2, 2, 48000, 32000, 2},
    {"AAC Stereo 56-kbps 44.1-kHz", 2, 2, 56000, 44100, 2},
    {"AAC Stereo 64-kbps 44.1-kHz", 2, 2, 64000, 44100, 2},
    {"aacPlus Mono 8-kbps 24-kHz", 1, 1, 8000, 24000, 1},
    {"aacPlus Mono 10-kbps 32-kHz", 1, 1, 10000, 32000, 1},
    {"aacPlus Mono 12-kbps 44.1-kHz", 1, 1, 12000, 44100, 1},
    {"aacPlus Mono 16-kbps 44.1-kHz", 1, 1, 16000, 44100, 1},
    {"aacPlus Mono 20-kbps 44.1-kHz", 1, 1, 20000, 44100, 1},
    {"aacPlus Mono 24-kbps 44.1-kHz", 1, 1, 24000, 44100, 1},
    {"aacPlus Mono 28-kbps 44.1-kHz", 1, 1, 28000, 44100, 1},
    {"aacPlus Mono 32-kbps 44.1-kHz", 1, 1, 32000, 44100, 1},
    {"aacPlus Stereo 24-kbps 44.1-kHz", 1, 2, 24000, 44100, 2},
    {"aacPlus Stereo 28-kbps 44.1-kHz", 1, 2, 28000, 44100, 2},
    {"aacPlus Stereo 32-kbps 44.1-kHz", 1, 2, 32000, 44100, 2},
    {"aacPlus Stereo v2 24-kbps 44.1-kHz", 1, 2, 24000, 44100, 4},
    {"aacPlus Stereo v2 28-kbps 44.1-kHz", 1, 2, 28000, 44100, 4},
    {"aacPlus Stereo v2 32-kbps 44.1-kHz", 1, 2, 32000, 44100, 4},
}};

StreamType StreamTypeFromDestinationIndex(int index) {
  switch (index) {
    case 0: return kStreamRtspUnicast;
    case 1: return kStreamRtpMulticast;
    case 2: return kStreamShoutcast;
    case 3: return kStreamIcecast2;
    default: return kStreamInvalid;
  }
}

std::string RemoveAll(std::string text, std::string_view prefix) {
  if (prefix.empty()) return text;
  for (auto pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos)) {
    text.erase(pos, prefix.size());
  }
  return text;
}

WaveFormat MakeWaveFormat(int32_t channels, int32_t sampleRate) {
  WaveFormat format;
  format.formatTag = 1;
  format.channels = static_cast<uint16_t>(channels);
  format.samplesPerSec = static_cast<uint32_t>(sampleRate);
  format.bitsPerSample = 16;
  format.blockAlign = static_cast<uint16_t>(channels * 16 / 8);
  format.avgBytesPerSec = static_cast<uint32_t>(format.blockAlign) * format.samplesPerSec;
  format.extraSize = 0;
  return format;
}

namespace {

// The steps every start operation shares: preset, destination, format, common texts.
std::optional<StreamParams> BuildCommon(const DialogValues& values) {
  if (values.presetIndex < 0 || values.presetIndex >= kPresetCount) return std::nullopt;
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(values.presetIndex)];
  StreamParams params;
  params.encoderConfig = {preset.sampleRate, preset.channelMode, preset.codec, preset.bitrate, 0, 0};
  params.channels = preset.channels;
  params.type = StreamTypeFromDestinationIndex(values.destinationIndex);
  params.fileName = values.fileName;
  params.name = values.name;
  params.description = values.description;
  params.genre = values.genre;
  params.title = values.title;
  params.bitsPerSample = 16;
  params.waveFormat = MakeWaveFormat(preset.channels, preset.sampleRate);
  params.deviceId = values.deviceId;
  params.deviceKey = values.deviceKey;
  params.metersOn = values.metersOn ? 1 : 0;
  return params;
}

}  // namespace

std::optional<StreamParams> BuildHttpStreamParams(const DialogValues& values) {
  auto params = BuildCommon(values);
  if (!params) return params;
  params->host = RemoveAll(values.url, "http://");
  params->port = values.port;
  params->password = values.password;
  params->url = values.streamUrl;
  params->isPublic = values.directoryListing ? 1 : 0;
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
  params->isPublic = 1;
  params->type = kStreamRtspUnicast;
  params->outputFormat = kOutputRawAccessUnits;
  params->multicast = 0;
  return params;
}

std::optional<StreamParams> BuildMulticastStreamParams(const DialogValues& values) {
  auto params = BuildCommon(values);
  if (!params) return params;
  params->type = kStreamRtpMulticast;
  params->port = 0;
  params->url = std::string(kMakerWebAddress);
  params->outputFormat = kOutputRawAccessUnits;
  params->multicast = 1;
  params->multicastTtl = values.multicastTtl;
  return params;
}

}  // namespace qv
