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
      plan.encoderInput.push_back(PresetPcmFormat(kEncoderPresets.at(static_cast<size_t>(preset))));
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
  for (const EncoderSpec& spec : outputs) {
    auto known = std::find(plan.encoders.begin(), plan.encoders.end(), spec);
    if (known == plan.encoders.end()) {
      plan.encoders.push_back(spec);
      known = plan.encoders.end() - 1;
    }
    plan.encoderOfOutput.push_back(static_cast<size_t>(known - plan.encoders.begin()));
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
