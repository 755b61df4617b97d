#include "sound_server.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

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

std::string FindProgram(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Starts argv[0] (looked up on PATH) with stdout and stderr going to logPath. The child is
// sent SIGTERM when the calling thread ends, so a test that dies takes it along.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  const std::string program = FindProgram(argv.at(0));
  if (program.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(program.c_str(), args.data(), environ);
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  return pid;
}

// Waits up to timeoutMs for pid to end. True when it did; *status gets its wait status.
bool WaitExit(pid_t pid, int timeoutMs, int* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Terminate(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  ::kill(pid, SIGTERM);
  if (WaitExit(pid, kTerminateGraceMs, &status)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

SoundServer::SoundServer() = default;
SoundServer::~SoundServer() { Stop(); }

void SoundServer::SetEnvironment() {
  savedEnvironment_.clear();
  const std::pair<const char*, std::string> variables[] = {
      {"HOME", Home().string()},
      {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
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
  char pattern[] = "/tmp/qv-sound-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = pattern;
  std::error_code ec;
  std::filesystem::create_directories(Home(), ec);
  std::filesystem::create_directories(dir_ / "run", ec);
  if (ec) {
    error_ = "cannot create folders in " + dir_.string();
    Stop();
    return false;
  }
  SetEnvironment();

  const std::string log = (dir_ / "pulseaudio.log").string();
  serverPid_ = Spawn(
      {"pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
       "--exit-idle-time=-1", "--disallow-exit=yes", "--log-target=file:" + log,
       "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
       "-L", std::string("module-null-sink sink_name=") + kSinkName + " rate=" +
                 std::to_string(kSinkRate) + " channels=" + std::to_string(kSinkChannels) +
                 " format=s16le"},
      (dir_ / "pulseaudio.out").string());
  if (serverPid_ <= 0) {
    serverPid_ = -1;
    error_ = "cannot start pulseaudio (is it installed?)";
    Stop();
    return false;
  }
  if (!WaitUntilAnswering()) {
    error_ += " log: " + ReadFile(log) + ReadFile(dir_ / "pulseaudio.out");
    Stop();
    return false;
  }
  // ALSA chose its "default" PCM when it first read its configuration, depending on whether a
  // server was running; let it read again now that this one is.
  snd_config_update_free_global();
  return true;
}

bool SoundServer::WaitUntilAnswering() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(serverPid_, &status, WNOHANG) == serverPid_) {
      serverPid_ = -1;
      error_ = "pulseaudio exited at start-up";
      return false;
    }
    const pid_t probe = Spawn({"pactl", "info"}, "/dev/null");
    if (probe <= 0) {
      error_ = "cannot start pactl";
      return false;
    }
    if (!WaitExit(probe, kProbeTimeoutMs, &status)) {
      Terminate(probe);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kProbeRetryMs));
  }
  error_ = "pulseaudio did not answer within " + std::to_string(kStartTimeoutMs) + " ms";
  return false;
}

void SoundServer::Stop() {
  StopPlayers();
  Terminate(serverPid_);
  serverPid_ = -1;
  RestoreEnvironment();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
    // Forget any .asoundrc read from the folder just removed.
    snd_config_update_free_global();
  }
}

std::filesystem::path SoundServer::WriteRawFile(const std::string& fileName,
                                                std::span<const uint8_t> bytes) {
  const std::filesystem::path path = dir_ / fileName;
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

bool SoundServer::PlayIntoSink(const std::filesystem::path& rawFile, int rate, int channels) {
  const pid_t pid = Spawn({"pacat", "--playback", "--raw", "--format=s16le",
                           "--rate=" + std::to_string(rate),
                           "--channels=" + std::to_string(channels),
                           std::string("--device=") + kSinkName, rawFile.string()},
                          (dir_ / "pacat.log").string());
  if (pid <= 0) return false;
  players_.push_back(pid);
  return true;
}

void SoundServer::StopPlayers() {
  for (pid_t pid : players_) Terminate(pid);
  players_.clear();
}

}  // namespace qv::test
