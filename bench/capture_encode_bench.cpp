// What one stream costs, against the bare encoder doing the same work at the same pace.
//
// Pipeline: a private sound server, the session capturing through the ALSA back end (a file
// PCM over the server, paced by it) or the sound-server back end (the null sink's monitor
// while the same audio plays into the sink), encoding with the stream's settings and handing
// every unit to a sink that only counts and takes the time. Baseline, measured next in the
// same run: the bare encoder on the same audio with the same settings, paced at one frame
// per frame time (it sleeps until each frame is due, so it pays cold caches as a live
// encoder does). By default the paced encode runs on a thread of its own during the
// pipeline's measuring window (--baseline concurrent: both see the same machine load, which
// on a shared machine drifts more between two windows than the figures differ); the pipeline's
// CPU is then the process's minus that thread's. --baseline after runs it alone after the
// pipeline instead. Printed per run: process CPU per second of audio for both and their ratio,
// the unpaced bare encode for reference, voluntary context switches per block, the process's
// RSS while streaming, and the time from a block being filled to its unit's Send returning.
//
//   capture_encode_bench [--backend alsa|pulse|both] [--presets 11,22,25] [--seconds 60]
//                        [--runs 1] [--baseline concurrent|after]
//                        [--loudness on|off|truepeak|all]
//       --loudness: the programme watch as the stream runs it (on: loudness with sample peaks,
//       the default; truepeak: with true peaks; off: the peaks alone); all: each in turn.
//   capture_encode_bench --cli PATH [--preset 22] [--seconds 1800] [--sample 30]
//                        [--backend alsa|pulse]
//       runs the headless front end streaming to a private Icecast2 server and prints its
//       VmRSS every --sample seconds, then its first-minute and last values.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "capture/sound_input.h"
#include "encoder/aac_encoder.h"
#include "icecast_server.h"
#include "process.h"
#include "session/encoder_session.h"
#include "session/stream_request.h"
#include "sound_server.h"

namespace {

using namespace qv;
using namespace qv::bench;

// The session's first blocks come while the sound server and the device settle; they are
// left out of every figure.
constexpr double kWarmUpSeconds = 3.0;
constexpr int kFirstBlockWaitMs = 10000;
// Audio written beyond what a run needs, so the source never runs dry before the end.
constexpr double kSpareAudioSeconds = 15.0;
// Room for one latency sample per block of a long run (HE-AAC at 24 kHz: 12 blocks/s).
constexpr size_t kMaxLatencySamples = 1 << 20;

// Counts the bytes and, while recording, takes the time from the block's completion to the
// return of each Send. Send runs on the session thread inside the encode of that block, so
// the block stamp the thread last took is the one this unit came from.
class TimingSink : public StreamSink {
 public:
  TimingSink() { latencyUs_.reserve(kMaxLatencySamples); }
  void Close() override {}
  int Send(std::span<const uint8_t> unit) override {
    bytes += unit.size();
    if (recording.load(std::memory_order_relaxed)) {
      const auto filled = SoundInput::LastBlockFilledAt();
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      if (filled && latencyUs_.size() < kMaxLatencySamples) {
        latencyUs_.push_back(std::chrono::duration<double, std::micro>(now - *filled).count());
      }
    }
    return static_cast<int>(unit.size());
  }
  void SendReport() override {}
  void SetTitle(const std::string&) override {}
  void Stop() override {}

  std::vector<double> Latencies() {
    std::lock_guard lock(mutex_);
    return latencyUs_;
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> recording{false};

 private:
  std::mutex mutex_;
  std::vector<double> latencyUs_;
};

// The output's connection: a timing sink, made on the output's thread.
class BenchKind : public OutputKind {
 public:
  explicit BenchKind(std::atomic<TimingSink*>& sink) : sink_(sink) {}
  ConnectResult Connect(Output& output) override {
    auto s = std::make_unique<TimingSink>();
    sink_ = s.get();
    output.AdoptSink(std::move(s));
    return ConnectOutcome::Connected;
  }
  void NotifyConnectionLost(Output&, std::string) override {}

 private:
  std::atomic<TimingSink*>& sink_;
};

class BenchSession {
 public:
  explicit BenchSession(SessionObserver& observer)
      : session_(observer, {}, SessionSeams{[this](const StreamParams&) { return std::make_unique<BenchKind>(sink); }, {}, {}}) {}
  bool StartSession(const StreamParams& params) {
    params_ = params;
    return session_.StartSession(params);
  }
  void StopSession() { session_.StopSession(); }
  uint64_t blocksHandled() const { return session_.blocksHandled(); }
  uint64_t blocksRequeued() const { return session_.blocksRequeued(); }
  size_t blockBytes() const { return size_t{FramesPerUnit(params_)} * params_.pcmFormat.frameBytes(); }
  std::atomic<TimingSink*> sink{nullptr};

 private:
  // PCM frames of one unit: 1024 for AAC-LC, twice that for HE-AAC with its half-rate core.
  static uint32_t FramesPerUnit(const StreamParams& p) { return p.encoderConfig.codec == 2 ? 1024 : 2048; }
  StreamParams params_;
  EncoderSession session_;
};

enum class Backend { Alsa, Pulse };
const char* BackendName(Backend b) { return b == Backend::Alsa ? "alsa" : "pulse"; }

// Makes the server carry `pcm` (preset rate and channels) to the chosen back end and returns
// the device key to capture from, or "" on failure.
std::string PrepareInput(test::SoundServer& server, Backend backend, const EncoderPreset& p,
                         const std::vector<int16_t>& pcm) {
  auto raw = server.WriteRawPcm("in.raw", pcm);
  if (backend == Backend::Alsa) {
    if (!server.WriteAsoundrc("qvbench", raw, "Benchmark input")) return {};
    return "alsa:qvbench";
  }
  if (!server.PlayIntoSink(raw, p.sampleRate, p.channels)) return {};
  return std::string("pulse:") + test::SoundServer::kMonitorSource;
}

struct RunFigures {
  double audioSeconds = 0;
  double pipelineCpu = 0;  // s of process CPU over the window
  double pacedCpu = 0;
  double unpacedCpu = 0;
  double switchesPerBlock = 0;
  long rssKb = -1;
  long hwmKb = -1;
  double sentKbps = 0;
  uint64_t overrunBlocks = 0;
  std::vector<double> latencyUs;
};

enum class Loudness { Off, On, TruePeak };

const char* LoudnessName(Loudness l) {
  switch (l) {
    case Loudness::Off: return "peaks";
    case Loudness::On: return "loudness";
    case Loudness::TruePeak: return "truepeak";
  }
  return "?";
}

bool RunPipeline(Backend backend, int preset, Loudness loudness, double seconds, const std::vector<int16_t>& pcm,
                 test::SoundServer& server, bool concurrentBaseline, RunFigures& f) {
  const EncoderPreset& p = kEncoderPresets[static_cast<size_t>(preset)];
  const std::string device = PrepareInput(server, backend, p, pcm);
  if (device.empty()) {
    std::fprintf(stderr, "input: %s\n", server.Error().c_str());
    return false;
  }
  NullObserver observer;
  BenchSession session(observer);
  StreamParams params = BenchParams(preset, device);
  params.alarms.loudness = loudness != Loudness::Off;
  params.alarms.truePeak = loudness == Loudness::TruePeak;
  session.StartSession(params);
  const auto waitStart = Clock::now();
  while (session.blocksHandled() == 0 && Clock::now() - waitStart < std::chrono::milliseconds(kFirstBlockWaitMs)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (session.blocksHandled() == 0) {
    std::fprintf(stderr, "no audio arrived from %s\n", device.c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  TimingSink* sink = session.sink.load();
  const uint64_t blocks0 = session.blocksHandled();
  const uint64_t bytes0 = sink->bytes.load();
  const uint64_t requeued0 = session.blocksRequeued();
  const long switches0 = VoluntarySwitches();
  long switchesBaseline = 0;
  sink->recording = true;
  const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  if (concurrentBaseline) {
    // Side by side: the paced encode's thread CPU is taken out of the process's figure.
    long bareSwitches = 0;
    std::thread bare([&] {
      rusage before{}, after{};
      getrusage(RUSAGE_THREAD, &before);
      f.pacedCpu = PacedBare(preset, pcm, seconds, CLOCK_THREAD_CPUTIME_ID);
      getrusage(RUSAGE_THREAD, &after);
      bareSwitches = after.ru_nvcsw - before.ru_nvcsw;
    });
    bare.join();
    switchesBaseline = bareSwitches;
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  f.pipelineCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - f.pacedCpu;
  sink->recording = false;
  const long switches = VoluntarySwitches() - switches0 - switchesBaseline;
  f.rssKb = StatusKb(0, "VmRSS");
  f.hwmKb = StatusKb(0, "VmHWM");
  const uint64_t blocks = session.blocksHandled() - blocks0;
  f.overrunBlocks = blocks - (session.blocksRequeued() - requeued0);
  f.audioSeconds = static_cast<double>(blocks * session.blockBytes()) / (2.0 * p.channels * p.sampleRate);
  f.sentKbps = static_cast<double>(sink->bytes.load() - bytes0) * 8.0 / f.audioSeconds / 1000.0;
  f.switchesPerBlock = blocks > 0 ? static_cast<double>(switches) / static_cast<double>(blocks) : 0;
  f.latencyUs = sink->Latencies();
  session.StopSession();
  server.StopPlayers();
  return blocks > 0;
}

bool BenchOne(Backend backend, int preset, Loudness loudness, double seconds, int run, bool concurrentBaseline) {
  const EncoderPreset& p = kEncoderPresets[static_cast<size_t>(preset)];
  test::SoundServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "sound server: %s\n", server.Error().c_str());
    return false;
  }
  const std::vector<int16_t> pcm = TwoTones(p.sampleRate, p.channels, seconds + kWarmUpSeconds + kSpareAudioSeconds);
  RunFigures f;
  if (!RunPipeline(backend, preset, loudness, seconds, pcm, server, concurrentBaseline, f)) return false;
  // The paced encode covers `seconds` of audio side by side, or the pipeline's audio after it.
  const double pacedAudio = concurrentBaseline ? seconds : f.audioSeconds;
  if (!concurrentBaseline) f.pacedCpu = PacedBare(preset, pcm, pacedAudio, CLOCK_PROCESS_CPUTIME_ID);
  f.unpacedCpu = UnpacedBare(preset, pcm, pacedAudio);
  const double pipeMs = 1000.0 * f.pipelineCpu / f.audioSeconds;
  const double pacedMs = 1000.0 * f.pacedCpu / pacedAudio;
  std::sort(f.latencyUs.begin(), f.latencyUs.end());
  std::printf("%-5s %-8s %2d run %d  %-34.*s audio %5.1f s  pipeline %6.2f  paced bare %6.2f  ratio %5.3f  "
              "(unpaced bare %6.2f ms CPU/s)  cs/block %4.2f  RSS %5.1f MB (peak %5.1f)  "
              "fill->sent ms p50 %5.2f p95 %5.2f p99 %5.2f max %6.2f (n=%zu)  %5.1f kbit/s  lost blocks %llu\n",
              BackendName(backend), LoudnessName(loudness), preset, run, static_cast<int>(p.displayText.size()), p.displayText.data(),
              f.audioSeconds, pipeMs, pacedMs, pipeMs / pacedMs, 1000.0 * f.unpacedCpu / pacedAudio,
              f.switchesPerBlock, f.rssKb / 1024.0, f.hwmKb / 1024.0, Percentile(f.latencyUs, 50) / 1000.0,
              Percentile(f.latencyUs, 95) / 1000.0, Percentile(f.latencyUs, 99) / 1000.0,
              f.latencyUs.empty() ? NAN : f.latencyUs.back() / 1000.0, f.latencyUs.size(), f.sentKbps,
              static_cast<unsigned long long>(f.overrunBlocks));
  std::fflush(stdout);
  return true;
}

// The headless front end streaming to a private Icecast2 server: its VmRSS over time.
int CliRss(const std::string& cli, Backend backend, int preset, double seconds, double sampleSeconds) {
  const EncoderPreset& p = kEncoderPresets[static_cast<size_t>(preset)];
  test::SoundServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "sound server: %s\n", server.Error().c_str());
    return 1;
  }
  test::IcecastServer icecast;
  if (!icecast.Start()) {
    std::fprintf(stderr, "icecast: %s\n", icecast.ErrorLog().c_str());
    return 1;
  }
  // The pulse path plays a lower rate into the sink to keep the file small for long runs.
  const int rate = backend == Backend::Alsa ? p.sampleRate : 8000;
  const int channels = backend == Backend::Alsa ? p.channels : 1;
  const std::vector<int16_t> pcm = TwoTones(rate, channels, seconds + kSpareAudioSeconds + 10);
  auto raw = server.WriteRawPcm("in.raw", pcm);
  std::string device;
  if (backend == Backend::Alsa) {
    if (!server.WriteAsoundrc("qvbench", raw, "Benchmark input")) return 1;
    device = "alsa:qvbench";
  } else {
    if (!server.PlayIntoSink(raw, rate, channels)) return 1;
    device = std::string("pulse:") + test::SoundServer::kMonitorSource;
  }
  const std::filesystem::path log = server.Dir() / "cli.log";
  test::ChildProcess child;
  const long duration = std::lround(seconds) + 5;
  if (!child.Start({cli, "--destination", "icecast", "--url", "127.0.0.1", "--port", std::to_string(icecast.port()),
                    "--filename", "live.aac", "--preset", std::to_string(preset), "--device", device,
                    "--settings", (server.Dir() / "none.conf").string(), "--no-metadata", "--duration",
                    std::to_string(duration)},
                   {{"QUORVALET_PASSWORD", icecast.sourcePassword()}}, {}, log, log)) {
    std::fprintf(stderr, "cannot start %s\n", cli.c_str());
    return 1;
  }
  std::printf("cli %s pid %d, %s, preset %d, sampling VmRSS every %.0f s for %.0f s\n", cli.c_str(),
              static_cast<int>(child.pid()), device.c_str(), preset, sampleSeconds, seconds);
  std::fflush(stdout);
  const auto start = Clock::now();
  long firstMinute = -1;
  long last = -1;
  long minAfterMinute = -1;
  long maxAfterMinute = -1;
  for (int i = 0;; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i * sampleSeconds));
    if (due - start > std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(due);
    if (child.WaitExit(0)) {
      std::printf("cli ended early:\n%s\n", test::ReadTextFile(log).c_str());
      return 1;
    }
    const long rss = StatusKb(child.pid(), "VmRSS");
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    const auto stats = icecast.FetchStatusJson(1000);
    const auto listenerBytes = stats ? test::IcecastServer::SourceField(*stats, "/live.aac", "total_bytes_read") : std::nullopt;
    std::printf("t %7.1f s  VmRSS %6ld kB  VmHWM %6ld kB  threads %d  server got %s bytes\n", t, rss,
                StatusKb(child.pid(), "VmHWM"), test::CountProcEntries(child.pid(), "task"),
                listenerBytes ? listenerBytes->c_str() : "?");
    std::fflush(stdout);
    if (t >= 55 && firstMinute < 0) firstMinute = rss;
    if (firstMinute >= 0) {
      minAfterMinute = minAfterMinute < 0 ? rss : std::min(minAfterMinute, rss);
      maxAfterMinute = std::max(maxAfterMinute, rss);
    }
    last = rss;
  }
  std::printf("cli VmRSS: first minute %ld kB, last %ld kB, after the first minute min %ld max %ld kB "
              "(growth %ld kB)\n", firstMinute, last, minAfterMinute, maxAfterMinute, last - firstMinute);
  // Where the memory is: the largest mappings by RSS.
  std::ifstream smaps("/proc/" + std::to_string(child.pid()) + "/smaps");
  std::string line, mapping;
  std::map<std::string, long> byName;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      const auto slash = line.find('/');
      const auto bracket = line.find('[');
      mapping = slash != std::string::npos ? line.substr(slash) : bracket != std::string::npos ? line.substr(bracket) : "[anon]";
    } else if (line.rfind("Rss:", 0) == 0) {
      byName[mapping] += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> top;
  for (const auto& [name, kb] : byName) top.emplace_back(kb, name);
  std::sort(top.rbegin(), top.rend());
  for (size_t i = 0; i < top.size() && i < 25; ++i) std::printf("  %6ld kB  %s\n", top[i].first, top[i].second.c_str());
  child.Terminate();
  return 0;
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto get = [&](const char* key, const char* fallback) { return args.count(key) ? args[key] : std::string(fallback); };
  const std::string backendText = get("--backend", "both");
  if (args.count("--cli")) {
    return CliRss(args["--cli"], backendText == "pulse" ? Backend::Pulse : Backend::Alsa,
                  std::atoi(get("--preset", "22").c_str()), std::atof(get("--seconds", "1800").c_str()),
                  std::atof(get("--sample", "30").c_str()));
  }
  const double seconds = std::atof(get("--seconds", "60").c_str());
  const int runs = std::atoi(get("--runs", "1").c_str());
  const std::vector<int> presets = ParseList(get("--presets", "11,22,25"));
  const bool concurrentBaseline = get("--baseline", "concurrent") != "after";
  std::printf("baseline: paced bare encode %s\n", concurrentBaseline ? "side by side (concurrent thread)" : "after the pipeline");
  const std::string loudnessText = get("--loudness", "on");
  std::vector<Loudness> modes;
  if (loudnessText == "off" || loudnessText == "all") modes.push_back(Loudness::Off);
  if (loudnessText == "on" || loudnessText == "all") modes.push_back(Loudness::On);
  if (loudnessText == "truepeak" || loudnessText == "all") modes.push_back(Loudness::TruePeak);
  std::vector<Backend> backends;
  if (backendText != "pulse") backends.push_back(Backend::Alsa);
  if (backendText != "alsa") backends.push_back(Backend::Pulse);
  for (int run = 1; run <= runs; ++run) {
    for (int preset : presets) {
      for (Backend backend : backends) {
        for (Loudness mode : modes) {
          if (preset < 0 || preset >= kPresetCount || !BenchOne(backend, preset, mode, seconds, run, concurrentBaseline)) {
            return 1;
          }
        }
      }
    }
  }
  return 0;
}
