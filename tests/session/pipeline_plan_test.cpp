/*
 * Runs PlanPipeline over a table of output lists, where an output is given as a preset index, and
 * checks the capture format, the distinct presets and the output-to-encoder map it returns. The
 * expected presets stand in order of first appearance, so the encoder numbers depend on the order
 * of the outputs.
 */
#include "session/pipeline_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "encoder/encoder_preset.h"
#include "preset_index.h"

namespace qv {
namespace {

TEST(PipelinePlan, OneEncoderPerPresetAndTheCaptureThatServesThemAll) {
  struct Row {
    const char* what;
    std::vector<int> outputs;
    PcmFormat capture;
    std::vector<int> presets;
    // Entry i is the position in presets of the encoder that output i uses: outputs {hev2at44,
    // lc128at48, hev2at44} give {0, 1, 0}.
    std::vector<size_t> encoderOfOutput;
  };
  const int lc128at48 = test::PresetIndex("AAC Stereo 128-kbps 48-kHz");
  const int hev2at44 = test::PresetIndex("aacPlus Stereo v2 32-kbps 44.1-kHz");
  const int heMono24 = test::PresetIndex("aacPlus Mono 8-kbps 24-kHz");
  const int lcMono32 = test::PresetIndex("AAC Mono 24-kbps 32-kHz");
  const Row rows[] = {
      {"one output: its own format", {hev2at44}, {44100, 2}, {hev2at44}, {0}},
      {"four outputs of one preset share one encoder", {hev2at44, hev2at44, hev2at44, hev2at44}, {44100, 2},
       {hev2at44}, {0, 0, 0, 0}},
      {"the highest rate wins, whichever output names it", {hev2at44, lc128at48, hev2at44}, {48000, 2},
       {hev2at44, lc128at48}, {0, 1, 0}},
      {"mono outputs only: a mono capture at the higher rate", {heMono24, lcMono32}, {32000, 1},
       {heMono24, lcMono32}, {0, 1}},
      {"one stereo output makes the capture stereo", {lcMono32, hev2at44}, {44100, 2}, {lcMono32, hev2at44}, {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const PipelinePlan plan = PlanPipeline(row.outputs);
    EXPECT_EQ(plan.capture.sampleRate, row.capture.sampleRate);
    EXPECT_EQ(plan.capture.channels, row.capture.channels);
    EXPECT_EQ(plan.capture.bitsPerSample, 16);
    EXPECT_EQ(plan.presets, row.presets);
    EXPECT_EQ(plan.encoderOfOutput, row.encoderOfOutput);
    // Stops the test on a mismatch, because the loop below indexes encoderInput by positions in
    // presets.
    ASSERT_EQ(plan.encoderInput.size(), plan.presets.size());
    for (size_t i = 0; i < plan.presets.size(); ++i) {
      // The input format is the preset's own, not the capture's: with a 48000 Hz capture, the
      // hev2at44 encoder is still expected to take 44100 Hz.
      EXPECT_EQ(plan.encoderInput[i], PresetPcmFormat(kEncoderPresets[static_cast<size_t>(plan.presets[i])]));
    }
  }
}

}  // namespace
}  // namespace qv
