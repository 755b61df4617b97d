// The control port's server with a made-up stream behind it, for working on the page and its
// browser checks without a sound input or a server to stream to:
//
//   control_page_server [PORT]
//
// listens on 127.0.0.1:PORT (0 or none: any free port), prints "Control: http://127.0.0.1:PORT/"
// and serves until SIGINT or SIGTERM. Its meters step between -6 and -12 dBFS every second (the
// held peak follows the louder step for half a second), as a tone played alternately at half and
// at a quarter of full scale would; one output is connected; a title POSTed to /title is shown.
// The real program behind the port is what the tests use; this is a bench for the page alone.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "control/control_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr float kLoudDb = -6.0f;
constexpr float kQuietDb = -12.0f;
constexpr std::chrono::milliseconds kStep{1000};
constexpr std::chrono::milliseconds kHold{500};

struct MadeUpStream {
  Clock::time_point started = Clock::now();
  std::mutex mutex;
  std::string title = "Before the first song";

  // The step's level, and the held peak: the loud step's for kHold after it ended.
  qv::LevelRecord Levels() const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    const bool loud = (since / kStep) % 2 == 0;
    const bool held = loud || since % kStep < kHold;
    const float level = loud ? kLoudDb : kQuietDb;
    const float hold = held ? kLoudDb : kQuietDb;
    return qv::LevelRecord{level, level, hold, hold};
  }

  qv::ControlView View() {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    qv::ControlView view;
    view.streaming = true;
    const long long s = since.count();
    char time[64];
    std::snprintf(time, sizeof time, "Encoding time: %lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    view.statusLines = {"Connected", time, "127.0.0.1:8000/live.aac"};
    qv::OutputStatus output;
    output.output = 0;
    output.name = "main";
    output.connected = true;
    output.stats.connected = true;
    output.stats.bytesSent = static_cast<uint64_t>(s) * 6000;
    output.stats.unitsSent = static_cast<uint64_t>(s) * 31;
    output.stats.bitsPerSecond = 48000.0;
    output.stats.rateWindow = std::chrono::milliseconds(std::min<long long>(s, 10) * 1000);
    output.stats.connectedTime = std::chrono::duration_cast<std::chrono::milliseconds>(since);
    output.stats.totalConnectedTime = output.stats.connectedTime;
    output.stats.listeners = 2;
    view.outputs.push_back(output);
    view.programme.channels = 2;
    view.programme.measured = std::chrono::duration_cast<std::chrono::milliseconds>(since);
    view.levels = Levels();
    std::lock_guard lock(mutex);
    view.title = title;
    return view;
  }
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads start, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qv::ControlConfig config;
  config.port = argc > 1 ? std::atoi(argv[1]) : 0;
  MadeUpStream stream;
  qv::ControlHooks hooks;
  hooks.view = [&stream] { return stream.View(); };
  hooks.levels = [&stream] { return stream.Levels(); };
  hooks.pushTitle = [&stream](std::string title) {
    std::lock_guard lock(stream.mutex);
    stream.title = std::move(title);
    return true;
  };
  qv::ControlServer server;
  if (server.Start(config, std::move(hooks)) != qv::ControlStartResult::Started) {
    std::fprintf(stderr, "control_page_server: cannot listen on 127.0.0.1:%d\n", config.port);
    return 1;
  }
  std::printf("Control: http://127.0.0.1:%d/\n", server.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}
