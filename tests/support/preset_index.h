// Presets named in tests as the operator sees them, not by their place in the table.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "encoder/encoder_preset.h"

namespace qv::test {

// The index of the preset row with this text; a test failure (and 0) when there is none.
inline int PresetIndex(std::string_view text) {
  for (size_t i = 0; i < kEncoderPresets.size(); ++i) {
    if (kEncoderPresets[i].displayText == text) return static_cast<int>(i);
  }
  ADD_FAILURE() << "no preset " << text;
  return 0;
}

}  // namespace qv::test
