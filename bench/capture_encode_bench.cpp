// What one stream costs: capture from a paced sound server, encode, hand every unit to a
// sink that only counts, for a minute of audio; next to it, the bare encoder on the same
// audio. Prints CPU seconds per second of audio for both.
//
//   capture_encode_bench [PRESET] [SECONDS]     (defaults: every 4th preset, 60 s)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "encoder/aac_encoder.h"
#include "session/encoder_session.h"
#include "sound_server.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class CountingSink : public StreamSink {
 public:
  void Close() override {}
  int Send(std::span<const uint8_t> unit) override {
    bytes += unit.size();
    return static_cast<int>(unit.size());
  }
  void SendReport() override {}
  void SetTitle(const std::string&) override {}
  void Stop() override {}
  std::atomic<uint64_t> bytes{0};
};

class NullObserver : public SessionObserver {
 public:
  void Notify(Notification) override {}
};

class BenchSession : public EncoderSession {
 public:
  using EncoderSession::EncoderSession;
  ~BenchSession() override {
    stopEvent().Set();
    Stop();
  }
  CountingSink* sink = nullptr;
  size_t blockBytes() const { return size_t{SampleFramesPerUnit()} * params().pcmFormat.frameBytes(); }

 protected:
  ConnectResult ConnectSink() override {
    auto s = std::make_unique<CountingSink>();
    sink = s.get();
    AdoptSink(std::move(s));
    return ConnectOutcome::Connected;
  }
  void NotifyConnectionLost() override {}
};

std::vector<int16_t> TwoTones(int rate, int channels, double seconds) {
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

bool BenchPreset(int preset, double seconds) {
  const EncoderPreset& p = kEncoderPresets[static_cast<size_t>(preset)];
  test::SoundServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "sound server: %s\n", server.Error().c_str());
    return false;
  }
  const std::vector<int16_t> pcm = TwoTones(p.sampleRate, p.channels, seconds + 10);
  auto raw = server.WriteRawPcm("in.raw", pcm);
  if (!server.WriteAsoundrc("qvbench", raw, "Benchmark input")) return false;

  DialogValues v;
  v.destinationIndex = 3;
  v.presetIndex = preset;
  v.deviceKey = "alsa:qvbench";
  v.metersOn = true;
  StreamParams params = *BuildHttpStreamParams(v);

  NullObserver observer;
  BenchSession session(observer);
  session.StartSession(params);
  const auto waitStart = Clock::now();
  while (session.blocksHandled() == 0 && Clock::now() - waitStart < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (session.blocksHandled() == 0) {
    std::fprintf(stderr, "no audio arrived\n");
    return false;
  }
  const uint64_t blocks0 = session.blocksHandled();
  const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const uint64_t blocks = session.blocksHandled() - blocks0;
  const size_t blockBytes = session.blockBytes();
  const uint64_t sentBytes = session.sink ? session.sink->bytes.load() : 0;
  session.StopSession();
  const double audio = static_cast<double>(blocks * blockBytes) / (2.0 * p.channels * p.sampleRate);

  // The bare encoder on the same audio, one block at a time, on this thread.
  AacEncoder encoder;
  encoder.Create(p.sampleRate, p.channels, 16);
  encoder.Configure(params.encoderConfig);
  encoder.SetOutputFormat(kOutputAdts);
  encoder.SetTuningMode(AacEncoder::kTuningBestQuality);
  size_t bare = 0;
  encoder.GetInputBlockSize(bare);
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = static_cast<size_t>(audio * 2.0 * p.channels * p.sampleRate) / bare * bare;
  const double bare0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (size_t at = 0; at + bare <= total; at += bare) encoder.Encode({bytes + at, bare});
  const double bareCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - bare0;

  std::printf("%2d  %-36.*s %6.1f s audio in %6.1f s wall  pipeline %7.2f ms CPU/s  encoder alone %7.2f ms CPU/s  sent %6.1f kbit/s\n",
              preset, static_cast<int>(p.displayText.size()), p.displayText.data(), audio, wall,
              1000.0 * cpu / audio, 1000.0 * bareCpu / audio, sentBytes * 8.0 / audio / 1000.0);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
  std::vector<int> presets;
  if (argc > 1 && std::atoi(argv[1]) >= 0) {
    presets.push_back(std::atoi(argv[1]));
  } else {
    presets = {4, 11, 12, 22, 25};
  }
  for (int preset : presets) {
    if (preset >= kPresetCount || !BenchPreset(preset, seconds)) return 1;
  }
  return 0;
}
