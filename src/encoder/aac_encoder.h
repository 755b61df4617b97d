// The one place the program touches the AAC encoder: FDK AAC behind create / configure /
// output format / tuning / block size / encode. Encoding is push-through: every unit the
// library produces goes to the unit handler before Encode returns; the encoder knows
// nothing of where units go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "encoder/encoder_preset.h"

// FDK's opaque handle; the full header stays inside aac_encoder.cpp.
struct AACENCODER;

namespace qv {

class AacEncoder {
 public:
  // The one output buffer, reused for every unit. FDK never writes more than 6144 bits per
  // channel per frame plus a transport header, far below this for one or two channels.
  static constexpr size_t kOutputBufferBytes = 8192;
  // Tuning modes accepted by SetTuningMode; the session always asks for the best quality.
  static constexpr int kTuningFast = 0;
  static constexpr int kTuningBalanced = 1;
  static constexpr int kTuningBestQuality = 2;

  AacEncoder();
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;
  AacEncoder(AacEncoder&&) = delete;
  AacEncoder& operator=(AacEncoder&&) = delete;

  // Opens an FDK instance for interleaved 16-bit PCM at sampleRate with channels (1 or 2).
  // FDK takes 16-bit samples only, so any other bitsPerSample fails. On failure the object
  // holds no instance and every later call fails until a successful Create.
  bool Create(int sampleRate, int channels, int bitsPerSample);
  // Selects the codec, channel mode and bitrate. Refuses codec 2 with channel mode 4, a nonzero
  // reserved4, a rate other than the one given to Create, a channel mode that does not fit the
  // input channels, and anything FDK itself refuses when it initialises.
  bool Configure(const EncoderConfig& config);
  // 0: ADTS frames; 4: raw access units with the AudioSpecificConfig published by ConfigString.
  bool SetOutputFormat(int format);
  // 0..2. FDK has one quality knob that costs only CPU, the afterburner (analysis by
  // synthesis in the quantiser): mode 2 turns it on, 0 and 1 leave it off.
  bool SetTuningMode(int mode);
  // PCM bytes per encoder frame: 1024 (AAC-LC) or 2048 (HE-AAC, v1 and v2) samples per
  // channel, times the input channels, times 2 bytes. Needs a successful Configure.
  bool GetInputBlockSize(size_t& bytes) const;
  // Encodes interleaved s16 little-endian PCM; its size must be a whole number of sample
  // frames. All of it is consumed: whole encoder frames go to FDK at once, a shorter tail is
  // kept for the next call. Every unit produced is handed to the unit handler (if any)
  // before returning. False on an encoder error, a handler answering false, or a library
  // that stops taking input.
  bool Encode(std::span<const uint8_t> pcm);

  // Upper-case hex AudioSpecificConfig (at most 31 digits); "" unless the output format is 4
  // and the encoder is configured.
  const char* ConfigString() const { return configString_.data(); }

  // Takes each encoded unit (valid only during the call); false means the consumer can take
  // no more, which ends Encode with false.
  using UnitHandler = std::function<bool(std::span<const uint8_t> unit)>;
  void SetUnitHandler(UnitHandler onUnit) { onUnit_ = std::move(onUnit); }

 private:
  struct HandleCloser {
    void operator()(AACENCODER* handle) const;
  };
  using Handle = std::unique_ptr<AACENCODER, HandleCloser>;

  // Largest encoder frame in PCM bytes: 2048 samples (HE-AAC) x 2 channels x 2 bytes.
  static constexpr size_t kMaxFrameBytes = 2048 * 2 * 2;

  // Pushes every stored setting to FDK, runs its initialisation and refreshes the frame
  // length and the configuration string. FDK adopts parameters only at that init, so each
  // setter that changes a configured encoder goes through here.
  bool Apply();
  // Hands FDK one whole frame of PCM and hands what it produces to the unit handler.
  bool EncodeFrame(std::span<const uint8_t> frame);
  size_t FrameBytes() const;
  void ClearConfigString() { configString_.fill('\0'); }

  UnitHandler onUnit_;
  Handle handle_;
  std::array<uint8_t, kOutputBufferBytes> output_{};
  // The tail of the input that does not fill a frame yet. FDK 2.0's parametric stereo
  // encoder writes past its input buffer when handed less than a frame, so FDK only ever
  // sees whole frames; the remainder waits here for the next Encode.
  std::array<uint8_t, kMaxFrameBytes> pending_{};
  size_t pendingBytes_ = 0;
  // NUL-terminated; 31 digits are the most the RTP side's fixed field takes.
  std::array<char, 32> configString_{};

  int sampleRate_ = 0;
  int channels_ = 0;
  bool configured_ = false;
  EncoderConfig config_;
  int format_ = kOutputAdts;
  int tuningMode_ = kTuningBestQuality;
  unsigned frameLength_ = 0;  // samples per channel per frame, as FDK reports after init
};

}  // namespace qv
