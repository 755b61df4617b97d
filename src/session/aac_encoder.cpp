#include "session/aac_encoder.h"

#include <fdk-aac/aacenc_lib.h>

#include <algorithm>
#include <bit>

#include "session/stream_sink.h"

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

// MPEG-4 audio object types this front end produces.
constexpr uint32_t kAotAacLc = 2;
constexpr uint32_t kAotSbr = 5;
constexpr uint32_t kAotPs = 29;

// Reads big-endian bit fields from a byte buffer, refusing to run past its end.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  bool Read(unsigned count, uint32_t& value) {
    if (count > 32 || pos_ + count > data_.size() * 8) return false;
    value = 0;
    for (unsigned i = 0; i < count; ++i, ++pos_) {
      value = (value << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    }
    return true;
  }
  size_t Position() const { return pos_; }
  size_t Remaining() const { return data_.size() * 8 - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

bool ReadObjectType(BitReader& reader, uint32_t& aot) {
  if (!reader.Read(5, aot)) return false;
  if (aot != 31) return true;
  uint32_t ext = 0;
  if (!reader.Read(6, ext)) return false;
  aot = 32 + ext;
  return true;
}

bool ReadSamplingIndex(BitReader& reader) {
  uint32_t index = 0;
  if (!reader.Read(4, index)) return false;
  uint32_t explicitRate = 0;
  return index != 0xF || reader.Read(24, explicitRate);
}

bool IsGeneralAudio(uint32_t aot) {
  switch (aot) {
    case 1: case 2: case 3: case 4: case 6: case 7:
    case 17: case 19: case 20: case 21: case 22: case 23:
      return true;
    default:
      return false;
  }
}

bool IsErrorResilient(uint32_t aot) { return aot >= 17 && aot <= 23; }

}  // namespace

std::string AudioSpecificConfigHex(std::span<const uint8_t> bits, unsigned bitCount) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t count = std::min<size_t>(bitCount, bits.size() * 8);
  std::string hex;
  hex.reserve((count + 3) / 4);
  for (size_t k = 0; k < count; k += 4) {
    const uint8_t byte = bits[k / 8];
    unsigned nibble = (k % 8 == 0) ? (byte >> 4) : (byte & 0x0F);
    const size_t valid = std::min<size_t>(4, count - k);
    nibble &= (0xFu << (4 - valid)) & 0xFu;  // bits past the end read as zero
    hex.push_back(kDigits[nibble]);
  }
  return hex;
}

std::optional<unsigned> AudioSpecificConfigBitLength(std::span<const uint8_t> asc) {
  BitReader reader(asc);
  uint32_t aot = 0;
  uint32_t channelConfig = 0;
  if (!ReadObjectType(reader, aot) || !ReadSamplingIndex(reader) ||
      !reader.Read(4, channelConfig)) {
    return std::nullopt;
  }
  bool hierarchicalSbr = false;
  if (aot == kAotSbr || aot == kAotPs) {
    hierarchicalSbr = true;
    if (!ReadSamplingIndex(reader) || !ReadObjectType(reader, aot)) return std::nullopt;
  }
  // A program config element (channel configuration 0) is never produced for one or two
  // channels; rather than half-parse it, leave the length to the caller's fallback.
  if (!IsGeneralAudio(aot) || channelConfig == 0) return std::nullopt;

  uint32_t v = 0;
  uint32_t dependsOnCore = 0;
  uint32_t extensionFlag = 0;
  if (!reader.Read(1, v) || !reader.Read(1, dependsOnCore)) return std::nullopt;
  if (dependsOnCore && !reader.Read(14, v)) return std::nullopt;
  if (!reader.Read(1, extensionFlag)) return std::nullopt;
  if ((aot == 6 || aot == 20) && !reader.Read(3, v)) return std::nullopt;
  if (extensionFlag) {
    if (aot == 22 && (!reader.Read(5, v) || !reader.Read(11, v))) return std::nullopt;
    if ((aot == 17 || aot == 19 || aot == 20 || aot == 23) && !reader.Read(3, v)) {
      return std::nullopt;
    }
    if (!reader.Read(1, v)) return std::nullopt;
  }
  if (IsErrorResilient(aot)) {
    uint32_t epConfig = 0;
    if (!reader.Read(2, epConfig) || epConfig >= 2) return std::nullopt;
  }
  size_t end = reader.Position();

  // Backward-compatible explicit signalling: sync extensions after the core config.
  constexpr uint32_t kSyncSbr = 0x2B7;
  constexpr uint32_t kSyncPs = 0x548;
  if (!hierarchicalSbr && reader.Remaining() >= 16) {
    uint32_t sync = 0;
    reader.Read(11, sync);
    if (sync == kSyncSbr) {
      uint32_t extAot = 0;
      uint32_t sbrPresent = 0;
      if (!ReadObjectType(reader, extAot) || extAot != kAotSbr || !reader.Read(1, sbrPresent)) {
        return std::nullopt;
      }
      if (sbrPresent) {
        if (!ReadSamplingIndex(reader)) return std::nullopt;
        end = reader.Position();
        if (reader.Remaining() >= 12) {
          reader.Read(11, sync);
          uint32_t psPresent = 0;
          if (sync == kSyncPs && reader.Read(1, psPresent)) end = reader.Position();
        }
      } else {
        end = reader.Position();
      }
    }
  }
  return static_cast<unsigned>(end);
}

void CAacEncoder::HandleCloser::operator()(AACENCODER* handle) const {
  HANDLE_AACENCODER h = handle;
  aacEncClose(&h);
}

CAacEncoder::CAacEncoder() = default;
CAacEncoder::~CAacEncoder() = default;

bool CAacEncoder::Create(int sampleRate, int channels, int bitsPerSample, CStreamSink* sink) {
  handle_.reset();
  configured_ = false;
  frameLength_ = 0;
  pendingBytes_ = 0;
  ClearConfigString();
  sink_ = sink;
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

bool CAacEncoder::Configure(const EncoderConfig& config) {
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

bool CAacEncoder::SetOutputFormat(int format) {
  if (!handle_ || (format != kFormatAdts && format != kFormatRaw)) return false;
  format_ = format;
  ClearConfigString();
  if (!configured_) return true;  // adopted by Configure
  configured_ = Apply();
  return configured_;
}

bool CAacEncoder::SetTuningMode(int mode) {
  if (!handle_ || mode < kTuningFast || mode > kTuningBestQuality) return false;
  tuningMode_ = mode;
  if (!configured_) return true;  // adopted by Configure
  configured_ = Apply();
  return configured_;
}

bool CAacEncoder::Apply() {
  ClearConfigString();
  frameLength_ = 0;
  pendingBytes_ = 0;  // a partial frame of the old configuration has no place in the new one
  HANDLE_AACENCODER h = handle_.get();

  uint32_t aot = kAotAacLc;
  if (config_.codec == kCodecAacPlus) {
    aot = config_.channelMode == kChannelModeParametricStereo ? kAotPs : kAotSbr;
  }
  const bool raw = format_ == kFormatRaw;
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

bool CAacEncoder::GetInputBlockSize(size_t& bytes) const {
  if (!handle_ || !configured_) return false;
  bytes = FrameBytes();
  return true;
}

size_t CAacEncoder::FrameBytes() const {
  return size_t{frameLength_} * static_cast<size_t>(channels_) * kBytesPerSample;
}

bool CAacEncoder::Encode(std::span<const uint8_t> pcm) {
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

bool CAacEncoder::EncodeFrame(std::span<const uint8_t> frame) {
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
    if (produced > 0 && sink_ != nullptr) {
      // -1 is the sink's "connection broken"; no other negative answer is defined.
      if (sink_->Send(std::span<const uint8_t>(output_.data(), produced)) < 0) return false;
    }
  }
  return true;
}

}  // namespace qv
