// What the benchmark programs share: CPU and memory readings of this process, the test audio,
// the stream's record for a preset, and the bare encoder doing a preset's work at the pace a
// live encoder does it (the baseline every pipeline figure is set against).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "encoder/aac_encoder.h"
#include "encoder/encoder_preset.h"
#include "session/session_event.h"
#include "session/stream_request.h"

namespace qv::bench {

using Clock = std::chrono::steady_clock;

inline double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
inline long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// This process's memory as /proc/self/smaps_rollup counts it, in kB. The private part is what
// the process alone costs the machine; RSS also counts the shared libraries' pages.
struct MemoryKb {
  long rss = -1;
  long privateClean = -1;
  long privateDirty = -1;
  long privateTotal() const { return privateClean + privateDirty; }
};

inline MemoryKb ReadMemory() {
  std::ifstream in("/proc/self/smaps_rollup");
  MemoryKb m;
  std::string line;
  auto field = [&line](const char* key, long& into) {
    const std::string k = std::string(key) + ":";
    if (line.rfind(k, 0) == 0) into = std::atol(line.c_str() + k.size());
  };
  while (std::getline(in, line)) {
    field("Rss", m.rss);
    field("Private_Clean", m.privateClean);
    field("Private_Dirty", m.privateDirty);
  }
  return m;
}

class NullObserver : public SessionObserver {
 public:
  void Notify(Notification) override {}
};

// Two tones on the left channel and one on the right: enough for the encoder to have real
// work on both channels, at any rate.
inline std::vector<int16_t> TwoTones(int rate, int channels, double seconds) {
  std::vector<int16_t> pcm;
  const auto frames = static_cast<size_t>(rate * seconds);
  pcm.reserve(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    pcm.push_back(static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 3500 * t)));
    if (channels == 2) pcm.push_back(static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1000 * t)));
  }
  return pcm;
}

inline double Percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return NAN;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[at];
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// An Icecast2 stream of the preset from the given input: the settings the session encodes with.
inline StreamParams BenchParams(int preset, const std::string& deviceKey) {
  StreamRequest v;
  v.destination = Destination::Icecast2;
  v.presetIndex = preset;
  v.deviceKey = deviceKey;
  v.metersOn = true;
  return *BuildHttpStreamParams(v);
}

inline AacEncoder* MakeEncoder(AacEncoder& encoder, const EncoderPreset& p, const StreamParams& params,
                               uint64_t& sentBytes) {
  encoder.Create(p.sampleRate, p.channels, 16);
  encoder.Configure(params.encoderConfig);
  encoder.SetOutputFormat(kOutputAdts);
  encoder.SetTuningMode(AacEncoder::kTuningBestQuality);
  encoder.SetUnitHandler([&sentBytes](std::span<const uint8_t> unit) {
    sentBytes += unit.size();
    return true;
  });
  return &encoder;
}

// The bare encoder on `pcm` (the preset's own rate and channels) with the preset's settings,
// one frame per frame time on the calling thread, for `seconds` of audio. CPU seconds of
// `clock`: the calling thread's when it runs beside something else, the process's when alone.
// `alsoPerFrame`, when given, takes each frame's PCM right after its encode, on the same
// thread: work that will run where the encode does.
inline double PacedBare(int preset, const std::vector<int16_t>& pcm, double seconds, clockid_t clock,
                        const std::function<void(std::span<const uint8_t>)>& alsoPerFrame = nullptr) {
  const EncoderPreset& p = kEncoderPresets[static_cast<size_t>(preset)];
  const StreamParams params = BenchParams(preset, "alsa:none");
  uint64_t sent = 0;
  AacEncoder encoder;
  MakeEncoder(encoder, p, params, sent);
  size_t frameBytes = 0;
  encoder.GetInputBlockSize(frameBytes);
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = std::min(pcm.size() * 2, static_cast<size_t>(seconds * 2.0 * p.channels * p.sampleRate)) /
                       frameBytes * frameBytes;
  const auto frameTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(frameBytes) / (2.0 * p.channels * p.sampleRate)));
  const auto start = Clock::now();
  const double cpu0 = CpuSeconds(clock);
  size_t frame = 0;
  for (size_t at = 0; at + frameBytes <= total; at += frameBytes, ++frame) {
    std::this_thread::sleep_until(start + frameTime * static_cast<long>(frame));
    encoder.Encode({bytes + at, frameBytes});
    if (alsoPerFrame) alsoPerFrame({bytes + at, frameBytes});
  }
  return CpuSeconds(clock) - cpu0;
}

// The same frames in a tight loop (warm caches), as the figure earlier runs compared with.
inline double UnpacedBare(int preset, const std::vector<int16_t>& pcm, double seconds) {
  const EncoderPreset& p = kEncoderPresets[static_cast<size_t>(preset)];
  const StreamParams params = BenchParams(preset, "alsa:none");
  uint64_t sent = 0;
  AacEncoder encoder;
  MakeEncoder(encoder, p, params, sent);
  size_t frameBytes = 0;
  encoder.GetInputBlockSize(frameBytes);
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = std::min(pcm.size() * 2, static_cast<size_t>(seconds * 2.0 * p.channels * p.sampleRate)) /
                       frameBytes * frameBytes;
  const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (size_t at = 0; at + frameBytes <= total; at += frameBytes) encoder.Encode({bytes + at, frameBytes});
  return CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
}

}  // namespace qv::bench
