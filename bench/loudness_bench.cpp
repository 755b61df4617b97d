// What the loudness meter costs beside the encoder it will sit next to, so we know whether
// true peak fits in a tenth of an encode.
//
// For each preset, in one window of --seconds, side by side on threads of their own, each
// counting its own CPU: the paced bare encode of the preset (one frame per frame time, the
// baseline every pipeline figure is set against); the same paced encode with a LoudnessMeter
// inline, taking each frame's PCM after the encode, with true peak on, and another with it off;
// and each meter alone, paced as the capture delivers blocks (one unit's PCM). After the window
// each meter runs once more unpaced (no sleeps) on the same audio. Every meter is read once per
// block, as the session will when it posts the meters. Paced alone, a meter's thread pays a
// wake-up per block that inline the encoding thread has paid already; unpaced it pays none. The
// inline figure is the live one, but it is the difference of two encodes on two cores and
// carries their spread (a few per cent); the unpaced one is the meter's own work. Printed per
// run and as medians: ms CPU per second of audio and the ratios to the bare encode.
//
//   loudness_bench [--presets 27,32,37,39] [--seconds 30] [--runs 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "encoder/encoder_preset.h"
#include "encoder/loudness_meter.h"
#include "preset_index.h"

namespace {

using namespace qv;
using namespace qv::bench;

// PCM frames of one unit, the block a capture delivers for the preset: 1024 for AAC-LC, twice
// that for HE-AAC with its half-rate core.
size_t BlockFrames(const EncoderPreset& p) { return p.codec == kCodecAac ? 1024 : 2048; }

// Where the readings go, so the compiler cannot leave them out.
thread_local volatile double g_readings = 0;

// The meter on `pcm` in the preset's blocks, paced as the capture delivers them or in a tight
// loop; the calling thread's CPU seconds. Negative when the meter cannot be made.
double RunMeter(const EncoderPreset& p, bool truePeak, const std::vector<int16_t>& pcm, double seconds, bool paced) {
  const PcmFormat format{static_cast<uint32_t>(p.sampleRate), static_cast<uint16_t>(p.channels), 16};
  std::unique_ptr<LoudnessMeter> meter = LoudnessMeter::Create(format, truePeak);
  if (!meter) return -1;
  const size_t blockBytes = BlockFrames(p) * format.frameBytes();
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total =
      std::min(pcm.size() * 2, static_cast<size_t>(seconds * format.bytesPerSecond())) / blockBytes * blockBytes;
  const auto blockTime = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(blockBytes) / format.bytesPerSecond()));
  const auto start = Clock::now();
  const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  size_t block = 0;
  for (size_t at = 0; at + blockBytes <= total; at += blockBytes, ++block) {
    if (paced) std::this_thread::sleep_until(start + blockTime * static_cast<long>(block));
    meter->Add({bytes + at, blockBytes});
    const LoudnessReading r = meter->Read();
    g_readings = r.momentaryLufs.value_or(0) + r.peakDb[0].value_or(0);
  }
  return CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
}

struct Figures {
  double encode = 0;  // ms CPU per second of audio, the paced bare encode
  // Per meter (true peak on, off): ms CPU per second of audio of the paced encode with the
  // meter inline, and of the meter alone, paced and unpaced.
  struct Meter {
    double inlineEncode = 0, paced = 0, unpaced = 0;
  } truePeak, samplePeak;
};

// Each frame the encode has taken, then read: what the encoding thread will do.
std::function<void(std::span<const uint8_t>)> Inline(LoudnessMeter& meter) {
  return [&meter](std::span<const uint8_t> frame) {
    meter.Add(frame);
    const LoudnessReading r = meter.Read();
    g_readings = r.momentaryLufs.value_or(0) + r.peakDb[0].value_or(0);
  };
}

bool RunWindow(int preset, double seconds, Figures& f) {
  const EncoderPreset& p = kEncoderPresets[static_cast<size_t>(preset)];
  const PcmFormat format{static_cast<uint32_t>(p.sampleRate), static_cast<uint16_t>(p.channels), 16};
  const std::vector<int16_t> pcm = TwoTones(static_cast<int>(p.sampleRate), p.channels, seconds);
  std::unique_ptr<LoudnessMeter> tpInline = LoudnessMeter::Create(format, true);
  std::unique_ptr<LoudnessMeter> spInline = LoudnessMeter::Create(format, false);
  if (!tpInline || !spInline) return false;
  double encode = 0, tpEncode = 0, spEncode = 0, tp = 0, sp = 0;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { encode = PacedBare(preset, pcm, seconds, CLOCK_THREAD_CPUTIME_ID); });
  threads.emplace_back([&] { tpEncode = PacedBare(preset, pcm, seconds, CLOCK_THREAD_CPUTIME_ID, Inline(*tpInline)); });
  threads.emplace_back([&] { spEncode = PacedBare(preset, pcm, seconds, CLOCK_THREAD_CPUTIME_ID, Inline(*spInline)); });
  threads.emplace_back([&] { tp = RunMeter(p, true, pcm, seconds, true); });
  threads.emplace_back([&] { sp = RunMeter(p, false, pcm, seconds, true); });
  for (std::thread& t : threads) t.join();
  const double tpUnpaced = RunMeter(p, true, pcm, seconds, false);
  const double spUnpaced = RunMeter(p, false, pcm, seconds, false);
  if (tp < 0 || sp < 0 || tpUnpaced < 0 || spUnpaced < 0) return false;
  auto ms = [seconds](double cpu) { return 1000.0 * cpu / seconds; };
  f.encode = ms(encode);
  f.truePeak = {ms(tpEncode), ms(tp), ms(tpUnpaced)};
  f.samplePeak = {ms(spEncode), ms(sp), ms(spUnpaced)};
  return true;
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> list;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) list.push_back(std::atoi(item.c_str()));
  return list;
}

// The meter's share of the encode three ways: inline (the encode with the meter, less the
// bare encode beside it), alone paced, alone unpaced; each / the bare encode.
void PrintRow(const std::string& label, const std::string& name, double encode, const Figures::Meter& tp,
              const Figures::Meter& sp) {
  auto part = [encode](const Figures::Meter& m) {
    char text[96];
    std::snprintf(text, sizeof text, "%+.3f | %5.2f %5.2f ms = %.3f %.3f", (m.inlineEncode - encode) / encode, m.paced,
                  m.unpaced, m.paced / encode, m.unpaced / encode);
    return std::string(text);
  };
  std::printf("%-7s %-34s %6.2f | %s || %s\n", label.c_str(), name.c_str(), encode, part(tp).c_str(),
              part(sp).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto get = [&](const char* key, const std::string& fallback) { return args.count(key) ? args[key] : fallback; };
  const double seconds = std::atof(get("--seconds", "30").c_str());
  const int runs = std::atoi(get("--runs", "3").c_str());
  // AAC-LC and HE-AAC, stereo, at both capture rates.
  std::string presetsDefault;
  for (const char* name : {"AAC Stereo 128-kbps 44.1-kHz", "AAC Stereo 128-kbps 48-kHz",
                           "aacPlus Stereo 64-kbps 44.1-kHz", "aacPlus Stereo 64-kbps 48-kHz"}) {
    presetsDefault += (presetsDefault.empty() ? "" : ",") + std::to_string(test::PresetIndex(name));
  }
  const std::vector<int> presets = ParseList(get("--presets", presetsDefault));
  for (int p : presets) {
    if (p < 0 || p >= kPresetCount) {
      std::fprintf(stderr, "presets must be rows 0..%d\n", kPresetCount - 1);
      return 2;
    }
  }
  if (seconds <= 0 || runs < 1) {
    std::fprintf(stderr, "--seconds and --runs must be positive\n");
    return 2;
  }

  std::printf("ms CPU per second of audio in %.0f s windows; the meter takes Add + Read per capture block\n"
              "columns: encode = paced bare encode | inline share = (encode with the meter) / (bare encode beside it) "
              "- 1 | meter alone paced, unpaced ms = each / encode; true peak || sample peak\n",
              seconds);
  std::map<int, std::vector<Figures>> all;
  auto name = [](int preset) { return std::string(kEncoderPresets[static_cast<size_t>(preset)].displayText); };
  for (int run = 1; run <= runs; ++run) {
    for (int preset : presets) {
      Figures f;
      if (!RunWindow(preset, seconds, f)) {
        std::fprintf(stderr, "no meter for preset %d\n", preset);
        return 1;
      }
      all[preset].push_back(f);
      PrintRow("run " + std::to_string(run), name(preset), f.encode, f.truePeak, f.samplePeak);
    }
  }
  // Medians of each figure; the ratios then come from the medians.
  std::printf("medians over %d runs\n", runs);
  for (int preset : presets) {
    std::vector<double> encode, tpi, tpp, tpu, spi, spp, spu;
    for (const Figures& f : all[preset]) {
      encode.push_back(f.encode);
      tpi.push_back(f.truePeak.inlineEncode / f.encode);
      tpp.push_back(f.truePeak.paced);
      tpu.push_back(f.truePeak.unpaced);
      spi.push_back(f.samplePeak.inlineEncode / f.encode);
      spp.push_back(f.samplePeak.paced);
      spu.push_back(f.samplePeak.unpaced);
    }
    const double e = Median(encode);
    // The inline figure is the median of each window's own ratio, set against the median encode.
    PrintRow("median", name(preset), e, {Median(tpi) * e, Median(tpp), Median(tpu)},
             {Median(spi) * e, Median(spp), Median(spu)});
  }
  return 0;
}
