/*
 * Feeds tables of output lists to the two planners and compares the plans that come back.
 * PlanPipeline takes preset indices and PlanOutputs full encoder records, but both fold equal
 * encoders into one and return a map from output position to encoder position. Each table row
 * carries its outputs and the plan expected for them, and its text names the row when a check
 * fails.
 */
#include "session/pipeline_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "encoder/encoder_preset.h"
#include "preset_index.h"

namespace qv {
namespace {

TEST(PipelinePlan, OneEncoderPerPresetAndTheCaptureThatServesThemAll) {
  // encoderOfOutput holds positions in presets, not preset indices. Outputs {hev2at44, lc128at48,
  // hev2at44} give presets {hev2at44, lc128at48}, in order of first use, and so {0, 1, 0}.
  struct Row {
    const char* what;
    std::vector<int> outputs;
    PcmFormat capture;
    std::vector<int> presets;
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
    // The rows leave the sample depth out, so it is compared with 16 here instead of with
    // row.capture.
    EXPECT_EQ(plan.capture.bitsPerSample, 16);
    EXPECT_EQ(plan.presets, row.presets);
    EXPECT_EQ(plan.encoderOfOutput, row.encoderOfOutput);
    ASSERT_EQ(plan.encoderInput.size(), plan.presets.size());
    for (size_t i = 0; i < plan.presets.size(); ++i) {
      // An encoder's input keeps its own preset's format even where the capture differs: hev2at44
      // stays at 44100 Hz when lc128at48 raises the capture to 48000.
      EXPECT_EQ(plan.encoderInput[i], PresetPcmFormat(kEncoderPresets[static_cast<size_t>(plan.presets[i])]));
    }
  }
}

// Outputs given by their records: one encoder per preset whatever units the outputs take; an
// encoder shared by an HTTP and an RTP output makes ADTS frames, and the RTP one takes them
// without their headers.
TEST(PipelinePlan, OutputsOfOnePresetShareItsEncoderAcrossBothFamilies) {
  const PcmFormat at48{48000, 2, 16};
  const PcmFormat at24{24000, 1, 16};
  const EncoderConfig lc{48000, 2, 2, 128000, 0, 0};
  const EncoderConfig he{24000, 1, 1, 16000, 0, 0};
  // httpLc and rtpLc differ in the output format alone, so a format difference by itself must not
  // lead to a second encoder.
  const EncoderSpec httpLc{lc, at48, kOutputAdts};
  const EncoderSpec rtpLc{lc, at48, kOutputRawAccessUnits};
  const EncoderSpec rtpHe{he, at24, kOutputRawAccessUnits};
  struct Row {
    const char* what;
    std::vector<EncoderSpec> outputs;
    // encoderFormats and alsoRaw run per encoder and need equal lengths, as one loop indexes both;
    // encoderOfOutput and stripAdts run per output. For {httpLc, rtpLc, rtpHe}, encoder 0 makes
    // ADTS with alsoRaw set, and only output 1, the raw one sharing it, strips headers.
    std::vector<int> encoderFormats;
    std::vector<bool> alsoRaw;
    std::vector<size_t> encoderOfOutput;
    std::vector<bool> stripAdts;
  };
  const Row rows[] = {
      {"RTP first, HTTP later: still ADTS", {rtpLc, httpLc}, {kOutputAdts}, {true}, {0, 0}, {true, false}},
      {"HTTP and RTP", {httpLc, rtpLc, rtpHe}, {kOutputAdts, kOutputRawAccessUnits}, {true, false}, {0, 0, 1},
       {false, true, false}},
      {"RTP only: raw, nothing stripped", {rtpLc, rtpLc}, {kOutputRawAccessUnits}, {false}, {0, 0}, {false, false}},
      {"HTTP only", {httpLc, httpLc}, {kOutputAdts}, {false}, {0, 0}, {false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const OutputPlan plan = PlanOutputs(row.outputs);
    ASSERT_EQ(plan.encoders.size(), row.encoderFormats.size());
    for (size_t i = 0; i < plan.encoders.size(); ++i) {
      EXPECT_EQ(plan.encoders[i].outputFormat, row.encoderFormats[i]) << i;
      EXPECT_EQ(plan.encoders[i].alsoRaw, row.alsoRaw[i]) << i;
    }
    EXPECT_EQ(plan.encoderOfOutput, row.encoderOfOutput);
    EXPECT_EQ(plan.stripAdts, row.stripAdts);
    // Holds for each row because each has an lc output, and 48 kHz stereo outranks the 24 kHz mono
    // of rtpHe.
    EXPECT_EQ(plan.capture, at48);
  }
}

}  // namespace
}  // namespace qv
