/*
 * Both planners walk the outputs in order, reuse a matching encoder or append a new one, and store
 * its index for each output. The capture then takes the highest rate and channel count found among
 * the encoders' inputs. PlanPipeline matches by preset index, PlanOutputs by settings and input
 * format, leaving the unit format to be settled between the outputs that share an encoder.
 */
#include "session/pipeline_plan.h"

#include <algorithm>

#include "encoder/encoder_preset.h"

namespace qv {

PipelinePlan PlanPipeline(std::span<const int> outputPresets) {
  PipelinePlan plan;
  for (const int preset : outputPresets) {
    auto known = std::find(plan.presets.begin(), plan.presets.end(), preset);
    if (known == plan.presets.end()) {
      plan.presets.push_back(preset);
      // Pushed together with the preset, so one index serves both vectors. A negative preset turns
      // into a huge size_t, which at() rejects.
      plan.encoderInput.push_back(PresetPcmFormat(kEncoderPresets.at(static_cast<size_t>(preset))));
      // push_back may have moved the elements, so the iterator is taken afresh.
      known = plan.presets.end() - 1;
    }
    plan.encoderOfOutput.push_back(static_cast<size_t>(known - plan.presets.begin()));
  }
  for (const PcmFormat& input : plan.encoderInput) {
    plan.capture.sampleRate = std::max(plan.capture.sampleRate, input.sampleRate);
    plan.capture.channels = std::max(plan.capture.channels, input.channels);
  }
  return plan;
}

OutputPlan PlanOutputs(std::span<const EncoderSpec> outputs) {
  OutputPlan plan;
  auto samePreset = [](const EncoderSpec& a, const EncoderSpec& b) { return a.config == b.config && a.input == b.input; };
  for (const EncoderSpec& spec : outputs) {
    auto known = std::find_if(plan.encoders.begin(), plan.encoders.end(),
                              [&](const EncoderSpec& e) { return samePreset(e, spec); });
    if (known == plan.encoders.end()) {
      plan.encoders.push_back({spec.config, spec.input, spec.outputFormat, false});
      known = plan.encoders.end() - 1;
    } else if (spec.outputFormat == kOutputAdts) {
      // One ADTS output switches the shared encoder, whichever output came first.
      known->outputFormat = kOutputAdts;
    }
    plan.encoderOfOutput.push_back(static_cast<size_t>(known - plan.encoders.begin()));
  }
  // Needs the final formats, hence a second pass: with a raw output followed by an ADTS one of the
  // same preset, the encoder ends as ADTS, stripAdts is {true, false} and alsoRaw is set.
  for (size_t i = 0; i < outputs.size(); ++i) {
    EncoderSpec& encoder = plan.encoders[plan.encoderOfOutput[i]];
    const bool strip = encoder.outputFormat == kOutputAdts && outputs[i].outputFormat != kOutputAdts;
    plan.stripAdts.push_back(strip);
    encoder.alsoRaw = encoder.alsoRaw || strip;
  }
  for (const EncoderSpec& spec : plan.encoders) {
    plan.capture.sampleRate = std::max(plan.capture.sampleRate, spec.input.sampleRate);
    plan.capture.channels = std::max(plan.capture.channels, spec.input.channels);
  }
  // The capture's sample size is the encoders' (16 bits for every preset).
  if (!plan.encoders.empty()) plan.capture.bitsPerSample = plan.encoders.front().input.bitsPerSample;
  return plan;
}

}  // namespace qv
