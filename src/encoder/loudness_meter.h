// The programme's loudness as EBU R128 measures it, over libebur128: momentary, short-term and
// integrated loudness in LUFS, the loudness range in LU and each channel's peak, measured on
// the PCM the capture delivers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/pcm_format.h"

namespace qv {

// The capture gives mono or stereo; a reading has room for that many peaks.
inline constexpr size_t kLoudnessMaxChannels = 2;

// One look at the meter. A figure that does not exist yet is nullopt: too little audio for its
// window, or nothing but silence (whose loudness is minus infinity). The windows move in steps
// of 100 ms, so a reading holds the windows that ended with the last whole step.
struct LoudnessReading {
  std::optional<double> momentaryLufs;  // the last 400 ms; from 400 ms of audio on
  std::optional<double> shortTermLufs;  // the last 3 s; from 3 s of audio on
  // Gated, since Create or Reset; once a 400 ms block has passed the gates.
  std::optional<double> integratedLufs;
  // The loudness range since Create or Reset; from 3 s of audio on, once there is an
  // integrated figure.
  std::optional<double> rangeLu;
  // The peaks are true peaks (dBTP, the signal between the samples included) or sample peaks
  // (dBFS), as the meter was made.
  bool truePeak = false;
  // The largest since Create or Reset, one per channel of the format, left first; nullopt past
  // the format's channels and for a channel that has carried only silence.
  std::array<std::optional<double>, kLoudnessMaxChannels> peakDb{};
  // The same peaks over the PCM of the last Add alone: what a clipping watch judges block by
  // block.
  std::array<std::optional<double>, kLoudnessMaxChannels> lastAddPeakDb{};
  // Whole 100 ms steps measured since Create or Reset: the short-term window above ends at
  // steps x 100 ms of audio.
  uint64_t steps = 0;
};

// Not thread-safe: Add, Read and Reset run on one thread (the one that encodes the blocks).
class LoudnessMeter {
 public:
  // A mono stream is heard from both loudspeakers, so its one channel counts twice: a mono tone
  // reads as loud as the same tone in both channels of a stereo stream.
  //
  // nullptr when the format is not 16-bit with 1 or 2 channels, or when libebur128 refuses it
  // (it takes rates from 16 Hz up) or runs out of memory.
  static std::unique_ptr<LoudnessMeter> Create(const PcmFormat& format, bool truePeak);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // Measures whole sample frames of 16-bit little-endian interleaved PCM in `format`; bytes
  // past the last whole frame are ignored. Allocates nothing: gated blocks are counted in
  // fixed histograms, so a stream of days costs no more memory than one of seconds. The
  // histograms' bins are 0.1 LU wide and read at their centres, so integrated loudness and
  // range come out within 0.05 LU of the exact figure.
  void Add(std::span<const uint8_t> pcm);

  LoudnessReading Read() const;

  // Starts every figure again, as at ENCODE: the windows, the gated blocks, the range and the
  // peaks. False (and the meter goes on as before) when libebur128 cannot make a new state.
  bool Reset();

  const PcmFormat& format() const { return format_; }

  // The windows, in whole steps of kStep: the momentary loudness' 400 ms, the short-term's 3 s.
  static constexpr std::chrono::milliseconds kStep{100};
  static constexpr size_t kMomentarySteps = 4;
  static constexpr size_t kShortTermSteps = 30;
  bool truePeak() const { return truePeak_; }

 private:
  struct State;  // owns the library's state; its header stays inside loudness_meter.cpp
  struct StateDeleter {
    void operator()(State* state) const;
  };
  using StatePtr = std::unique_ptr<State, StateDeleter>;

  LoudnessMeter(const PcmFormat& format, bool truePeak, StatePtr state);
  static StatePtr MakeState(const PcmFormat& format, bool truePeak);
  // Hands `frames` frames to the library: where they lie, or through scratch_.
  void Feed(const uint8_t* pcm, size_t frames);
  // After each library call: folds that call's peaks into lastAddPeak_.
  void TakeCallPeaks();
  // At the end of each 100 ms step: that step's mean-square energy, K-weighted.
  void TakeStep();
  // The loudness of the last `steps` steps; nullopt before there are that many, or in silence.
  std::optional<double> WindowLufs(size_t steps) const;

  PcmFormat format_;
  bool truePeak_;
  StatePtr state_;
  uint64_t stepFrames_;  // 100 ms as the library counts it: rate / 10, rounded
  uint64_t frames_ = 0;  // sample frames measured since Create or Reset
  uint64_t steps_ = 0;   // whole 100 ms steps among them
  // The library computes momentary and short-term loudness by summing their whole window at
  // every call, 3 s of samples for the short-term one: read once per capture block that cost
  // four times what measuring the block does. Both windows are whole 100 ms steps, so the
  // meter keeps the last 30 steps' energies (one 100 ms sum each) and averages those.
  std::array<double, kShortTermSteps> stepEnergy_{};  // ring, indexed by step count
  // Integrated loudness and range change only when a step ends (the library adds its gating
  // and short-term blocks then); they are read from its histograms once per step at most.
  mutable bool gatedStale_ = true;
  mutable std::optional<double> integrated_;
  mutable std::optional<double> range_;
  // PCM that cannot be handed to the library as it lies (an odd address, or a big-endian host)
  // is copied through here, a bounded piece at a time; sized once in Create.
  std::vector<int16_t> scratch_;
  // The largest peak per channel (linear) of the library calls the last Add made.
  std::array<double, kLoudnessMaxChannels> lastAddPeak_{};
};

}  // namespace qv
