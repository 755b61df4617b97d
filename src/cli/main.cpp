// Headless front end. For now it says what it will do; streaming arrives with the session.
#include <cstdio>

#include "session/stream_params.h"

int main() {
  std::printf("quorvalet-encoder-cli: live AAC / HE-AAC streaming encoder (headless front end)\n");
  std::printf("Streaming is not wired up yet. Presets it will offer:\n");
  for (size_t i = 0; i < qv::kEncoderPresets.size(); ++i) {
    std::printf("%zu\t%.*s\n", i, static_cast<int>(qv::kEncoderPresets[i].displayText.size()),
                qv::kEncoderPresets[i].displayText.data());
  }
  return 0;
}
