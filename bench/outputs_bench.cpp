// What several outputs of one stream cost, against the bare encoders doing the same work at the
// same pace, and what each further output adds to the process's private memory.
//
// Pipeline: a private sound server, the session capturing through the ALSA back end (a file PCM
// over the server, paced by it) or the sound-server back end, one encoder per distinct preset,
// the fan-out, and every output on its own thread with a connection that only counts what it
// is handed (no network).
//
// CPU, per run, in windows of --seconds. This machine's load drifts more between two windows
// than the figures differ, so whatever is compared runs in one window: one output of a
// --presets row and --outputs outputs of it (two sessions at once from the same input), and
// beside them the bare encoder of that preset on a thread of its own, one frame per frame time
// on audio at the preset's own rate. Then the --trio of three presets in one session, beside the
// three bare encoders and a thread running the session's resamplers alone on the captured audio
// at the capture's pace (their share told apart; unpaced too, since paced alone they pay a
// wake-up the session thread has paid already). A session's CPU is that of the threads it
// brought into the process (its own, its outputs', the capture's, the sound library's), read
// from each thread's CPU clock; what the process spent outside the sessions and the baseline is
// printed too.
//
// Memory: each case in a fresh process (this program run again): the session streams for
// --memory-warmup seconds, then Private_Clean + Private_Dirty (and RSS) of smaps_rollup is read
// once a second for --memory-sample seconds and the largest kept; --memory-runs rounds, median.
// 1, 2, 4, 8 outputs of one preset, then the trio built up one preset at a time, beside what one
// bare encoder (and its resampler) of each added preset holds once made and fed, read the same
// way in a process of its own.
//
//   outputs_bench [--seconds 30] [--runs 1] [--presets 32,22] [--outputs 4] [--trio 32,25,37]
//                 [--backend alsa|pulse] [--only cpu|memory] [--memory-warmup 10]
//                 [--memory-sample 5] [--memory-runs 3]
//       (rows of the preset table; the defaults are found by their text)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "encoder/aac_encoder.h"
#include "encoder/pcm_converter.h"
#include "session/encoder_bank.h"
#include "session/encoder_session.h"
#include "session/pipeline_plan.h"
#include "session/stream_request.h"
#include "sound_server.h"

namespace {

using namespace qv;
using namespace qv::bench;

// The session's first blocks come while the sound server and the device settle; they are left
// out of the CPU figures.
constexpr double kWarmUpSeconds = 3.0;
// Every output must have had its first unit by then, or the case fails.
constexpr int kFirstUnitsWaitMs = 10000;
// Audio written beyond what a case needs, so the source never runs dry before the end.
constexpr double kSpareAudioSeconds = 15.0;
// Audio the bare encoders and resamplers of the memory cases are fed before their memory is
// read: enough for every buffer they keep to have been written.
constexpr double kStateFeedSeconds = 3.0;

// What one output's connections were handed.
struct Counter {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> units{0};
};

// The null sink: counts on the output's thread and sends nothing anywhere.
class CountingSink : public StreamSink {
 public:
  explicit CountingSink(Counter& counter) : counter_(counter) {}
  void Close() override {}
  int Send(std::span<const uint8_t> unit) override {
    counter_.bytes.fetch_add(unit.size(), std::memory_order_relaxed);
    counter_.units.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(unit.size());
  }
  void SendReport() override {}
  void SetTitle(const std::string&) override {}
  void Stop() override {}

 private:
  Counter& counter_;
};

class CountingKind : public OutputKind {
 public:
  explicit CountingKind(Counter& counter) : counter_(counter) {}
  ConnectResult Connect(Output& output) override {
    output.AdoptSink(std::make_unique<CountingSink>(counter_));
    return ConnectOutcome::Connected;
  }
  void NotifyConnectionLost(Output&, std::string) override {}

 private:
  Counter& counter_;
};

// One output per preset listed (output 1 first), each an Icecast2 record whose connection is a
// counting one.
StreamParams OutputsParams(const std::vector<int>& presets, const std::string& deviceKey) {
  StreamRequest request;
  request.destination = Destination::Icecast2;
  request.presetIndex = presets.front();
  request.deviceKey = deviceKey;
  request.metersOn = true;
  for (size_t i = 1; i < presets.size(); ++i) {
    OutputRequest o;
    o.name = "out" + std::to_string(i + 1);
    o.destination = Destination::Icecast2;
    o.url = "http://127.0.0.1";
    o.port = 8000;
    o.presetIndex = presets[i];
    request.outputs.push_back(o);
  }
  return *BuildStreamParams(request);
}

// The plan the session makes of these records: the capture's format and the distinct encoders.
OutputPlan PlanOf(const StreamParams& params) {
  std::vector<EncoderSpec> specs{{params.encoderConfig, params.pcmFormat, params.outputFormat}};
  for (const StreamParams& further : params.furtherOutputs) {
    specs.push_back({further.encoderConfig, further.pcmFormat, further.outputFormat});
  }
  return PlanOutputs(specs);
}

// PCM frames of one unit: 1024 for AAC-LC, twice that for HE-AAC with its half-rate core.
uint32_t FramesPerUnit(int preset) { return kEncoderPresets[static_cast<size_t>(preset)].codec == kCodecAac ? 1024 : 2048; }

// Capture bytes per block, as the bank sizes them: output 1's frame at the capture's rate.
size_t CaptureBlockBytes(int firstPreset, const PcmFormat& capture) {
  const auto& p = kEncoderPresets[static_cast<size_t>(firstPreset)];
  const uint64_t frames = uint64_t{FramesPerUnit(firstPreset)} * capture.sampleRate / static_cast<uint64_t>(p.sampleRate);
  return static_cast<size_t>(frames) * capture.frameBytes();
}

// The session with counting outputs. The session makes the outputs' kinds in output order.
class OutputsSession {
 public:
  explicit OutputsSession(SessionObserver& observer, size_t outputs)
      : counters_(outputs), session_(observer, {}, SessionSeams{[this](const StreamParams&) {
                                         return std::make_unique<CountingKind>(counters_.at(made_++));
                                       },
                                       {}, {}}) {}
  bool Start(const StreamParams& params) { return session_.StartSession(params); }
  void Stop() { session_.StopSession(); }
  uint64_t blocksHandled() const { return session_.blocksHandled(); }
  uint64_t blocksRequeued() const { return session_.blocksRequeued(); }
  Counter& counter(size_t i) { return counters_.at(i); }
  size_t outputs() const { return counters_.size(); }
  // Waits until every output has been handed a unit.
  bool AwaitAllStreaming(int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      bool all = true;
      for (const Counter& c : counters_) all = all && c.units.load() > 0;
      if (all) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::vector<Counter> counters_;
  size_t made_ = 0;
  EncoderSession session_;
};

enum class Backend { Alsa, Pulse };

// Makes the server carry `pcm` (the capture's rate and channels) to the chosen back end and
// returns the device key to capture from, or "" on failure.
std::string PrepareInput(test::SoundServer& server, Backend backend, const PcmFormat& capture,
                         const std::vector<int16_t>& pcm) {
  auto raw = server.WriteRawPcm("in.raw", pcm);
  if (backend == Backend::Alsa) {
    if (!server.WriteAsoundrc("qvbench", raw, "Benchmark input")) return {};
    return "alsa:qvbench";
  }
  if (!server.PlayIntoSink(raw, static_cast<int>(capture.sampleRate), capture.channels)) return {};
  return std::string("pulse:") + test::SoundServer::kMonitorSource;
}

// The resamplers the bank makes for these encoders (one for each whose input is not the
// capture's format), run alone on the captured audio, one capture block per block time, for
// `seconds` of audio. CPU seconds of the calling thread.
double PacedConverters(const OutputPlan& plan, const std::vector<int16_t>& pcm, size_t blockBytes, double seconds,
                       bool paced) {
  std::vector<std::unique_ptr<PcmConverter>> converters;
  for (const EncoderSpec& spec : plan.encoders) {
    if (spec.input != plan.capture) converters.push_back(PcmConverter::Create(plan.capture, spec.input));
  }
  std::vector<uint8_t> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total =
      std::min(pcm.size() * 2, static_cast<size_t>(seconds * plan.capture.bytesPerSecond())) / blockBytes * blockBytes;
  const auto blockTime = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(blockBytes) / plan.capture.bytesPerSecond()));
  const auto start = Clock::now();
  const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  size_t block = 0;
  for (size_t at = 0; at + blockBytes <= total; at += blockBytes, ++block) {
    if (paced) std::this_thread::sleep_until(start + blockTime * static_cast<long>(block));
    for (auto& converter : converters) {
      out.clear();
      if (converter) converter->Convert({bytes + at, blockBytes}, out);
    }
  }
  return CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
}

size_t ConverterCount(const OutputPlan& plan) {
  return static_cast<size_t>(std::count_if(plan.encoders.begin(), plan.encoders.end(),
                                           [&](const EncoderSpec& s) { return s.input != plan.capture; }));
}

std::vector<int> DistinctPresets(const std::vector<int>& presets) {
  std::vector<int> distinct;
  for (int p : presets) {
    if (std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(p);
  }
  return distinct;
}

// The threads of this process now.
std::vector<pid_t> Tasks() {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    tids.push_back(static_cast<pid_t>(std::atol(it->path().filename().c_str())));
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// CPU seconds of one thread of this process, by the kernel's per-thread clock (the id that
// pthread_getcpuclockid would give that thread: ~tid << 3, per-thread, scheduler clock).
double ThreadCpuSeconds(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long ThreadVoluntarySwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  }
  return 0;
}

std::string PresetList(const std::vector<int>& presets) {
  std::map<int, int> count;
  std::vector<int> order;
  for (int p : presets) {
    if (count[p]++ == 0) order.push_back(p);
  }
  std::string text;
  for (int p : order) {
    if (!text.empty()) text += " + ";
    if (count[p] > 1) text += std::to_string(count[p]) + "x ";
    text += std::to_string(p);
  }
  return text;
}

// What one session cost over a window: the CPU of the threads it brought into the process
// (its own, its outputs', the capture's and the sound library's), nothing else.
struct SessionFigures {
  std::vector<int> presets;
  size_t threads = 0;
  double audioSeconds = 0;
  double cpu = 0;  // s
  double switchesPerBlock = 0;
  uint64_t lostBlocks = 0;
  uint64_t minUnits = 0;  // units an output was handed in the window (fewest, most)
  uint64_t maxUnits = 0;
  double kbpsSum = 0;
  double converterCpu = 0;  // s: its resamplers alone, paced, side by side
  double unpacedConverterCpu = 0;
  double ms() const { return 1000.0 * cpu / audioSeconds; }
};

struct WindowFigures {
  double seconds = 0;
  std::vector<SessionFigures> sessions;
  std::map<int, double> bareCpu;  // preset -> s of its paced bare encode
  double otherCpu = 0;            // s of the process outside the sessions and the baseline
  MemoryKb memory;
  double bareMs(int preset) const { return 1000.0 * bareCpu.at(preset) / seconds; }
  double bareMsSum(const std::vector<int>& presets) const {
    double sum = 0;
    for (int p : DistinctPresets(presets)) sum += bareMs(p);
    return sum;
  }
};

// Streams every session of `cases` at once from one input (they must share the capture's
// format), and side by side with them, in the same window of `seconds`, the paced bare encode
// of every preset they name and, for a session that resamples, its resamplers alone. Sessions
// start one after another; the threads that appear while one starts are its own.
bool RunWindow(Backend backend, const std::vector<std::vector<int>>& cases, double seconds, WindowFigures& w) {
  test::SoundServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "sound server: %s\n", server.Error().c_str());
    return false;
  }
  std::vector<OutputPlan> plans;
  for (const auto& presets : cases) plans.push_back(PlanOf(OutputsParams(presets, "alsa:none")));
  const PcmFormat capture = plans.front().capture;
  for (const OutputPlan& plan : plans) {
    if (plan.capture != capture) {
      std::fprintf(stderr, "the sessions of one window must capture alike\n");
      return false;
    }
  }
  const std::vector<int16_t> capturePcm = TwoTones(static_cast<int>(capture.sampleRate), capture.channels,
                                                   seconds + kWarmUpSeconds * static_cast<double>(cases.size() + 1) +
                                                       kSpareAudioSeconds);
  const std::string device = PrepareInput(server, backend, capture, capturePcm);
  if (device.empty()) {
    std::fprintf(stderr, "input: %s\n", server.Error().c_str());
    return false;
  }
  std::vector<int> allPresets;
  for (const auto& presets : cases) allPresets.insert(allPresets.end(), presets.begin(), presets.end());
  const std::vector<int> distinct = DistinctPresets(allPresets);
  // The bare encoders' audio, at each preset's own rate and channels.
  std::vector<std::vector<int16_t>> barePcm;
  for (int p : distinct) {
    const EncoderPreset& row = kEncoderPresets[static_cast<size_t>(p)];
    barePcm.push_back(TwoTones(row.sampleRate, row.channels, seconds + 1));
  }

  NullObserver observer;
  struct Running {
    std::unique_ptr<OutputsSession> session;
    std::vector<pid_t> threads;
    std::vector<double> cpu0;
    std::vector<long> switches0;
    std::vector<uint64_t> units0, bytes0;
    uint64_t blocks0 = 0, requeued0 = 0;
  };
  std::vector<Running> running(cases.size());
  std::vector<pid_t> known = Tasks();
  bool ok = true;
  for (size_t i = 0; i < cases.size() && ok; ++i) {
    running[i].session = std::make_unique<OutputsSession>(observer, cases[i].size());
    ok = running[i].session->Start(OutputsParams(cases[i], device)) &&
         running[i].session->AwaitAllStreaming(kFirstUnitsWaitMs);
    if (!ok) std::fprintf(stderr, "not every output of %s got audio from %s\n", PresetList(cases[i]).c_str(), device.c_str());
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
    const std::vector<pid_t> now = Tasks();
    std::set_difference(now.begin(), now.end(), known.begin(), known.end(), std::back_inserter(running[i].threads));
    known = now;
  }
  if (!ok) {
    for (Running& r : running) {
      if (r.session) r.session->Stop();
    }
    return false;
  }

  for (Running& r : running) {
    for (pid_t tid : r.threads) {
      r.cpu0.push_back(ThreadCpuSeconds(tid));
      r.switches0.push_back(ThreadVoluntarySwitches(tid));
    }
    for (size_t i = 0; i < r.session->outputs(); ++i) {
      r.units0.push_back(r.session->counter(i).units.load());
      r.bytes0.push_back(r.session->counter(i).bytes.load());
    }
    r.blocks0 = r.session->blocksHandled();
    r.requeued0 = r.session->blocksRequeued();
  }
  const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);

  std::vector<double> bareCpu(distinct.size(), 0.0);
  std::vector<double> converterCpu(cases.size(), 0.0);
  std::vector<std::thread> baseline;
  for (size_t i = 0; i < distinct.size(); ++i) {
    baseline.emplace_back([&, i] { bareCpu[i] = PacedBare(distinct[i], barePcm[i], seconds, CLOCK_THREAD_CPUTIME_ID); });
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (ConverterCount(plans[i]) == 0) continue;
    const size_t blockBytes = CaptureBlockBytes(cases[i].front(), capture);
    baseline.emplace_back([&, i, blockBytes] {
      converterCpu[i] = PacedConverters(plans[i], capturePcm, blockBytes, seconds, true);
    });
  }
  for (std::thread& t : baseline) t.join();

  w = WindowFigures{};
  w.seconds = seconds;
  double sessionsCpu = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    Running& r = running[i];
    SessionFigures f;
    f.presets = cases[i];
    f.threads = r.threads.size();
    long switches = 0;
    for (size_t t = 0; t < r.threads.size(); ++t) {
      f.cpu += ThreadCpuSeconds(r.threads[t]) - r.cpu0[t];
      switches += ThreadVoluntarySwitches(r.threads[t]) - r.switches0[t];
    }
    sessionsCpu += f.cpu;
    const size_t blockBytes = CaptureBlockBytes(cases[i].front(), capture);
    const uint64_t blocks = r.session->blocksHandled() - r.blocks0;
    f.lostBlocks = blocks - (r.session->blocksRequeued() - r.requeued0);
    f.audioSeconds = static_cast<double>(blocks * blockBytes) / capture.bytesPerSecond();
    f.switchesPerBlock = blocks > 0 ? static_cast<double>(switches) / static_cast<double>(blocks) : 0;
    f.minUnits = UINT64_MAX;
    for (size_t o = 0; o < r.session->outputs(); ++o) {
      const uint64_t units = r.session->counter(o).units.load() - r.units0[o];
      f.minUnits = std::min(f.minUnits, units);
      f.maxUnits = std::max(f.maxUnits, units);
      f.kbpsSum += static_cast<double>(r.session->counter(o).bytes.load() - r.bytes0[o]) * 8.0 / f.audioSeconds / 1000.0;
    }
    f.converterCpu = converterCpu[i];
    if (blocks == 0) ok = false;
    w.sessions.push_back(f);
  }
  double baselineCpu = 0;
  for (size_t i = 0; i < distinct.size(); ++i) {
    w.bareCpu[distinct[i]] = bareCpu[i];
    baselineCpu += bareCpu[i];
  }
  for (double c : converterCpu) baselineCpu += c;
  w.otherCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - sessionsCpu - baselineCpu;
  w.memory = ReadMemory();
  for (Running& r : running) r.session->Stop();
  server.StopPlayers();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (ConverterCount(plans[i]) == 0) continue;
    w.sessions[i].unpacedConverterCpu =
        PacedConverters(plans[i], capturePcm, CaptureBlockBytes(cases[i].front(), capture), seconds, false);
  }
  return ok;
}

void PrintWindow(int run, const WindowFigures& w) {
  std::printf("run %d  window %.0f s  paced bare:", run, w.seconds);
  for (const auto& [preset, cpu] : w.bareCpu) std::printf(" %d %6.2f", preset, w.bareMs(preset));
  std::printf(" ms CPU/s  (rest of the process %.2f ms CPU/s)\n", 1000.0 * w.otherCpu / w.seconds);
  for (const SessionFigures& f : w.sessions) {
    const double bareMs = w.bareMsSum(f.presets);
    std::printf("  %-16s audio %5.1f s  pipeline %6.2f ms CPU/s (%zu threads)  / bare %5.3f", PresetList(f.presets).c_str(),
                f.audioSeconds, f.ms(), f.threads, f.ms() / bareMs);
    if (&f != &w.sessions.front()) std::printf("  / first session %5.3f", f.ms() / w.sessions.front().ms());
    if (f.converterCpu > 0) {
      // Paced alone, the resamplers pay a wake-up per block that inside the pipeline the
      // session thread has paid already; unpaced they run on warm caches. Their share lies
      // between the two.
      const double pacedMs = 1000.0 * f.converterCpu / w.seconds;
      const double unpacedMs = 1000.0 * f.unpacedConverterCpu / w.seconds;
      std::printf("  resampler paced %5.2f, unpaced %5.2f ms CPU/s; pipeline less it / bare %5.3f..%5.3f", pacedMs,
                  unpacedMs, (f.ms() - pacedMs) / bareMs, (f.ms() - unpacedMs) / bareMs);
    }
    std::printf("  cs/block %4.2f  units/output %llu..%llu  %6.1f kbit/s in all  lost blocks %llu\n", f.switchesPerBlock,
                static_cast<unsigned long long>(f.minUnits), static_cast<unsigned long long>(f.maxUnits), f.kbpsSum,
                static_cast<unsigned long long>(f.lostBlocks));
  }
  std::fflush(stdout);
}

// ---- memory cases, each in a process of its own ----

// Child: streams the outputs, then prints "memory <private kB> <rss kB>", the sample with the
// largest private part.
int MemoryChildPipeline(Backend backend, const std::vector<int>& presets, double warmup, double sample) {
  test::SoundServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "sound server: %s\n", server.Error().c_str());
    return 1;
  }
  const OutputPlan plan = PlanOf(OutputsParams(presets, "alsa:none"));
  std::string device;
  {
    // Only the file keeps the audio: the figures are the stream's, not the test's.
    const std::vector<int16_t> pcm = TwoTones(static_cast<int>(plan.capture.sampleRate), plan.capture.channels,
                                              warmup + sample + kSpareAudioSeconds);
    device = PrepareInput(server, backend, plan.capture, pcm);
  }
  if (device.empty()) return 1;
  NullObserver observer;
  OutputsSession session(observer, presets.size());
  if (!session.Start(OutputsParams(presets, device)) || !session.AwaitAllStreaming(kFirstUnitsWaitMs)) {
    std::fprintf(stderr, "not every output got audio\n");
    session.Stop();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  MemoryKb largest = ReadMemory();
  for (int i = 0; i < static_cast<int>(sample); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const MemoryKb m = ReadMemory();
    if (m.privateTotal() > largest.privateTotal()) largest = m;
  }
  std::printf("memory %ld %ld\n", largest.privateTotal(), largest.rss);
  std::fflush(stdout);
  session.Stop();
  return 0;
}

// Child: the encoders of these presets made one after another as the bank makes them, each fed
// kStateFeedSeconds of audio in its own format, and, for one whose format is not the capture's,
// its resampler made and fed next. Prints "state <preset> <encoder kB> <resampler kB>" for each
// after the first (the first stands for the encoder a stream has anyway, and for the library's
// one-time costs).
int MemoryChildState(const std::vector<int>& presets) {
  const OutputPlan plan = PlanOf(OutputsParams(presets, "alsa:none"));
  const std::vector<int16_t> capturePcm =
      TwoTones(static_cast<int>(plan.capture.sampleRate), plan.capture.channels, kStateFeedSeconds);
  const size_t blockBytes = CaptureBlockBytes(presets.front(), plan.capture);
  std::vector<std::unique_ptr<AacEncoder>> encoders;
  std::vector<std::unique_ptr<PcmConverter>> converters;
  std::vector<uint8_t> converted;
  uint64_t sent = 0;
  MemoryKb before = ReadMemory();
  for (size_t i = 0; i < presets.size(); ++i) {
    const int preset = presets[i];
    const EncoderPreset& row = kEncoderPresets[static_cast<size_t>(preset)];
    const std::vector<int16_t> pcm = TwoTones(row.sampleRate, row.channels, kStateFeedSeconds);
    // Read after the test audio is made: only what the encoder keeps counts.
    before = ReadMemory();
    auto encoder = std::make_unique<AacEncoder>();
    size_t frameBytes = 0;
    encoder->SetUnitHandler([&sent](std::span<const uint8_t> unit) {
      sent += unit.size();
      return true;
    });
    ConfigureEncoder(*encoder, PresetPcmFormat(row), BenchParams(preset, "alsa:none").encoderConfig, kOutputAdts,
                     frameBytes);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    for (size_t at = 0; at + frameBytes <= pcm.size() * 2; at += frameBytes) encoder->Encode({bytes + at, frameBytes});
    encoders.push_back(std::move(encoder));
    const MemoryKb afterEncoder = ReadMemory();
    MemoryKb afterConverter = afterEncoder;
    if (PresetPcmFormat(row) != plan.capture) {
      auto converter = PcmConverter::Create(plan.capture, PresetPcmFormat(row));
      const auto* capture = reinterpret_cast<const uint8_t*>(capturePcm.data());
      for (size_t at = 0; converter && at + blockBytes <= capturePcm.size() * 2; at += blockBytes) {
        converted.clear();
        converter->Convert({capture + at, blockBytes}, converted);
      }
      converters.push_back(std::move(converter));
      afterConverter = ReadMemory();
    }
    if (i > 0) {
      std::printf("state %d %ld %ld\n", preset, afterEncoder.privateTotal() - before.privateTotal(),
                  afterConverter.privateTotal() - afterEncoder.privateTotal());
    }
  }
  std::fflush(stdout);
  return 0;
}

std::string JoinList(const std::vector<int>& list) {
  std::string text;
  for (int v : list) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

// Runs this program again (the running image, even if rebuilt meanwhile) with these arguments
// and returns the lines it printed; none when it failed.
std::vector<std::string> RunChild(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<std::string> argvText{"outputs_bench"};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::vector<std::string> lines;
  if (pid < 0) {
    ::close(fds[0]);
    return lines;
  }
  FILE* out = ::fdopen(fds[0], "r");
  char buffer[512];
  while (out && std::fgets(buffer, sizeof buffer, out)) lines.emplace_back(buffer);
  if (out) std::fclose(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.clear();
  return lines;
}

// Private and RSS kB of a stream with these outputs, in a fresh process; false on failure.
bool MemoryOf(const std::string& backend, const std::vector<int>& presets, double warmup, double sample,
              long& privateKb, long& rssKb) {
  const std::vector<std::string> args{"--memory-child", "pipeline",          "--list",          JoinList(presets),
                                      "--backend",      backend,             "--memory-warmup", std::to_string(warmup),
                                      "--memory-sample", std::to_string(sample)};
  for (const std::string& line : RunChild(args)) {
    if (std::sscanf(line.c_str(), "memory %ld %ld", &privateKb, &rssKb) == 2) return true;
  }
  return false;
}

struct StateKb {
  long encoder = 0;
  long resampler = 0;
};

// What each preset after the first adds as a bare encoder and as its resampler, in a fresh process.
std::map<int, StateKb> StatesOf(const std::vector<int>& presets) {
  std::map<int, StateKb> states;
  for (const std::string& line : RunChild({"--memory-child", "state", "--list", JoinList(presets)})) {
    int preset = 0;
    StateKb s;
    if (std::sscanf(line.c_str(), "state %d %ld %ld", &preset, &s.encoder, &s.resampler) == 3) states[preset] = s;
  }
  return states;
}

std::string MbList(const std::vector<double>& kb) {
  std::string text;
  char item[32];
  for (double v : kb) {
    std::snprintf(item, sizeof item, "%s%.2f", text.empty() ? "" : " ", v / 1024.0);
    text += item;
  }
  return text;
}

int MemoryCases(const std::string& backend, int preset, const std::vector<int>& trio, double warmup, double sample,
                int runs) {
  std::printf("\nmemory: private = Private_Clean + Private_Dirty of smaps_rollup, each case in a fresh process, the "
              "largest of %.0f samples after %.0f s of streaming; median of %d run(s), each run's private MB after "
              "the colon\n",
              sample, warmup, runs);
  // Every case once per run, the runs one after another: a drift of the machine spreads over all.
  std::vector<std::vector<int>> cases;
  for (int n : {1, 2, 4, 8}) cases.emplace_back(static_cast<size_t>(n), preset);
  if (trio.front() != preset) cases.push_back({trio.front()});
  for (size_t n = 2; n <= trio.size(); ++n) cases.emplace_back(trio.begin(), trio.begin() + static_cast<long>(n));
  std::vector<std::vector<double>> privateKb(cases.size()), rssKb(cases.size());
  std::map<int, std::vector<double>> encoderKb, resamplerKb;
  for (int run = 0; run < runs; ++run) {
    for (size_t c = 0; c < cases.size(); ++c) {
      long pk = 0, rk = 0;
      if (!MemoryOf(backend, cases[c], warmup, sample, pk, rk)) {
        std::fprintf(stderr, "memory case %s failed\n", JoinList(cases[c]).c_str());
        return 1;
      }
      privateKb[c].push_back(static_cast<double>(pk));
      rssKb[c].push_back(static_cast<double>(rk));
    }
    for (const auto& [p, state] : StatesOf(trio)) {
      encoderKb[p].push_back(static_cast<double>(state.encoder));
      resamplerKb[p].push_back(static_cast<double>(state.resampler));
    }
  }
  auto find = [&](const std::vector<int>& presets) {
    return static_cast<size_t>(std::find(cases.begin(), cases.end(), presets) - cases.begin());
  };
  const size_t one = find({preset});
  const double base = Median(privateKb[one]);
  const double baseRss = Median(rssKb[one]);
  std::printf("  outputs of %d (%.*s), one encoder:\n", preset,
              static_cast<int>(kEncoderPresets[static_cast<size_t>(preset)].displayText.size()),
              kEncoderPresets[static_cast<size_t>(preset)].displayText.data());
  for (int n : {1, 2, 4, 8}) {
    const size_t c = find(std::vector<int>(static_cast<size_t>(n), preset));
    const double priv = Median(privateKb[c]);
    const double rss = Median(rssKb[c]);
    std::printf("    %d output%s private %6.2f MB  RSS %6.2f MB", n, n == 1 ? " " : "s", priv / 1024.0, rss / 1024.0);
    if (n > 1) {
      std::printf("  per further output: private %+6.3f MB, RSS %+6.3f MB (target <= 0.5 MB)",
                  (priv - base) / 1024.0 / (n - 1), (rss - baseRss) / 1024.0 / (n - 1));
    }
    std::printf("  : %s\n", MbList(privateKb[c]).c_str());
  }
  std::printf("  outputs of new presets, each with its encoder (and its resampler when its rate is not the capture's):\n");
  const size_t first = find({trio.front()});
  double previous = Median(privateKb[first]), previousRss = Median(rssKb[first]);
  std::printf("    %-12s private %6.2f MB  RSS %6.2f MB  : %s\n", PresetList({trio.front()}).c_str(),
              previous / 1024.0, previousRss / 1024.0, MbList(privateKb[first]).c_str());
  for (size_t n = 2; n <= trio.size(); ++n) {
    const std::vector<int> presets(trio.begin(), trio.begin() + static_cast<long>(n));
    const size_t c = find(presets);
    const double priv = Median(privateKb[c]);
    const double rss = Median(rssKb[c]);
    const int added = trio[n - 1];
    const double encoder = encoderKb.count(added) ? Median(encoderKb[added]) : 0;
    const double resampler = resamplerKb.count(added) ? Median(resamplerKb[added]) : 0;
    std::printf("    %-12s private %6.2f MB  RSS %6.2f MB  growth %+6.3f MB (RSS %+6.3f): bare encoder of %d %5.3f MB, "
                "its resampler %5.3f MB, beyond them %+6.3f MB (target <= 0.5 MB)  : %s\n",
                PresetList(presets).c_str(), priv / 1024.0, rss / 1024.0, (priv - previous) / 1024.0,
                (rss - previousRss) / 1024.0, added, encoder / 1024.0, resampler / 1024.0,
                (priv - previous - encoder - resampler) / 1024.0, MbList(privateKb[c]).c_str());
    previous = priv;
    previousRss = rss;
  }
  std::fflush(stdout);
  return 0;
}

// The row with this text (the table's order is that of stored settings, not of meaning).
int PresetIndex(std::string_view text) {
  for (size_t i = 0; i < kEncoderPresets.size(); ++i) {
    if (kEncoderPresets[i].displayText == text) return static_cast<int>(i);
  }
  return -1;
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

bool ValidPresets(const std::vector<int>& presets) {
  return !presets.empty() && std::all_of(presets.begin(), presets.end(), [](int p) { return p >= 0 && p < kPresetCount; });
}

std::string Runs(const std::vector<double>& values) {
  std::string text;
  char item[32];
  for (double v : values) {
    std::snprintf(item, sizeof item, "%s%.3f", text.empty() ? "" : " ", v);
    text += item;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto get = [&](const char* key, const char* fallback) { return args.count(key) ? args[key] : std::string(fallback); };
  const std::string backendText = get("--backend", "alsa");
  const Backend backend = backendText == "pulse" ? Backend::Pulse : Backend::Alsa;
  const double memoryWarmup = std::atof(get("--memory-warmup", "10").c_str());
  const double memorySample = std::atof(get("--memory-sample", "5").c_str());

  if (args.count("--memory-child")) {
    const std::vector<int> list = ParseList(get("--list", ""));
    if (!ValidPresets(list)) return 2;
    if (args["--memory-child"] == "state") return MemoryChildState(list);
    return MemoryChildPipeline(backend, list, memoryWarmup, memorySample);
  }

  const double seconds = std::atof(get("--seconds", "30").c_str());
  const int runs = std::atoi(get("--runs", "1").c_str());
  // AAC-LC 128 kbps at 48 kHz, and the program's default row.
  const std::string lc128 = std::to_string(PresetIndex("AAC Stereo 128-kbps 48-kHz"));
  const std::vector<int> presets = ParseList(get("--presets", (lc128 + ",22").c_str()));
  const int outputs = std::atoi(get("--outputs", "4").c_str());
  // AAC-LC 128 kbps 48 kHz (the capture's format), HE-AAC v2 32 kbps and HE-AAC 64 kbps at
  // 44.1 kHz: both resampled, each by a resampler of its own.
  const std::string trioDefault = lc128 + "," + std::to_string(PresetIndex("aacPlus Stereo v2 32-kbps 44.1-kHz")) + "," +
                                  std::to_string(PresetIndex("aacPlus Stereo 64-kbps 44.1-kHz"));
  const std::vector<int> trio = ParseList(get("--trio", trioDefault.c_str()));
  const std::string only = get("--only", "");
  if (!ValidPresets(presets) || !ValidPresets(trio) || outputs < 2) {
    std::fprintf(stderr, "presets must be rows 0..%d, --outputs at least 2\n", kPresetCount - 1);
    return 2;
  }

  std::printf("preset rows:");
  std::vector<int> named = presets;
  named.insert(named.end(), trio.begin(), trio.end());
  for (int p : DistinctPresets(named)) {
    std::printf(" %d = %.*s;", p, static_cast<int>(kEncoderPresets[static_cast<size_t>(p)].displayText.size()),
                kEncoderPresets[static_cast<size_t>(p)].displayText.data());
  }
  std::printf("\nresampler: libsoxr recipe %lu (SOXR_HQ), one thread\n", PcmConverter::kQualityRecipe);

  if (only != "memory") {
    std::printf("baseline: paced bare encodes (one thread per preset, at its own rate) and the resamplers alone, "
                "side by side in each %.0f s window; ms CPU per second of audio\n",
                seconds);
    std::map<int, std::vector<double>> single, several, severalRatio;
    std::vector<double> trioRatio, trioLessResampler, trioLessUnpaced, trioShare, trioShareUnpaced;
    for (int run = 1; run <= runs; ++run) {
      for (int preset : presets) {
        // One output and several of the same preset, at once from the same input.
        WindowFigures w;
        if (!RunWindow(backend, {{preset}, std::vector<int>(static_cast<size_t>(outputs), preset)}, seconds, w)) return 1;
        PrintWindow(run, w);
        const SessionFigures& one = w.sessions[0];
        const SessionFigures& many = w.sessions[1];
        single[preset].push_back(one.ms() / w.bareMs(preset));
        severalRatio[preset].push_back(many.ms() / w.bareMs(preset));
        several[preset].push_back(many.ms() / one.ms());
      }
      WindowFigures w;
      if (!RunWindow(backend, {trio}, seconds, w)) return 1;
      PrintWindow(run, w);
      const SessionFigures& t = w.sessions[0];
      const double bareMs = w.bareMsSum(trio);
      const double resamplerMs = 1000.0 * t.converterCpu / seconds;
      const double unpacedResamplerMs = 1000.0 * t.unpacedConverterCpu / seconds;
      trioRatio.push_back(t.ms() / bareMs);
      trioLessResampler.push_back((t.ms() - resamplerMs) / bareMs);
      trioLessUnpaced.push_back((t.ms() - unpacedResamplerMs) / bareMs);
      trioShare.push_back(resamplerMs / t.ms());
      trioShareUnpaced.push_back(unpacedResamplerMs / t.ms());
    }
    std::printf("\nsummary, median of %d run(s) (each run's figures after the colon)\n", runs);
    for (int preset : presets) {
      std::printf("  one output of %2d: pipeline / paced bare               %5.3f : %s  (aim 1.10, today 1.15-1.2)\n",
                  preset, Median(single[preset]), Runs(single[preset]).c_str());
      std::printf("  %d outputs of %2d: pipeline / paced bare               %5.3f : %s\n", outputs, preset,
                  Median(severalRatio[preset]), Runs(severalRatio[preset]).c_str());
      std::printf("  %d outputs of %2d / one output of it, same window      %5.3f : %s  (target <= 1.05)\n", outputs,
                  preset, Median(several[preset]), Runs(several[preset]).c_str());
    }
    const std::string t = JoinList(trio);
    std::printf("  trio %s: pipeline / sum of paced bare           %5.3f : %s  (target <= 1.10)\n", t.c_str(),
                Median(trioRatio), Runs(trioRatio).c_str());
    std::printf("  trio %s: less the resampler (paced) / bare      %5.3f : %s\n", t.c_str(),
                Median(trioLessResampler), Runs(trioLessResampler).c_str());
    std::printf("  trio %s: less the resampler (unpaced) / bare    %5.3f : %s\n", t.c_str(),
                Median(trioLessUnpaced), Runs(trioLessUnpaced).c_str());
    std::printf("  trio %s: resampler's share of the pipeline, paced %5.3f : %s; unpaced %5.3f : %s\n", t.c_str(),
                Median(trioShare), Runs(trioShare).c_str(), Median(trioShareUnpaced), Runs(trioShareUnpaced).c_str());
    std::fflush(stdout);
  }
  if (only != "cpu") {
    return MemoryCases(backendText, presets.front(), trio, memoryWarmup, memorySample,
                       std::max(1, std::atoi(get("--memory-runs", "3").c_str())));
  }
  return 0;
}
