#include "encoder/encoder_preset.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace qv {
namespace {

TEST(EncoderPresets, TableRowsAreConsistent) {
  // Whatever the row, the codec/mode/channel combination must be one the encoder can take.
  for (const auto& p : kEncoderPresets) {
    SCOPED_TRACE(std::string(p.displayText));
    const bool aac = p.displayText.starts_with("AAC ");
    EXPECT_EQ(p.codec, aac ? kCodecAac : kCodecAacPlus);
    const bool v2 = p.displayText.find(" v2 ") != std::string_view::npos;
    const bool mono = p.displayText.find(" Mono ") != std::string_view::npos;
    EXPECT_EQ(p.channels, mono ? 1 : 2);
    EXPECT_EQ(p.channelMode, v2 ? kChannelModeParametricStereo : p.channels);
    // The display text names the rate and bitrate the row carries.
    const std::string kbps = " " + std::to_string(p.bitrate / 1000) + "-kbps ";
    EXPECT_NE(p.displayText.find(kbps), std::string_view::npos);
    const std::string khz = p.sampleRate == 44100 ? " 44.1-kHz" : " " + std::to_string(p.sampleRate / 1000) + "-kHz";
    EXPECT_TRUE(p.displayText.ends_with(khz));
  }
  // Stored settings hold an index: the first and last of the original rows stay where they
  // were, and the later rows follow them.
  EXPECT_EQ(kEncoderPresets[0].displayText, "AAC Mono 16-kbps 24-kHz");
  EXPECT_EQ(kEncoderPresets[25].displayText, "aacPlus Stereo v2 32-kbps 44.1-kHz");
  EXPECT_EQ(kEncoderPresets[26].displayText, "AAC Stereo 96-kbps 44.1-kHz");
  EXPECT_EQ(kEncoderPresets[kPresetCount - 1].displayText, "aacPlus Stereo 64-kbps 48-kHz");
}

TEST(EncoderPresets, EveryRowHasItsOwnTextAndSettings) {
  // The operator tells rows apart by their text alone, and two rows with the same settings
  // would be one preset under two names.
  std::set<std::string_view> texts;
  std::set<std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t>> settings;
  for (const auto& p : kEncoderPresets) {
    SCOPED_TRACE(std::string(p.displayText));
    EXPECT_TRUE(texts.insert(p.displayText).second);
    EXPECT_TRUE(settings.insert({p.codec, p.channels, p.bitrate, p.sampleRate, p.channelMode}).second);
  }
}

TEST(EncoderPresets, TheListOrderIsEveryIndexOnceSortedByCodecChannelsBitrateAndRate) {
  const std::array<int, kPresetCount> order = PresetsInListOrder();
  std::set<int> seen(order.begin(), order.end());
  ASSERT_EQ(seen.size(), order.size());
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), kPresetCount - 1);
  auto rank = [](const EncoderPreset& p) {
    return std::tuple(p.codec == kCodecAac ? 0 : 1, p.channelMode, p.bitrate, p.sampleRate);
  };
  for (size_t i = 1; i < order.size(); ++i) {
    const EncoderPreset& before = kEncoderPresets[static_cast<size_t>(order[i - 1])];
    const EncoderPreset& after = kEncoderPresets[static_cast<size_t>(order[i])];
    EXPECT_LT(rank(before), rank(after)) << before.displayText << " before " << after.displayText;
  }
  // The appended high-bitrate AAC rows land after the first 12 AAC rows and before aacPlus.
  EXPECT_EQ(kEncoderPresets[static_cast<size_t>(order[0])].displayText, "AAC Mono 16-kbps 24-kHz");
  EXPECT_EQ(kEncoderPresets[static_cast<size_t>(order[21])].displayText, "AAC Stereo 320-kbps 48-kHz");
  EXPECT_EQ(kEncoderPresets[static_cast<size_t>(order[22])].displayText, "aacPlus Mono 8-kbps 24-kHz");
  EXPECT_EQ(kEncoderPresets[static_cast<size_t>(order.back())].displayText, "aacPlus Stereo v2 32-kbps 44.1-kHz");
}

}  // namespace
}  // namespace qv
