// The encoders of one stream with several outputs: one for each distinct preset, each fed the
// one capture's PCM in its own format (PcmConverter), all on the caller's thread, where the
// captured block already is. An encoder whose format is the capture's encodes the block itself,
// without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "encoder/aac_encoder.h"
#include "encoder/pcm_converter.h"
#include "session/pipeline_plan.h"
#include "session/session_event.h"

namespace qv {

// Opens, configures and sizes one encoder as a stream needs it: the preset's settings, the unit
// format, the best quality, and a frame that fits the capture's blocks. None, or the error the
// first step that failed stands for; `blockBytes` is then the PCM bytes of one frame.
SessionError ConfigureEncoder(AacEncoder& encoder, const PcmFormat& format, const EncoderConfig& config,
                              int outputFormat, size_t& blockBytes);

class EncoderBank {
 public:
  // Every unit of encoder `encoder` (an index into the plan's presets), valid during the call
  // only; false: the consumer can take no more, which ends Encode with false.
  using UnitHandler = std::function<bool(size_t encoder, std::span<const uint8_t> unit)>;

  // The largest capture block a bank accepts (an encoder frame of the capture's format).
  static constexpr size_t kMaxCaptureBlockBytes = 16384;

  // Makes every encoder of the plan, encoder i with outputFormats[i] (kOutputAdts or
  // kOutputRawAccessUnits). None, or the first failure: the bank then holds no encoder.
  SessionError Create(const PipelinePlan& plan, std::span<const int> outputFormats, UnitHandler onUnit);
  // The same for encoders given by their specs (OutputPlan), fed from a capture in `capture`.
  SessionError Create(const PcmFormat& capture, std::span<const EncoderSpec> encoders, UnitHandler onUnit);
  // Encodes one captured block (whole sample frames of the plan's capture format) with every
  // encoder. False when an encoder failed or the handler said false.
  bool Encode(std::span<const uint8_t> captured);
  // The sound input was opened again: the converters forget what they held back.
  void Reset();

  size_t size() const { return encoders_.size(); }
  // PCM bytes of the capture per block: one frame of the first encoder (output 1's), in the
  // capture's format, so that a stream with one output captures exactly as it always did.
  size_t CaptureBlockBytes() const { return captureBlockBytes_; }
  // Encoder i's AudioSpecificConfig text ("" for ADTS) and its PCM frames per unit.
  const char* ConfigString(size_t encoder) const { return encoders_.at(encoder).encoder->ConfigString(); }
  // The AudioSpecificConfig text raw access units of encoder i decode under: its own for a raw
  // encoder, that of a raw encoder of the same preset for an ADTS one whose spec says alsoRaw
  // (its frames less their headers), "" otherwise.
  const std::string& RawConfigString(size_t encoder) const { return encoders_.at(encoder).rawConfig; }
  // Drops every encoder (and converter).
  void Clear();
  uint32_t SampleFramesPerUnit(size_t encoder) const { return encoders_.at(encoder).framesPerUnit; }

 private:
  struct Slot {
    std::unique_ptr<AacEncoder> encoder;
    std::unique_ptr<PcmConverter> converter;  // null when it takes the capture's own format
    uint32_t framesPerUnit = 0;
    std::string rawConfig;
  };

  std::vector<Slot> encoders_;
  std::vector<uint8_t> converted_;  // reused between blocks
  size_t captureBlockBytes_ = 0;
};

}  // namespace qv
