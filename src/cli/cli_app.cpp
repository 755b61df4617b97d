#include "cli/cli_app.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <ostream>

#include "platform/sound_input.h"
#include "session/encoder_session.h"
#include "session/session_factory.h"
#include "settings/settings_store.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// Hands notifications from the worker threads to the front end's own loop.
class QueueObserver : public SessionObserver {
 public:
  void Notify(Notification n) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(n));
    }
    cv_.notify_one();
  }
  std::optional<Notification> Next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [this] { return !queue_.empty(); })) return std::nullopt;
    Notification n = std::move(queue_.front());
    queue_.pop_front();
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Notification> queue_;
};

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void PrintLevels(std::ostream& err, const LevelRecord& r) {
  err << std::fixed << std::setprecision(1) << "Levels L " << r.leftPeak << " (hold " << r.leftHold
      << ") R " << r.rightPeak << " (hold " << r.rightHold << ") dB\n";
  err.unsetf(std::ios::floatfield);
}

}  // namespace

std::string DestinationText(int destinationIndex, const std::string& url, int port,
                            const std::string& fileName, const std::string& multicastAddress) {
  switch (StreamTypeFromDestinationIndex(destinationIndex)) {
    case kStreamRtspUnicast: return url + "/" + fileName;
    case kStreamRtpMulticast: return multicastAddress;
    case kStreamShoutcast: return url + ":" + std::to_string(port);
    case kStreamIcecast2: return url + ":" + std::to_string(port) + "/" + fileName;
    default: return {};
  }
}

int RunCli(const CliOptions& options, std::ostream& out, std::ostream& err,
           const std::atomic<bool>& interrupted) {
  if (options.help) {
    out << CliUsage("quorvalet-encoder-cli");
    return 0;
  }
  if (options.listPresets) {
    for (size_t i = 0; i < kEncoderPresets.size(); ++i) out << i << '\t' << kEncoderPresets[i].displayText << '\n';
    return 0;
  }
  if (options.listDevices) {
    const std::vector<SoundDevice> devices = EnumerateSoundDevices();
    for (size_t i = 0; i < devices.size(); ++i) out << i << '\t' << devices[i].name << '\n';
    if (devices.empty()) err << "No sound devices found\n";
    return devices.empty() ? 1 : 0;
  }

  const SettingsStore store = options.settingsFile ? SettingsStore(*options.settingsFile) : SettingsStore();
  Settings settings = store.Load();

  DialogValues v;
  v.destinationIndex = options.destination.value_or(settings.streamMethod);
  v.url = options.url.value_or(settings.url);
  const StreamType type = StreamTypeFromDestinationIndex(v.destinationIndex);
  const std::string host = RemoveAll(v.url, type == kStreamRtspUnicast ? "rtsp://" : "http://");
  if (type != kStreamRtpMulticast && host.empty()) {
    // A first run has no server: say what is missing instead of retrying an empty host.
    err << "No server to stream to: give --destination and --url (and --port), or store them in "
        << store.FilePath() << ".\n\n"
        << CliUsage("quorvalet-encoder-cli");
    return 2;
  }

  const std::vector<SoundDevice> devices = EnumerateSoundDevices();
  if (options.device) {
    auto device = ResolveSoundDevice(*options.device);
    if (!device) {
      err << "Unknown sound device: " << *options.device << " (see --list-devices)\n";
      return 2;
    }
    v.deviceKey = device->key;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].key == device->key) v.deviceId = static_cast<int>(i);
    }
  } else {
    if (devices.empty()) {
      err << "No sound devices found\n";
      return 1;
    }
    v.deviceId = CheckedDeviceIndex(settings.audioPortNo, static_cast<int>(devices.size()));
    v.deviceKey = devices[static_cast<size_t>(v.deviceId)].key;
  }

  std::string password = settings.password;
  if (const char* env = std::getenv(kPasswordEnvironment); env != nullptr) {
    password = env;
  } else if (options.passwordFile) {
    auto line = ReadFirstLine(*options.passwordFile);
    if (!line) {
      err << "Cannot read the password file " << *options.passwordFile << "\n";
      return 2;
    }
    password = *line;
  }

  v.port = options.port.value_or(settings.port);
  v.fileName = options.fileName.value_or(settings.fileName);
  v.user = options.user.value_or(settings.user);
  v.password = password;
  v.presetIndex = options.preset.value_or(settings.encoder);
  v.name = options.name.value_or(settings.streamName);
  v.description = options.description.value_or(settings.streamDescription);
  v.genre = options.genre.value_or(settings.genre);
  v.title = options.title.value_or(settings.title);
  v.streamUrl = options.streamUrl.value_or(settings.streamUrl);
  v.directoryListing = options.isPublic.value_or(settings.directoryListing) != 0;
  v.metersOn = options.meters;
  v.multicastTtl = options.ttl.value_or(kDefaultMulticastTtl);

  std::optional<StreamParams> params;
  switch (StreamTypeFromDestinationIndex(v.destinationIndex)) {
    case kStreamShoutcast:
    case kStreamIcecast2: params = BuildHttpStreamParams(v); break;
    case kStreamRtspUnicast: params = BuildRtspStreamParams(v); break;
    case kStreamRtpMulticast: params = BuildMulticastStreamParams(v); break;
    default: break;
  }
  if (!params) {
    err << "Invalid preset or destination (see --list-presets and --help)\n";
    return 2;
  }
  QueueObserver observer;
  std::unique_ptr<CEncoderSession> session = CreateSession(params->type, observer);
  if (!session) {
    err << kOutOfResourcesText << "\n";
    return 1;
  }
  session->StartSession(*params);

  const bool bounded = options.durationSeconds.has_value();
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(options.durationSeconds.value_or(0) * 1000));
  auto lastLevels = Clock::time_point{};
  constexpr auto kLevelPrintInterval = std::chrono::milliseconds(500);
  int status = 0;
  bool running = true;
  while (running) {
    if (interrupted || (bounded && Clock::now() >= deadline)) break;
    if (options.meters && Clock::now() - lastLevels >= kLevelPrintInterval) {
      lastLevels = Clock::now();
      PrintLevels(err, session->CurrentLevels());
    }
    auto n = observer.Next(std::chrono::milliseconds(100));
    if (!n) {
      // The session gives up on its own only after a reported error or a stop.
      if (session->HasEnded()) running = false;
      continue;
    }
    switch (n->id) {
      case WM_SESSION_STATUS:
        if (n->wParam == kStepConnected) {
          err << SessionStepText(kStepConnected) << ": "
              << DestinationText(v.destinationIndex, v.url, v.port, v.fileName, n->text) << '\n';
        } else {
          err << SessionStepText(static_cast<int>(n->wParam)) << '\n';
        }
        break;
      case WM_CONNECTION_LOST:
        err << kDisconnectedText << '\n' << ConnectionLostText(n->wParam) << '\n';
        break;
      case WM_TITLE_SENT:
        err << "Title: " << n->text << '\n';
        break;
      case WM_SESSION_ERROR:
        err << SessionErrorText(static_cast<int>(n->wParam)) << '\n';
        status = 1;
        running = false;
        break;
      default:
        break;
    }
    err.flush();
  }
  session->StopSession();
  session.reset();
  err << kDisconnectedText << '\n';
  return status;
}

}  // namespace qv
