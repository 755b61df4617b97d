// What the built-in RTSP server adds to a stream. Four copies of the headless front end stream
// the same tone to one private Icecast2 server side by side, over the same stretch of time:
// one without the server, and three with it (--serve-rtsp) serving 0, 1 and 2 players (ffmpeg
// copying the stream, the first over TCP, the second over UDP). Read from /proc for each: CPU
// time per second of wall time, VmRSS at the end and its peak (VmHWM), threads. The players'
// own cost is theirs and not counted.
//
//   rtsp_server_bench [--seconds 30] [--preset 11]
//
// The program is QV_CLI_PATH, or quorvalet-encoder-cli beside this one.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder_preset.h"
#include "icecast_server.h"
#include "loopback_peer.h"
#include "process.h"
#include "sound_server.h"
#include "tone.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultSeconds = 30;
constexpr int kDefaultPreset = 11;  // AAC-LC stereo 64 kbps at 44.1 kHz: the most units a second
// Until each stream has connected and each player records; the first capture block alone may
// take 2 s.
constexpr int kStartWaitMs = 20000;
// After the players record, before the stretch measured: the server's pipeline and the players'
// buffers settle.
constexpr auto kSettle = std::chrono::seconds(3);
// Tone beyond the measured stretch, so the input never runs out.
constexpr int kSpareToneSeconds = 60;

// One process's counters at one moment.
struct ProcSample {
  double cpuSeconds = 0;  // user + system
  long rssKb = 0;
  long peakRssKb = 0;
  int threads = 0;
};

long StatusField(const std::string& status, const std::string& name) {
  const size_t at = status.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 2);
}

ProcSample Sample(pid_t pid) {
  ProcSample sample;
  sample.cpuSeconds = test::ProcessCpuSeconds(pid);
  const std::string status = "\n" + test::ReadTextFile("/proc/" + std::to_string(pid) + "/status");
  sample.rssKb = StatusField(status, "VmRSS");
  sample.peakRssKb = StatusField(status, "VmHWM");
  sample.threads = static_cast<int>(StatusField(status, "Threads"));
  return sample;
}

std::string FindCli() {
  if (const char* cli = std::getenv("QV_CLI_PATH"); cli != nullptr && *cli != '\0') return cli;
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "quorvalet-encoder-cli";
  return !ec && ::access(beside.c_str(), X_OK) == 0 ? beside.string() : std::string();
}

struct Stream {
  Stream(const char* what, int playerCount) : name(what), players(playerCount) {}
  const char* name;
  int players;  // -1: no server
  int servePort = 0;
  std::unique_ptr<test::ChildProcess> cli;
  std::vector<std::unique_ptr<test::ChildProcess>> playerProcesses;
  ProcSample before, after;
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "rtsp_server_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = kDefaultSeconds;
  int presetIndex = kDefaultPreset;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (option == "--preset") {
      presetIndex = std::atoi(argv[i + 1]);
    } else {
      return Fail("unknown option " + option + " (--seconds N, --preset N)");
    }
  }
  if (seconds <= 0 || presetIndex < 0 || presetIndex >= kPresetCount) return Fail("bad --seconds or --preset");
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(presetIndex)];
  const std::string cliPath = FindCli();
  if (cliPath.empty()) return Fail("the CLI is not found (set QV_CLI_PATH)");
  if (const std::string why = test::IcecastServer::Unavailable(); !why.empty()) return Fail(why);

  test::SoundServer sound;
  if (!sound.Start()) return Fail(sound.Error());
  const int toneSeconds = seconds + kSpareToneSeconds;
  if (!sound.UseFileInput("tone.raw", test::TonePcm(preset.sampleRate, preset.channels, toneSeconds, 0.5, 1000))) {
    return Fail("cannot write the tone");
  }
  test::IcecastServer icecast;
  if (!icecast.Start()) return Fail("Icecast2 did not start: " + icecast.ErrorLog());
  const fs::path work = sound.Dir() / "bench";
  fs::create_directories(work);

  Stream streams[] = {{"no server", -1}, {"serving, 0 players", 0}, {"serving, 1 player", 1},
                      {"serving, 2 players", 2}};
  for (size_t i = 0; i < std::size(streams); ++i) {
    Stream& s = streams[i];
    std::vector<std::string> args = {cliPath, "--settings", (work / "none.conf").string(), "--device",
                                     test::SoundServer::kFileInputPcm, "--preset", std::to_string(presetIndex),
                                     "--destination", "icecast", "--url", "127.0.0.1", "--port",
                                     std::to_string(icecast.port()), "--filename",
                                     "bench" + std::to_string(i) + ".aac"};
    if (s.players >= 0) {
      s.servePort = test::FreeLoopbackPort();
      args.insert(args.end(), {"--serve-rtsp", std::to_string(s.servePort), "--serve-address", "127.0.0.1"});
    }
    s.cli = std::make_unique<test::ChildProcess>();
    const fs::path log = work / ("cli" + std::to_string(i) + ".err");
    if (!s.cli->Start(args, {{"QUORVALET_PASSWORD", icecast.sourcePassword()}}, {}, work / "cli.out", log)) {
      return Fail("cannot start the CLI");
    }
    if (!test::WaitForText(log, "Connected: ", 1, kStartWaitMs, s.cli.get())) {
      return Fail(std::string(s.name) + ": no connection\n" + test::ReadTextFile(log));
    }
  }
  for (size_t i = 0; i < std::size(streams); ++i) {
    Stream& s = streams[i];
    for (int p = 0; p < s.players; ++p) {
      const fs::path out = work / ("player" + std::to_string(i) + "_" + std::to_string(p) + ".aac");
      auto player = std::make_unique<test::ChildProcess>();
      const std::string url = "rtsp://127.0.0.1:" + std::to_string(s.servePort) + "/live";
      if (!player->Start({"ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", p == 0 ? "tcp" : "udp", "-i", url,
                          "-c", "copy", "-f", "adts", "-flush_packets", "1", "-y", out.string()},
                         out.string() + ".log")) {
        return Fail("cannot start ffmpeg");
      }
      const auto deadline = Clock::now() + std::chrono::milliseconds(kStartWaitMs);
      std::error_code ec;
      while ((!fs::exists(out, ec) || fs::file_size(out, ec) == 0) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!fs::exists(out, ec) || fs::file_size(out, ec) == 0) {
        return Fail(std::string(s.name) + ": the player got nothing\n" + test::ReadTextFile(out.string() + ".log"));
      }
      s.playerProcesses.push_back(std::move(player));
    }
  }
  std::this_thread::sleep_for(kSettle);

  for (Stream& s : streams) s.before = Sample(s.cli->pid());
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  for (Stream& s : streams) s.after = Sample(s.cli->pid());

  std::printf("preset %d (%.*s), %.1f s side by side\n", presetIndex, static_cast<int>(preset.displayText.size()),
              preset.displayText.data(), wall);
  std::printf("%-20s %8s %10s %12s %8s %14s\n", "", "CPU %", "RSS kB", "peak RSS kB", "threads", "CPU vs none");
  const double baseCpu = (streams[0].after.cpuSeconds - streams[0].before.cpuSeconds) / wall * 100;
  for (const Stream& s : streams) {
    const double cpu = (s.after.cpuSeconds - s.before.cpuSeconds) / wall * 100;
    std::printf("%-20s %8.2f %10ld %12ld %8d %+13.2f%%\n", s.name, cpu, s.after.rssKb, s.after.peakRssKb,
                s.after.threads, cpu - baseCpu);
  }
  std::printf("RSS vs none: ");
  for (size_t i = 1; i < std::size(streams); ++i) {
    std::printf("%s %+ld kB%s", streams[i].name, streams[i].after.rssKb - streams[0].after.rssKb,
                i + 1 < std::size(streams) ? "; " : "\n");
  }
  for (Stream& s : streams) {
    for (auto& player : s.playerProcesses) player->Terminate();
    s.cli->Terminate();
  }
  return 0;
}
