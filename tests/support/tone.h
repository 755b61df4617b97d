// Known tones for the tests, made and measured the same way everywhere: interleaved 16-bit
// PCM with chosen sines per channel, and the Goertzel filter that finds one frequency in a
// channel of decoded PCM.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <vector>

namespace qv::test {

// What one channel carries: sines of these frequencies, summed.
using ChannelTones = std::vector<double>;

// `seconds` of interleaved 16-bit PCM at `rate`, one channel per entry of `channels`. Every
// sine has the peak `amplitude` (full scale = 1); samples round to the nearest step.
inline std::vector<int16_t> TonePcm(int rate, double seconds, double amplitude,
                                    const std::vector<ChannelTones>& channels) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> pcm;
  pcm.reserve(frames * channels.size());
  for (size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / rate;
    for (const ChannelTones& tones : channels) {
      double v = 0;
      for (const double hz : tones) v += amplitude * std::sin(2 * std::numbers::pi * hz * t);
      pcm.push_back(static_cast<int16_t>(std::clamp(std::lround(v * 32767), -32768L, 32767L)));
    }
  }
  return pcm;
}

// The same sine of `hz` in every one of `channels` channels.
inline std::vector<int16_t> TonePcm(int rate, int channels, double seconds, double amplitude, double hz) {
  return TonePcm(rate, seconds, amplitude, std::vector<ChannelTones>(static_cast<size_t>(channels), {hz}));
}

// The samples as the bytes a capture device hands over (native order).
inline std::vector<uint8_t> PcmBytes(std::span<const int16_t> samples) {
  std::vector<uint8_t> bytes(samples.size_bytes());
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// One frequency in one stretch of one channel.
struct ToneInBlock {
  double amplitude = 0;  // of the component at the frequency, full scale = 1
  double share = 0;      // of the stretch's power that the component carries (1 = a pure tone)
};

// Frames [first, first + count) of `channel` in interleaved PCM of `channels` channels, by the
// Goertzel recurrence. The component is exact when the frequency sits on a bin of the
// stretch (count x hz / rate whole).
inline ToneInBlock MeasureToneInBlock(std::span<const int16_t> pcm, int channels, int channel, size_t first,
                                      size_t count, double hz, int rate) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = 0; i < count; ++i) {
    const double x = pcm[(first + i) * static_cast<size_t>(channels) + static_cast<size_t>(channel)] / 32768.0;
    energy += x * x;
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;  // |X(k)|^2
  ToneInBlock block;
  block.amplitude = 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
  const double meanSquare = energy / static_cast<double>(count);
  block.share = meanSquare > 1e-9 ? (block.amplitude * block.amplitude / 2.0) / meanSquare : 0.0;
  return block;
}

// A tone followed through decoded PCM in 100-ms blocks (every test frequency sits on a bin of
// a 100-ms block at every preset rate).
struct ToneReading {
  size_t blocks = 0;
  double toneShare = 0;  // median share of the block's power at the tone frequency (1 = pure)
  double amplitude = 0;  // median amplitude of the tone, full scale = 1
};

inline ToneReading MeasureTone(std::span<const int16_t> pcm, int channels, int channel, int rate, double hz) {
  const size_t n = static_cast<size_t>(rate / 10);
  const size_t frames = pcm.size() / static_cast<size_t>(channels);
  std::vector<double> shares;
  std::vector<double> amplitudes;
  for (size_t start = 0; start + n <= frames; start += n) {
    const ToneInBlock block = MeasureToneInBlock(pcm, channels, channel, start, n, hz, rate);
    shares.push_back(block.share);
    amplitudes.push_back(block.amplitude);
  }
  ToneReading reading;
  reading.blocks = shares.size();
  if (shares.empty()) return reading;
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  reading.toneShare = median(shares);
  reading.amplitude = median(amplitudes);
  return reading;
}

}  // namespace qv::test
