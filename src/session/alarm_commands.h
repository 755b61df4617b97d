// The operator's notifier hooks: the command run when the programme goes silent and the one run
// when sound is back. They run on a thread of their own, one at a time, each with a time limit,
// so a slow mail server or a hung script never holds up the stream; what goes wrong with them
// comes back as a status line, never as a stop of the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event.h"

namespace qv {

// The words of a command line as the operator types it in the settings or after --on-silence:
// blanks separate words, '...' is taken as it is, "..." keeps blanks and lets a backslash escape
// only " \ $ and `, and outside quotes a backslash escapes the next character. Nothing else is
// special: no variables, wildcards, ~, pipes or redirections, since no shell ever sees the line.
// nullopt for an unclosed quote or a lone backslash at the end; no words for a blank line.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view text);

struct AlarmCommandRun {
  std::string what;               // its name in the status lines: "on-silence", "on-sound"
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::vector<std::pair<std::string, std::string>> env;  // added to the command's environment
};

class AlarmCommands {
 public:
  // Gets one status line, ending in a full stop, on the runner's thread (on the caller's only
  // when no thread could be made for the runner).
  using Report = std::function<void(std::string line)>;

  // Commands that may wait behind the running one; alarms that come faster than their commands
  // end are old news, so the oldest waiting one gives way.
  static constexpr size_t kMaxWaiting = 4;

  explicit AlarmCommands(Report report, std::chrono::milliseconds killAfter = std::chrono::seconds(10));
  // Stops the running command's group and drops the waiting ones; bounded by the child's
  // SIGTERM grace and reap time, well within 3 s. Reports nothing more.
  ~AlarmCommands();
  AlarmCommands(const AlarmCommands&) = delete;
  AlarmCommands& operator=(const AlarmCommands&) = delete;

  // Queues the command and returns at once: the audio session calls it. A run without argv
  // is ignored (no command set).
  //
  // The command's environment is a clean one, plus run.env: of ours (as it is when the command
  // starts) only PATH, HOME, USER, LOGNAME, the locale's variables, TZ, TMPDIR and the desktop
  // session's (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, DISPLAY, WAYLAND_DISPLAY) come along,
  // never a password or token; PATH is /usr/local/bin:/usr/bin:/bin when we have none.
  void Run(AlarmCommandRun run);

 private:
  void Serve();
  void RunOne(const AlarmCommandRun& run);

  Report report_;
  std::chrono::milliseconds killAfter_;
  Event wake_{Event::Mode::AutoReset};
  Event stop_{Event::Mode::ManualReset};
  std::mutex mutex_;
  std::deque<AlarmCommandRun> waiting_;  // under mutex_
  std::vector<std::string> dropped_;     // under mutex_: the names of runs that gave way
  int threadError_ = 0;                  // why there is no thread, when there is none
  std::thread thread_;
};

}  // namespace qv
