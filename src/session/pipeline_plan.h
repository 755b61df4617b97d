// What one sound input feeds when several outputs stream it: one capture, one encoder for each
// distinct preset among the outputs (outputs with the same preset share its units; nothing is
// encoded twice), and the PCM format each encoder takes, converted from the capture's.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "capture/pcm_format.h"
#include "encoder/encoder_preset.h"

namespace qv {

struct PipelinePlan {
  // The one capture: the highest rate any output's preset runs at, and two channels when any
  // of them is stereo, so every other format is made by lowering the rate or folding channels.
  PcmFormat capture;
  // The distinct presets, in the order the outputs first name them (output 1's first).
  std::vector<int> presets;
  // What each encoder takes (presets[i] -> encoderInput[i]).
  std::vector<PcmFormat> encoderInput;
  // For each output, the index of its preset in `presets`.
  std::vector<size_t> encoderOfOutput;
};

// One encoder as the outputs need it: the encoder's settings, the PCM it takes and the units it
// makes. Outputs whose specs are equal share one encoder.
struct EncoderSpec {
  EncoderConfig config;
  PcmFormat input;
  int outputFormat = kOutputAdts;

  friend bool operator==(const EncoderSpec&, const EncoderSpec&) = default;
};

// The same plan for outputs described by what their encoders must be, as a stream's records
// give them: one capture at the highest rate (stereo when any is), the distinct specs in the
// order the outputs first name them, and each output's encoder.
struct OutputPlan {
  PcmFormat capture;
  std::vector<EncoderSpec> encoders;
  std::vector<size_t> encoderOfOutput;
};
OutputPlan PlanOutputs(std::span<const EncoderSpec> outputs);

// The plan for outputs with these preset indexes (output 1's first). Every index must name a
// row of the preset table; an empty list gives an empty plan.
PipelinePlan PlanPipeline(std::span<const int> outputPresets);

}  // namespace qv
