#include "encoder/loudness_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

namespace qv {

namespace {

// Frames copied per library call when the PCM cannot be passed as it lies: 100 ms at 48 kHz,
// so even the copied path hands the library whole gating steps at the usual rates.
constexpr size_t kScratchFrames = 4800;

// libebur128 rewrites tables that all its states share (the histogram's bin edges, the gate
// factors) on every init, so two meters made at once on two threads would write them together.
// A meter measuring on one thread while another is made still reads them as they are written
// over with the same values; meters on several threads want this lock around Add too.
std::mutex& InitMutex() {
  static std::mutex mutex;
  return mutex;
}

// The loudness of a K-weighted mean-square energy: 10 log10(energy) - 0.691, the offset that
// makes a 1 kHz tone read its own level.
constexpr double kLoudnessOffset = 0.691;

std::optional<double> EnergyLufs(double energy) {
  return energy > 0.0 ? std::optional<double>(10.0 * std::log10(energy) - kLoudnessOffset) : std::nullopt;
}

std::optional<double> Finite(double value) {
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// 20 log10 of a linear peak (1.0 = full scale); nullopt for silence.
std::optional<double> PeakDb(double linear) {
  return linear > 0.0 ? std::optional<double>(20.0 * std::log10(linear)) : std::nullopt;
}

}  // namespace

struct LoudnessMeter::State {
  ebur128_state* handle = nullptr;
  ~State() {
    if (handle != nullptr) ebur128_destroy(&handle);
  }
};

void LoudnessMeter::StateDeleter::operator()(State* state) const { delete state; }

LoudnessMeter::StatePtr LoudnessMeter::MakeState(const PcmFormat& format, bool truePeak) {
  // Histograms rather than lists of blocks: fixed memory and no allocation per gating block,
  // however long the stream runs.
  const int mode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM |
                   (truePeak ? EBUR128_MODE_TRUE_PEAK : EBUR128_MODE_SAMPLE_PEAK);
  StatePtr state(new State);
  {
    std::lock_guard lock(InitMutex());
    state->handle = ebur128_init(format.channels, format.sampleRate, mode);
  }
  if (state->handle == nullptr) return nullptr;
  if (format.channels == 1 && ebur128_set_channel(state->handle, 0, EBUR128_DUAL_MONO) != EBUR128_SUCCESS) {
    return nullptr;
  }
  return state;
}

std::unique_ptr<LoudnessMeter> LoudnessMeter::Create(const PcmFormat& format, bool truePeak) {
  if (format.bitsPerSample != 16 || format.channels < 1 || format.channels > kLoudnessMaxChannels ||
      format.sampleRate == 0) {
    return nullptr;
  }
  StatePtr state = MakeState(format, truePeak);
  if (!state) return nullptr;
  return std::unique_ptr<LoudnessMeter>(new LoudnessMeter(format, truePeak, std::move(state)));
}

LoudnessMeter::LoudnessMeter(const PcmFormat& format, bool truePeak, StatePtr state)
    : format_(format),
      truePeak_(truePeak),
      state_(std::move(state)),
      stepFrames_((format.sampleRate + 5) / 10),
      scratch_(kScratchFrames * format.channels) {}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::TakeCallPeaks() {
  // The library keeps the peak of its latest call only, and an Add may make several.
  for (unsigned c = 0; c < format_.channels; ++c) {
    double peak = 0.0;
    const int result = truePeak_ ? ebur128_prev_true_peak(state_->handle, c, &peak)
                                 : ebur128_prev_sample_peak(state_->handle, c, &peak);
    if (result == EBUR128_SUCCESS) lastAddPeak_[c] = std::max(lastAddPeak_[c], peak);
  }
}

void LoudnessMeter::Feed(const uint8_t* pcm, size_t frames) {
  ebur128_state* st = state_->handle;

  // The capture's blocks are 16-bit aligned on a little-endian host: the library reads them
  // where they are.
  if constexpr (std::endian::native == std::endian::little) {
    if (reinterpret_cast<uintptr_t>(pcm) % alignof(int16_t) == 0) {
      ebur128_add_frames_short(st, reinterpret_cast<const short*>(pcm), frames);
      TakeCallPeaks();
      return;
    }
  }
  const size_t channels = format_.channels;
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(kScratchFrames, frames - done);
    const uint8_t* bytes = pcm + done * format_.frameBytes();
    for (size_t i = 0; i < n * channels; ++i) {
      scratch_[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    ebur128_add_frames_short(st, scratch_.data(), n);
    TakeCallPeaks();
    done += n;
  }
}

void LoudnessMeter::TakeStep() {
  // The library's 100 ms window is rate / 10 frames, rounded down: the whole step at rates in
  // tens of hertz (every capture rate), one frame short of it at the odd others.
  double lufs = -HUGE_VAL;
  ebur128_loudness_window(state_->handle, static_cast<unsigned long>(kStep.count()), &lufs);
  stepEnergy_[steps_ % kShortTermSteps] = std::isfinite(lufs) ? std::pow(10.0, (lufs + kLoudnessOffset) / 10.0) : 0.0;
  ++steps_;
  gatedStale_ = true;
}

void LoudnessMeter::Add(std::span<const uint8_t> pcm) {
  const size_t frameBytes = format_.frameBytes();
  const size_t frames = pcm.size() / frameBytes;
  lastAddPeak_.fill(0.0);
  // In pieces that end where a 100 ms step does, so each step's energy is taken as it ends.
  for (size_t done = 0; done < frames;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(frames - done, stepFrames_ - frames_ % stepFrames_));
    Feed(pcm.data() + done * frameBytes, n);
    done += n;
    frames_ += n;
    if (frames_ % stepFrames_ == 0) TakeStep();
  }
}

std::optional<double> LoudnessMeter::WindowLufs(size_t steps) const {
  if (steps_ < steps) return std::nullopt;
  double sum = 0.0;
  for (uint64_t k = steps_ - steps; k < steps_; ++k) sum += stepEnergy_[k % kShortTermSteps];
  return EnergyLufs(sum / static_cast<double>(steps));
}

LoudnessReading LoudnessMeter::Read() const {
  ebur128_state* st = state_->handle;
  LoudnessReading r;
  r.momentaryLufs = WindowLufs(kMomentarySteps);
  r.shortTermLufs = WindowLufs(kShortTermSteps);
  if (gatedStale_) {
    double value = 0.0;
    integrated_.reset();
    range_.reset();
    if (ebur128_loudness_global(st, &value) == EBUR128_SUCCESS) integrated_ = Finite(value);
    // With no block past the gates the library answers 0 LU, a range that was never measured.
    if (integrated_ && steps_ >= kShortTermSteps && ebur128_loudness_range(st, &value) == EBUR128_SUCCESS) {
      range_ = Finite(value);
    }
    gatedStale_ = false;
  }
  r.integratedLufs = integrated_;
  r.rangeLu = range_;
  r.truePeak = truePeak_;
  for (unsigned c = 0; c < format_.channels; ++c) {
    double peak = 0.0;
    const int result = truePeak_ ? ebur128_true_peak(st, c, &peak) : ebur128_sample_peak(st, c, &peak);
    if (result == EBUR128_SUCCESS) r.peakDb[c] = PeakDb(peak);
    r.lastAddPeakDb[c] = PeakDb(lastAddPeak_[c]);
  }
  r.steps = steps_;
  return r;
}

bool LoudnessMeter::Reset() {
  StatePtr fresh = MakeState(format_, truePeak_);
  if (!fresh) return false;
  state_ = std::move(fresh);
  frames_ = 0;
  steps_ = 0;
  lastAddPeak_.fill(0.0);
  gatedStale_ = true;
  return true;
}

}  // namespace qv
