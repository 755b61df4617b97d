#include "settings/settings.h"

#include "encoder/encoder_preset.h"

namespace qv {

int32_t CheckedPresetIndex(int32_t stored) {
  return stored >= 0 && stored < kPresetCount ? stored : 0;
}

int32_t CheckedDeviceIndex(int32_t stored, int deviceCount) {
  // With a count of 0 no index passes, so the result 0 then names no device either.
  return stored >= 0 && stored < deviceCount ? stored : 0;
}

int32_t CheckedPollInterval(int32_t stored) {
  // Both bounds are inclusive: 3600 stays, 3601 becomes 15.
  return stored >= kMinPollIntervalSeconds && stored <= kMaxPollIntervalSeconds ? stored
                                                                                : kDefaultPollIntervalSeconds;
}

int32_t CheckedServeMaxPlayers(int32_t stored) {
  return stored >= kMinServeMaxPlayers && stored <= kMaxServeMaxPlayers ? stored : kDefaultServeMaxPlayers;
}

int32_t CheckedServeRtspPort(int32_t stored) {
  return stored >= kMinServeRtspPort && stored <= kMaxServeRtspPort ? stored : kDefaultServeRtspPort;
}

int32_t CheckedControlPort(int32_t stored) {
  return stored >= kMinControlPort && stored <= kMaxControlPort ? stored : kDefaultControlPort;
}

int32_t CheckedSilenceThreshold(int32_t stored) {
  return stored >= kMinSilenceThreshold && stored <= kMaxSilenceThreshold ? stored : kDefaultSilenceThreshold;
}

int32_t CheckedSilenceSeconds(int32_t stored) {
  return stored >= kMinSilenceSeconds && stored <= kMaxSilenceSeconds ? stored : kDefaultSilenceSeconds;
}

int32_t CheckedRecordSplit(int32_t stored) {
  // 0 must pass: it means one file per stream.
  return stored >= 0 && stored <= kMaxRecordSplitMinutes ? stored : kDefaultSplitMinutes;
}

}  // namespace qv
