#include "sound_server.h"

#include <alsa/asoundlib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

// The server is up in well under a second here; 10 s covers a loaded CI machine.
constexpr int kStartTimeoutMs = 10000;
// One `pactl info` round trip; a server that is up answers in milliseconds.
constexpr int kProbeTimeoutMs = 2000;
constexpr int kProbeRetryMs = 100;
// Time a process gets to end after SIGTERM before it is killed.
constexpr int kTerminateGraceMs = 3000;

// The server and its helpers are sent SIGTERM when the thread that started them ends, so a
// test that dies takes them along. Their logs are appended to: every pacat writes to one.
constexpr ChildOptions kChildOptions{.deathSignal = SIGTERM, .appendToLogs = true,
                                     .terminateGraceMs = kTerminateGraceMs};

// Starts argv[0] (looked up on PATH) as `child`, stdout and stderr going to logPath. False
// when the program is not installed or cannot be started.
bool Spawn(ChildProcess& child, const std::vector<std::string>& argv, const std::string& logPath) {
  return !FindOnPath(argv.at(0)).empty() && child.Start(argv, logPath);
}

}  // namespace

SoundServer::SoundServer() : server_(kChildOptions) {}
SoundServer::~SoundServer() { Stop(); }

const std::filesystem::path& SoundServer::Dir() const {
  static const std::filesystem::path kNone;
  return dir_ ? dir_->path() : kNone;
}

void SoundServer::SetEnvironment() {
  savedEnvironment_.clear();
  const std::pair<const char*, std::string> variables[] = {
      {"HOME", Home().string()},
      {"XDG_RUNTIME_DIR", (Dir() / "run").string()},
      {"PULSE_SERVER", ServerAddress()},
  };
  for (const auto& [name, value] : variables) {
    const char* old = ::getenv(name);
    savedEnvironment_.push_back({name, old != nullptr ? std::optional<std::string>(old)
                                                      : std::nullopt});
    ::setenv(name, value.c_str(), 1);
  }
}

void SoundServer::RestoreEnvironment() {
  for (const SavedVariable& v : savedEnvironment_) {
    if (v.value) {
      ::setenv(v.name.c_str(), v.value->c_str(), 1);
    } else {
      ::unsetenv(v.name.c_str());
    }
  }
  savedEnvironment_.clear();
}

bool SoundServer::Start() {
  if (IsRunning()) return true;
  error_.clear();
  dir_.emplace("qv-sound");
  if (!dir_->ok()) {
    error_ = "cannot make a temporary folder";
    dir_.reset();
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(Home(), ec);
  std::filesystem::create_directories(Dir() / "run", ec);
  if (ec) {
    error_ = "cannot create folders in " + Dir().string();
    Stop();
    return false;
  }
  SetEnvironment();
  if (!Launch()) {
    Stop();
    return false;
  }
  // ALSA chose its "default" PCM when it first read its configuration, depending on whether a
  // server was running; let it read again now that this one is.
  snd_config_update_free_global();
  return true;
}

bool SoundServer::Launch() {
  const std::string log = (Dir() / "pulseaudio.log").string();
  const bool started = Spawn(
      server_,
      {"pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
       "--exit-idle-time=-1", "--disallow-exit=yes", "--log-target=file:" + log,
       "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + (Dir() / "native").string(),
       "-L", std::string("module-null-sink sink_name=") + kSinkName + " rate=" +
                 std::to_string(kSinkRate) + " channels=" + std::to_string(kSinkChannels) +
                 " format=s16le"},
      (Dir() / "pulseaudio.out").string());
  if (!started) {
    error_ = "cannot start pulseaudio (is it installed?)";
    return false;
  }
  if (!WaitUntilAnswering()) {
    error_ += " log: " + ReadTextFile(log) + ReadTextFile(Dir() / "pulseaudio.out");
    return false;
  }
  return true;
}

void SoundServer::KillServer() {
  StopPlayers();
  server_.Kill();
}

bool SoundServer::Resume() {
  if (IsRunning()) return true;
  if (!dir_) return Start();
  error_.clear();
  return Launch();
}

bool SoundServer::WaitUntilAnswering() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    if (server_.WaitExit(0)) {
      error_ = "pulseaudio exited at start-up";
      return false;
    }
    ChildProcess probe(kChildOptions);
    if (!Spawn(probe, {"pactl", "info"}, "/dev/null")) {
      error_ = "cannot start pactl";
      return false;
    }
    const std::optional<int> code = probe.WaitExit(kProbeTimeoutMs);
    if (!code) {
      probe.Terminate();
    } else if (*code == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kProbeRetryMs));
  }
  error_ = "pulseaudio did not answer within " + std::to_string(kStartTimeoutMs) + " ms";
  return false;
}

void SoundServer::Stop() {
  StopPlayers();
  server_.Terminate();
  RestoreEnvironment();
  if (dir_) {
    dir_.reset();
    // Forget any .asoundrc read from the folder just removed.
    snd_config_update_free_global();
  }
}

std::filesystem::path SoundServer::WriteRawFile(const std::string& fileName,
                                                std::span<const uint8_t> bytes) {
  const std::filesystem::path path = Dir() / fileName;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out ? path : std::filesystem::path();
}

std::filesystem::path SoundServer::WriteRawPcm(const std::string& fileName,
                                               std::span<const int16_t> samples) {
  return WriteRawFile(fileName, {reinterpret_cast<const uint8_t*>(samples.data()),
                                 samples.size_bytes()});
}

bool SoundServer::WriteAsoundrc(const std::string& pcmName, const std::filesystem::path& infile,
                                const std::string& description) {
  std::ofstream out(Home() / ".asoundrc", std::ios::trunc);
  out << "pcm." << pcmName << " {\n"
      << "  type file\n"
      << "  slave.pcm \"pulse\"\n"
      << "  file \"/dev/null\"\n"
      << "  infile \"" << infile.string() << "\"\n"
      << "  format \"raw\"\n"
      << "  hint { show on description \"" << description << "\" }\n"
      << "}\n";
  out.close();
  if (!out) return false;
  snd_config_update_free_global();
  return true;
}

bool SoundServer::UseFileInput(const std::string& fileName, std::span<const int16_t> samples) {
  const std::filesystem::path raw = WriteRawPcm(fileName, samples);
  return !raw.empty() && WriteAsoundrc(kFileInputPcm, raw, kFileInputDescription);
}

bool SoundServer::PlayIntoSink(const std::filesystem::path& rawFile, int rate, int channels) {
  auto player = std::make_unique<ChildProcess>(kChildOptions);
  if (!Spawn(*player,
             {"pacat", "--playback", "--raw", "--format=s16le", "--rate=" + std::to_string(rate),
              "--channels=" + std::to_string(channels), std::string("--device=") + kSinkName,
              rawFile.string()},
             (Dir() / "pacat.log").string())) {
    return false;
  }
  players_.push_back(std::move(player));
  return true;
}

void SoundServer::StopPlayers() {
  for (auto& player : players_) player->Terminate();
  players_.clear();
}

}  // namespace qv::test
