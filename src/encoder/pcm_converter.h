// The PCM one encoder takes, made from the PCM the one sound input gives: when several outputs
// encode at different rates or channel counts, the input is captured once (at the highest rate
// and channel count any of them needs) and each other format is converted from it here. The
// channels are folded first (stereo to mono is the mean of the two; mono to stereo the same
// sample twice), then libsoxr changes the rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/pcm_format.h"

// libsoxr's opaque resampler; its header stays inside pcm_converter.cpp.
struct soxr;

namespace qv {

class PcmConverter {
 public:
  // libsoxr's "high quality" recipe (20-bit precision, a passband to 91% of Nyquist): below what
  // 16-bit PCM can carry in noise and far above what an AAC encoder keeps. The benchmark
  // prints its cost beside the encoder's.
  static constexpr unsigned long kQualityRecipe = 4;  // SOXR_HQ

  // nullptr when either format is not 16-bit with 1 or 2 channels at a positive rate, or when
  // the resampler cannot be made.
  static std::unique_ptr<PcmConverter> Create(const PcmFormat& from, const PcmFormat& to);
  ~PcmConverter();
  PcmConverter(const PcmConverter&) = delete;
  PcmConverter& operator=(const PcmConverter&) = delete;

  // Appends to `out` what `in` (whole sample frames of `from`) becomes in `to`. The resampler
  // holds back a few milliseconds it needs to see past, so the output trails the input by
  // that much and each call's share varies by a frame. False on a resampler error.
  bool Convert(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // Forgets the signal so far, for a sound input that was opened again: what was held back
  // would otherwise join two unrelated stretches of sound.
  void Reset();
  // Output frames the resampler holds back now (0 at equal rates): what the input so far will
  // still give once more input follows.
  double HeldBackFrames() const;

  const PcmFormat& from() const { return from_; }
  const PcmFormat& to() const { return to_; }

 private:
  struct SoxrDeleter {
    void operator()(soxr* resampler) const;
  };

  PcmConverter(const PcmFormat& from, const PcmFormat& to) : from_(from), to_(to) {}

  PcmFormat from_;
  PcmFormat to_;
  std::unique_ptr<soxr, SoxrDeleter> resampler_;  // null at equal rates: the channels only
  std::vector<int16_t> folded_;  // the input in the output's channels, reused between calls
};

}  // namespace qv
