#include "encoder/aac_encoder.h"

#include <fdk-aac/aacenc_lib.h>

#include <algorithm>
#include <bit>

#include "encoder/mpeg4_audio_config.h"

namespace qv {

// The PCM handed to Encode is little-endian s16 and goes to FDK as its native INT_PCM.
static_assert(std::endian::native == std::endian::little,
              "Encode passes little-endian PCM straight to FDK");
static_assert(sizeof(INT_PCM) == 2, "FDK built for 16-bit PCM input is required");

namespace {

constexpr size_t kBytesPerSample = 2;
// FDK modules to allocate: AAC core, SBR and PS. Surround and metadata are never used.
constexpr UINT kFdkModulesAacSbrPs = 0x01 | 0x02 | 0x04;
// FDK channel modes for one and two input channels (parametric stereo takes stereo input).
constexpr UINT kFdkModeMono = 1;
constexpr UINT kFdkModeStereo = 2;
// FDK transport types and signalling modes used here.
constexpr UINT kFdkTransportRaw = 0;
constexpr UINT kFdkTransportAdts = 2;
// ADTS has no room for an extension config: SBR/PS are found in the payload (implicit).
constexpr UINT kFdkSignalingImplicit = 0;
// Raw units rely on the published AudioSpecificConfig: core config first, then the 0x2B7
// (and for PS 0x548) sync extensions, so a plain AAC-LC decoder still plays the core.
constexpr UINT kFdkSignalingExplicitCompatible = 1;
constexpr UINT kFdkBitrateModeConstant = 0;
constexpr size_t kMaxConfigDigits = 31;

constexpr std::array<int, 12> kSupportedRatesHz = {8000,  11025, 12000, 16000, 22050, 24000,
                                                   32000, 44100, 48000, 64000, 88200, 96000};

bool IsSupportedRate(int rate) {
  return std::find(kSupportedRatesHz.begin(), kSupportedRatesHz.end(), rate) !=
         kSupportedRatesHz.end();
}

}  // namespace

void AacEncoder::HandleCloser::operator()(AACENCODER* handle) const {
  HANDLE_AACENCODER h = handle;
  aacEncClose(&h);
}

AacEncoder::AacEncoder() = default;
AacEncoder::~AacEncoder() = default;

bool AacEncoder::Create(int sampleRate, int channels, int bitsPerSample) {
  handle_.reset();
  configured_ = false;
  frameLength_ = 0;
  pendingBytes_ = 0;
  ClearConfigString();
  if (!IsSupportedRate(sampleRate) || channels < 1 || channels > 2 || bitsPerSample != 16) {
    return false;
  }
  HANDLE_AACENCODER h = nullptr;
  if (aacEncOpen(&h, kFdkModulesAacSbrPs, static_cast<UINT>(channels)) != AACENC_OK ||
      h == nullptr) {
    return false;
  }
  handle_.reset(h);
  sampleRate_ = sampleRate;
  channels_ = channels;
  return true;
}

bool AacEncoder::Configure(const EncoderConfig& config) {
  if (!handle_) return false;
  configured_ = false;
  frameLength_ = 0;
  ClearConfigString();

  if (config.reserved4 != 0 || config.sampleRate != sampleRate_ || config.bitrate <= 0) {
    return false;
  }
  if (config.codec != kCodecAac && config.codec != kCodecAacPlus) return false;
  switch (config.channelMode) {
    case kChannelModeMono:
      if (channels_ != 1) return false;
      break;
    case kChannelModeStereo:
      if (channels_ != 2) return false;
      break;
    case kChannelModeParametricStereo:
      // PS codes a stereo input as a mono core plus parameters, which needs the SBR layer.
      if (config.codec != kCodecAacPlus || channels_ != 2) return false;
      break;
    default:
      return false;
  }
  config_ = config;
  configured_ = Apply();
  return configured_;
}

bool AacEncoder::SetOutputFormat(int format) {
  if (!handle_ || (format != kOutputAdts && format != kOutputRawAccessUnits)) return false;
  format_ = format;
  ClearConfigString();
  if (!configured_) return true;  // adopted by Configure
  configured_ = Apply();
  return configured_;
}

bool AacEncoder::SetTuningMode(int mode) {
  if (!handle_ || mode < kTuningFast || mode > kTuningBestQuality) return false;
  tuningMode_ = mode;
  if (!configured_) return true;  // adopted by Configure
  configured_ = Apply();
  return configured_;
}

bool AacEncoder::Apply() {
  ClearConfigString();
  frameLength_ = 0;
  pendingBytes_ = 0;  // a partial frame of the old configuration has no place in the new one
  HANDLE_AACENCODER h = handle_.get();

  uint32_t aot = kAotAacLc;
  if (config_.codec == kCodecAacPlus) {
    aot = config_.channelMode == kChannelModeParametricStereo ? kAotPs : kAotSbr;
  }
  const bool raw = format_ == kOutputRawAccessUnits;
  const struct {
    AACENC_PARAM param;
    UINT value;
  } settings[] = {
      {AACENC_AOT, aot},
      {AACENC_SAMPLERATE, static_cast<UINT>(sampleRate_)},
      {AACENC_CHANNELMODE, channels_ == 1 ? kFdkModeMono : kFdkModeStereo},
      {AACENC_BITRATEMODE, kFdkBitrateModeConstant},
      {AACENC_BITRATE, static_cast<UINT>(config_.bitrate)},
      {AACENC_TRANSMUX, raw ? kFdkTransportRaw : kFdkTransportAdts},
      {AACENC_SIGNALING_MODE, raw ? kFdkSignalingExplicitCompatible : kFdkSignalingImplicit},
      {AACENC_AFTERBURNER, tuningMode_ == kTuningBestQuality ? 1u : 0u},
  };
  for (const auto& setting : settings) {
    if (aacEncoder_SetParam(h, setting.param, setting.value) != AACENC_OK) return false;
  }
  // With no buffers FDK only runs the (re)initialisation the parameters above asked for.
  if (aacEncEncode(h, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) return false;

  AACENC_InfoStruct info{};
  if (aacEncInfo(h, &info) != AACENC_OK) return false;
  if (info.inputChannels != static_cast<UINT>(channels_) || info.frameLength == 0) return false;
  frameLength_ = info.frameLength;
  if (FrameBytes() > kMaxFrameBytes) {
    frameLength_ = 0;
    return false;
  }

  if (raw) {
    const std::span<const uint8_t> asc(info.confBuf, std::min<size_t>(info.confSize,
                                                                       sizeof(info.confBuf)));
    if (asc.empty()) return false;
    // If the layout were one the parser does not know, the byte-aligned size still decodes:
    // the pad bits are zero and a decoder stops before them.
    const unsigned bitCount =
        AudioSpecificConfigBitLength(asc).value_or(static_cast<unsigned>(asc.size() * 8));
    const std::string hex = AudioSpecificConfigHex(asc, bitCount);
    // A shortened configuration would describe a different stream: refuse rather than cut.
    if (hex.empty() || hex.size() > kMaxConfigDigits) return false;
    std::copy(hex.begin(), hex.end(), configString_.begin());
  }
  return true;
}

bool AacEncoder::GetInputBlockSize(size_t& bytes) const {
  if (!handle_ || !configured_) return false;
  bytes = FrameBytes();
  return true;
}

size_t AacEncoder::FrameBytes() const {
  return size_t{frameLength_} * static_cast<size_t>(channels_) * kBytesPerSample;
}

bool AacEncoder::Encode(std::span<const uint8_t> pcm) {
  if (!handle_ || !configured_) return false;
  const size_t sampleFrameBytes = static_cast<size_t>(channels_) * kBytesPerSample;
  if (pcm.size() % sampleFrameBytes != 0) return false;
  const size_t frameBytes = FrameBytes();

  if (pendingBytes_ > 0) {
    const size_t take = std::min(frameBytes - pendingBytes_, pcm.size());
    std::copy_n(pcm.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(pendingBytes_));
    pendingBytes_ += take;
    pcm = pcm.subspan(take);
    if (pendingBytes_ < frameBytes) return true;
    pendingBytes_ = 0;
    if (!EncodeFrame(std::span<const uint8_t>(pending_.data(), frameBytes))) return false;
  }
  for (; pcm.size() >= frameBytes; pcm = pcm.subspan(frameBytes)) {
    if (!EncodeFrame(pcm.first(frameBytes))) return false;
  }
  std::copy(pcm.begin(), pcm.end(), pending_.begin());
  pendingBytes_ = pcm.size();
  return true;
}

bool AacEncoder::EncodeFrame(std::span<const uint8_t> frame) {
  // The descriptors point at members and locals only: nothing is allocated per frame.
  INT inId = IN_AUDIO_DATA;
  INT inElSize = static_cast<INT>(kBytesPerSample);
  INT outId = OUT_BITSTREAM_DATA;
  INT outElSize = 1;
  void* outPtr = output_.data();

  // FDK takes a whole frame in one call; the loop also serves a library that takes less.
  while (!frame.empty()) {
    // FDK only reads the input, its descriptor just lacks the const.
    void* inPtr = const_cast<uint8_t*>(frame.data());
    INT inSize = static_cast<INT>(frame.size());
    INT outSize = static_cast<INT>(kOutputBufferBytes);
    AACENC_BufDesc inDesc{1, &inPtr, &inId, &inSize, &inElSize};
    AACENC_BufDesc outDesc{1, &outPtr, &outId, &outSize, &outElSize};
    AACENC_InArgs inArgs{};
    inArgs.numInSamples = static_cast<INT>(frame.size() / kBytesPerSample);
    AACENC_OutArgs outArgs{};
    if (aacEncEncode(handle_.get(), &inDesc, &outDesc, &inArgs, &outArgs) != AACENC_OK) {
      return false;
    }
    if (outArgs.numInSamples < 0 || outArgs.numOutBytes < 0 ||
        static_cast<size_t>(outArgs.numOutBytes) > kOutputBufferBytes) {
      return false;
    }
    const size_t consumed = static_cast<size_t>(outArgs.numInSamples) * kBytesPerSample;
    const size_t produced = static_cast<size_t>(outArgs.numOutBytes);
    if (consumed > frame.size()) return false;
    // A library that neither takes input nor yields output would spin here forever.
    if (consumed == 0 && produced == 0) return false;
    frame = frame.subspan(consumed);
    if (produced > 0 && onUnit_ && !onUnit_(std::span<const uint8_t>(output_.data(), produced))) return false;
  }
  return true;
}

}  // namespace qv
