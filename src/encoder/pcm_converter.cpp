#include "encoder/pcm_converter.h"

#include <soxr.h>

#include <cstring>

namespace qv {

namespace {

bool Convertible(const PcmFormat& format) {
  return format.sampleRate > 0 && (format.channels == 1 || format.channels == 2) && format.bitsPerSample == 16;
}

// Sample `i` of interleaved 16-bit PCM in bytes that need not be aligned for int16_t.
int16_t SampleAt(const uint8_t* bytes, size_t i) {
  int16_t sample;
  std::memcpy(&sample, bytes + i * sizeof(int16_t), sizeof(sample));
  return sample;
}

}  // namespace

void PcmConverter::SoxrDeleter::operator()(soxr* resampler) const { soxr_delete(resampler); }

std::unique_ptr<PcmConverter> PcmConverter::Create(const PcmFormat& from, const PcmFormat& to) {
  if (!Convertible(from) || !Convertible(to)) return nullptr;
  std::unique_ptr<PcmConverter> converter(new PcmConverter(from, to));
  if (from.sampleRate != to.sampleRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(kQualityRecipe, 0);
    // One thread: the encoders already take a core each when several run.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    converter->resampler_.reset(
        soxr_create(from.sampleRate, to.sampleRate, to.channels, &error, &io, &quality, &runtime));
    if (error != nullptr || !converter->resampler_) return nullptr;
  }
  return converter;
}

PcmConverter::~PcmConverter() = default;

bool PcmConverter::Convert(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  const size_t frames = in.size() / from_.frameBytes();
  if (frames == 0) return true;

  // The channels first: the resampler then works on as few as the output has.
  const size_t outChannels = to_.channels;
  folded_.resize(frames * outChannels);
  if (from_.channels == to_.channels) {
    std::memcpy(folded_.data(), in.data(), frames * from_.frameBytes());
  } else if (from_.channels == 2) {
    for (size_t f = 0; f < frames; ++f) {
      folded_[f] = static_cast<int16_t>((SampleAt(in.data(), 2 * f) + SampleAt(in.data(), 2 * f + 1)) / 2);
    }
  } else {
    for (size_t f = 0; f < frames; ++f) folded_[2 * f] = folded_[2 * f + 1] = SampleAt(in.data(), f);
  }

  const size_t frameBytes = to_.frameBytes();
  if (!resampler_) {
    const size_t at = out.size();
    out.resize(at + frames * frameBytes);
    std::memcpy(out.data() + at, folded_.data(), frames * frameBytes);
    return true;
  }
  size_t consumed = 0;
  for (;;) {
    // Room for what the rest of the input makes, and for what the resampler held back before.
    const size_t room = (frames - consumed) * to_.sampleRate / from_.sampleRate + 256;
    const size_t at = out.size();
    out.resize(at + room * frameBytes);
    size_t used = 0;
    size_t made = 0;
    const soxr_error_t error = soxr_process(resampler_.get(), folded_.data() + consumed * outChannels,
                                            frames - consumed, &used, out.data() + at, room, &made);
    out.resize(at + made * frameBytes);
    if (error != nullptr) return false;
    if (used == 0 && made == 0 && consumed < frames) return false;  // stuck: it would never end
    consumed += used;
    // Done once the input is taken and the resampler had more room than it used.
    if (consumed == frames && made < room) return true;
  }
}

double PcmConverter::HeldBackFrames() const { return resampler_ ? soxr_delay(resampler_.get()) : 0.0; }

void PcmConverter::Reset() {
  if (resampler_) soxr_clear(resampler_.get());
}

}  // namespace qv
