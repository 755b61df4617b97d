// Child processes for the tests: started with this process's environment plus chosen
// variables, stdout and stderr into files, waited for with a bound, signalled and ended by
// their own process id only. A child also gets a death signal (SIGKILL unless chosen
// otherwise) when the thread that started it ends, so a crashed test leaves nothing behind.
// Beside them, what their callers read: a child's files, its log, the programs on PATH.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::test {

inline std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// CPU time a process has used so far, user and system, in seconds, from /proc; negative when it
// cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  const std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: the state is field 3; utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A signal mask line of a /proc/<pid>/status text ("SigBlk", "SigIgn", ...): bit n-1 for
// signal n; nullopt when the text has no such line.
inline std::optional<uint64_t> StatusMask(const std::string& status, const std::string& field) {
  const size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
}

// The bytes of a file; empty when it cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  const std::string text = ReadTextFile(path);
  return {text.begin(), text.end()};
}

// The full path of an executable program on PATH, or empty when it is not installed.
inline std::string FindOnPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Occurrences of needle in text.
inline int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Entries of a /proc folder of a process: "task" (threads) or "fd" (descriptors); -1 when gone.
inline int CountProcEntries(pid_t pid, const char* what) {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

// Time a child gets to end after SIGTERM before it is killed.
inline constexpr int kChildTerminateGraceMs = 5000;

// How a child is started and ended, beyond its arguments and files.
struct ChildOptions {
  // Sent to the child when the thread that started it ends; 0 for none. A server that should
  // clean up after itself can ask for SIGTERM.
  int deathSignal = SIGKILL;
  // Log files are appended to rather than emptied: for logs shared by several children or by
  // one child started again.
  bool appendToLogs = false;
  int terminateGraceMs = kChildTerminateGraceMs;
};

class ChildProcess {
 public:
  static constexpr int kTerminateGraceMs = kChildTerminateGraceMs;

  ChildProcess() = default;
  explicit ChildProcess(const ChildOptions& options) : options_(options) {}
  ~ChildProcess() { Terminate(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path, or a name looked up on PATH) with this process's environment,
  // `setEnv` added or replaced, and `unsetEnv` removed. stdin reads /dev/null.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& setEnv,
             const std::vector<std::string>& unsetEnv, const std::filesystem::path& stdoutPath,
             const std::filesystem::path& stderrPath) {
    return Launch(argv, setEnv, unsetEnv, stdoutPath, &stderrPath);
  }

  // Starts argv[0] with this process's environment, stdout and stderr both into logPath.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& logPath) {
    return Launch(argv, {}, {}, logPath, nullptr);
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }

  // Waits at most timeoutMs for the child to end. Its exit code, or 128 + the signal that
  // ended it; nullopt while it still runs. Once reaped, later calls return the same value
  // until the next Start.
  std::optional<int> WaitExit(int timeoutMs) {
    if (exitCode_) return exitCode_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode_;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM, then SIGKILL after the grace time. Safe when already ended.
  void Terminate() {
    if (pid_ <= 0) return;
    Signal(SIGTERM);
    if (WaitExit(options_.terminateGraceMs)) return;
    Kill();
  }

  // SIGKILL at once, for a helper that overran its time and has nothing to save.
  void Kill() {
    if (pid_ <= 0) return;
    Signal(SIGKILL);
    WaitExit(options_.terminateGraceMs);
  }

 private:
  // stderrPath null: stderr shares stdout's file (one open file, so the two streams do not
  // write over each other).
  bool Launch(const std::vector<std::string>& argv, const std::map<std::string, std::string>& setEnv,
              const std::vector<std::string>& unsetEnv, const std::filesystem::path& stdoutPath,
              const std::filesystem::path* stderrPath) {
    if (pid_ > 0 || argv.empty()) return false;
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool drop = setEnv.count(name) != 0;
      for (const std::string& u : unsetEnv) drop = drop || u == name;
      if (!drop) envText.push_back(entry);
    }
    for (const auto& [name, value] : setEnv) envText.push_back(name + "=" + value);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int logFlags = O_WRONLY | O_CREAT | O_CLOEXEC | (options_.appendToLogs ? O_APPEND : O_TRUNC);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(stdoutPath.c_str(), logFlags, 0600);
    const int err = stderrPath != nullptr ? ::open(stderrPath->c_str(), logFlags, 0600) : out;
    const int deathSignal = options_.deathSignal;
    const pid_t parent = ::getpid();
    const pid_t pid = (in >= 0 && out >= 0 && err >= 0) ? ::fork() : -1;
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (deathSignal != 0) {
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        if (::getppid() != parent) ::_exit(126);
      }
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    for (int fd : {in, out}) {
      if (fd >= 0) ::close(fd);
    }
    if (err >= 0 && err != out) ::close(err);
    if (pid < 0) return false;
    pid_ = pid;
    exitCode_.reset();
    started_ = std::chrono::steady_clock::now();
    return true;
  }

  ChildOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::chrono::steady_clock::time_point started_{};
};

// Runs a short helper program to its end: its exit code, or nullopt when it did not finish
// within timeoutMs (it is then killed).
inline std::optional<int> RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& stdoutPath,
                                   const std::filesystem::path& stderrPath, int timeoutMs) {
  ChildProcess child;
  if (!child.Start(argv, {}, {}, stdoutPath, stderrPath)) return std::nullopt;
  return child.WaitExit(timeoutMs);
}

// Polls a log file until needle occurs `count` times: true then; false after timeoutMs or
// when `process` (if given) has ended without it.
inline bool WaitForText(const std::filesystem::path& path, const std::string& needle, int count, int timeoutMs,
                        ChildProcess* process = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (CountOf(ReadTextFile(path), needle) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (process != nullptr && !process->running()) return CountOf(ReadTextFile(path), needle) >= count;
    if (process != nullptr) process->WaitExit(0);  // reaps it if it has ended
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qv::test
