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
// makes. alsoRaw: some output of this ADTS encoder takes raw access units (an RTP output of the
// same preset as an HTTP one): it gets the frames without their ADTS headers, which decode
// under the configuration a raw encoder of the preset publishes.
struct EncoderSpec {
  EncoderConfig config;
  PcmFormat input;
  int outputFormat = kOutputAdts;
  bool alsoRaw = false;

  friend bool operator==(const EncoderSpec&, const EncoderSpec&) = default;
};

// The same plan for outputs described by what their encoders must be, as a stream's records
// give them: one capture at the highest rate (stereo when any is), one encoder for each distinct
// preset (settings and input) in the order the outputs first name them, each output's encoder,
// and whether the output takes its encoder's ADTS frames without their headers. Outputs of one
// preset share its encoder whatever units they take: ADTS when any of them wants ADTS.
struct OutputPlan {
  PcmFormat capture;
  std::vector<EncoderSpec> encoders;
  std::vector<size_t> encoderOfOutput;
  std::vector<bool> stripAdts;
};
OutputPlan PlanOutputs(std::span<const EncoderSpec> outputs);

// The plan for outputs with these preset indexes (output 1's first). Every index must name a
// row of the preset table; an empty list gives an empty plan.
PipelinePlan PlanPipeline(std::span<const int> outputPresets);

}  // namespace qv
