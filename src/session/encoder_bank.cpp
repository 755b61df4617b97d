/*
 * Builds and drives a stream's set of AAC encoders, which share one captured PCM block. The preset
 * overload of Create turns a plan into specs and hands them to the other overload, which
 * configures each encoder, adds a converter where formats differ and sizes the capture block from
 * the first encoder. Encode then runs each block through the slots in order, and finished units
 * leave through the handler given to Create, tagged with the slot's index. Create has to succeed
 * before CaptureBlockBytes gives the size to open the capture with.
 */
#include "session/encoder_bank.h"

#include <utility>

#include "encoder/encoder_preset.h"

namespace qv {

SessionError ConfigureEncoder(AacEncoder& encoder, const PcmFormat& format, const EncoderConfig& config,
                              int outputFormat, size_t& blockBytes) {
  // A failed open leaves the encoder unusable; Configure then reports it.
  encoder.Create(static_cast<int>(format.sampleRate), format.channels, format.bitsPerSample);
  if (!encoder.Configure(config)) return SessionError::StreamFormat;
  if (!encoder.SetOutputFormat(outputFormat)) return SessionError::OutputFormat;
  if (!encoder.SetTuningMode(AacEncoder::kTuningBestQuality)) return SessionError::StreamQuality;
  if (!encoder.GetInputBlockSize(blockBytes)) return SessionError::InputBlockSize;
  if (blockBytes > EncoderBank::kMaxCaptureBlockBytes) return SessionError::BlockTooBig;
  return SessionError::None;
}

SessionError EncoderBank::Create(const PipelinePlan& plan, std::span<const int> outputFormats, UnitHandler onUnit) {
  std::vector<EncoderSpec> specs;
  // outputFormats and plan.encoderInput are indexed unchecked, so both need an entry for each
  // preset; a preset outside the table makes at() throw.
  for (size_t i = 0; i < plan.presets.size(); ++i) {
    const EncoderPreset& preset = kEncoderPresets.at(static_cast<size_t>(plan.presets[i]));
    specs.push_back({EncoderConfig{preset.sampleRate, preset.channelMode, preset.codec, preset.bitrate, 0, 0},
                     plan.encoderInput[i], outputFormats[i]});
  }
  return Create(plan.capture, specs, std::move(onUnit));
}

SessionError EncoderBank::Create(const PcmFormat& capture, std::span<const EncoderSpec> encoders, UnitHandler onUnit) {
  Clear();
  // Slots gather here and reach encoders_ only after the last one succeeds, so an early return
  // leaves the bank without encoders.
  std::vector<Slot> made;
  for (size_t i = 0; i < encoders.size(); ++i) {
    const EncoderSpec& spec = encoders[i];
    const PcmFormat& input = spec.input;
    Slot slot;
    slot.encoder = std::make_unique<AacEncoder>();
    slot.encoder->SetUnitHandler([onUnit, i](std::span<const uint8_t> unit) { return onUnit(i, unit); });
    size_t blockBytes = 0;
    if (const SessionError error = ConfigureEncoder(*slot.encoder, input, spec.config, spec.outputFormat, blockBytes);
        error != SessionError::None) {
      return error;
    }
    // For 16-bit stereo, 4096 bytes at 4 bytes a frame give 1024 frames.
    slot.framesPerUnit = static_cast<uint32_t>(blockBytes / input.frameBytes());
    if (spec.outputFormat != kOutputAdts) {
      slot.rawConfig = slot.encoder->ConfigString();
    } else if (spec.alsoRaw) {
      // Made once per start and dropped: only its configuration is of use.
      AacEncoder probe;
      size_t probeBytes = 0;
      if (const SessionError error = ConfigureEncoder(probe, input, spec.config, kOutputRawAccessUnits, probeBytes);
          error != SessionError::None) {
        return error;
      }
      slot.rawConfig = probe.ConfigString();
    }
    if (input != capture) {
      slot.converter = PcmConverter::Create(capture, input);
      if (!slot.converter) return SessionError::OutOfResources;
    }
    if (i == 0) {
      // Output 1's frame, as many sample frames at the capture's rate as it spans.
      const uint64_t frames = uint64_t{slot.framesPerUnit} * capture.sampleRate / input.sampleRate;
      // The division rounds down: 1024 frames at 44100 Hz from a 48000 Hz capture give 1114
      // frames, or 4456 bytes in 16-bit stereo.
      captureBlockBytes_ = static_cast<size_t>(frames) * capture.frameBytes();
      // Checked again because a higher capture rate or wider frames can push a block past the
      // limit its encoder's own block met.
      if (captureBlockBytes_ > kMaxCaptureBlockBytes) return SessionError::BlockTooBig;
    }
    made.push_back(std::move(slot));
  }
  encoders_ = std::move(made);
  return SessionError::None;
}

void EncoderBank::Clear() {
  encoders_.clear();
  captureBlockBytes_ = 0;
}

bool EncoderBank::Encode(std::span<const uint8_t> captured) {
  for (Slot& slot : encoders_) {
    if (!slot.converter) {
      if (!slot.encoder->Encode(captured)) return false;
      continue;
    }
    // The buffer is shared by all slots, so the previous slot's PCM must go first.
    converted_.clear();
    // Stopping here leaves earlier encoders one block ahead of later ones; the session answers
    // false by creating the whole bank again.
    if (!slot.converter->Convert(captured, converted_) || !slot.encoder->Encode(converted_)) return false;
  }
  return true;
}

void EncoderBank::Reset() {
  for (Slot& slot : encoders_) {
    if (slot.converter) slot.converter->Reset();
  }
}

}  // namespace qv
