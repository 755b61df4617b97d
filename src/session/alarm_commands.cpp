#include "session/alarm_commands.h"

#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/child_process.h"
#include "platform/deadline.h"

extern char** environ;

namespace qv {
namespace {

// A command starts from a clean environment: only what a notifier needs to find its programs,
// its user, its language and the desktop's session (notify-send) comes along. Everything else
// stays with us: server passwords and tokens travel in our environment (QUORVALET_PASSWORD...),
// and so may the secrets of whoever started us.
constexpr std::string_view kPassedOn[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR",
                                          "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                          "WAYLAND_DISPLAY"};
// The locale's parts (LC_ALL, LC_CTYPE, ...) come along too.
constexpr std::string_view kLocalePrefix = "LC_";
// A notifier finds its programs even when we were started without a PATH.
constexpr std::string_view kDefaultPath = "PATH=/usr/local/bin:/usr/bin:/bin";

bool PassedOn(std::string_view name) {
  if (name.starts_with(kLocalePrefix)) return true;
  for (const std::string_view passed : kPassedOn) {
    if (name == passed) return true;
  }
  return false;
}

// A program name in a status line: it comes from the operator's settings and may be anything.
constexpr size_t kMaxNameBytes = 100;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The characters a backslash keeps its meaning for inside "...", as in the shell.
bool EscapableInDoubleQuotes(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

// Control bytes become '?' (so the operator sees something was there), the C1 controls of
// UTF-8 too, since a terminal may act on them; a long name is cut on a character boundary.
std::string PrintableName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      out += '?';
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > kMaxNameBytes) {
    size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

// The system's text for an errno, in English whatever the locale (the status lines are), and
// safe on any thread.
std::string ErrorText(int error) {
  const char* text = ::strerrordesc_np(error);
  return text != nullptr ? text : "error " + std::to_string(error);
}

// "10" for 10 s, "0.5" for 500 ms: the limit as the operator set it.
std::string SecondsText(std::chrono::milliseconds duration) {
  const long long tenths = (duration.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

std::vector<std::string> CommandEnvironment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> env;
  bool path = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!PassedOn(name)) continue;
    bool replaced = false;
    for (const auto& [addedName, value] : added) replaced = replaced || addedName == name;
    if (replaced) continue;
    env.emplace_back(entry);
    path = path || name == "PATH";
  }
  for (const auto& [name, value] : added) {
    env.push_back(name + "=" + value);
    path = path || name == "PATH";
  }
  if (!path) env.emplace_back(kDefaultPath);
  return env;
}

}  // namespace

std::optional<std::vector<std::string>> SplitCommandLine(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // also for a word that is only "" or ''
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      word += text[i];
    } else if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return std::nullopt;
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && EscapableInDoubleQuotes(text[i + 1])) ++i;
        word += text[i];
      }
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

AlarmCommands::AlarmCommands(Report report, std::chrono::milliseconds killAfter)
    : report_(std::move(report)), killAfter_(killAfter) {
  try {
    thread_ = std::thread([this] { Serve(); });
  } catch (const std::system_error& e) {
    // Out of threads: every Run says so, and the stream goes on without its notifier.
    threadError_ = e.code().value();
  }
}

AlarmCommands::~AlarmCommands() {
  if (!thread_.joinable()) return;
  stop_.Set();
  thread_.join();
}

void AlarmCommands::Run(AlarmCommandRun run) {
  if (run.argv.empty()) return;
  if (!thread_.joinable()) {
    if (report_) report_("The " + run.what + " command could not start: " + ErrorText(threadError_) + ".");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= kMaxWaiting) {
      dropped_.push_back(std::move(waiting_.front().what));
      waiting_.pop_front();
    }
    waiting_.push_back(std::move(run));
  }
  wake_.Set();
}

void AlarmCommands::Serve() {
  Event* events[] = {&stop_, &wake_};
  for (;;) {
    std::vector<std::string> dropped;
    std::optional<AlarmCommandRun> next;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(dropped_);
      if (!waiting_.empty()) {
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (stop_.IsSet()) return;
    // A report callback that throws, or memory that runs out, costs one command its line, not
    // the program its stream; the commands after it still get their turn.
    try {
      for (const std::string& what : dropped) {
        if (report_) {
          report_("The " + what + " command was dropped: " + std::to_string(kMaxWaiting) +
                  " alarm commands were already waiting.");
        }
      }
      if (next) RunOne(*next);
    } catch (...) {
    }
    if (next) continue;
    const WaitResult woke = WaitForAny(events, -1);
    if (woke.kind == WaitResult::Kind::Event && woke.eventIndex == 0) return;
  }
}

void AlarmCommands::RunOne(const AlarmCommandRun& run) {
  const std::string command = "The " + run.what + " command";
  ChildProcess child;
  if (const int error = child.Start(run.argv, CommandEnvironment(run.env)); error != 0) {
    if (report_) {
      report_(command + " could not start: " + PrintableName(run.argv[0]) + ": " + ErrorText(error) + ".");
    }
    return;
  }
  const auto deadline = SteadyClock::now() + killAfter_;
  Event* events[] = {&stop_};
  for (;;) {
    const WaitResult r = WaitForAny(events, MsLeft(deadline), child.pidfd(), SocketInterest::Readable);
    if (r.kind == WaitResult::Kind::Socket) break;
    if (r.kind == WaitResult::Kind::Event) {
      // Stopping the stream: the child's destructor ends its group, and the operator, who
      // pressed STOP, needs no line about it.
      return;
    }
    if (r.kind == WaitResult::Kind::Timeout || SteadyClock::now() >= deadline) {
      child.Stop();
      if (report_) report_(command + " ran for " + SecondsText(killAfter_) + " s and was stopped.");
      return;
    }
  }
  const std::optional<ChildEnd> end = child.TryReap();
  if (!end || end->succeeded() || !report_) return;
  report_(command + " failed (" + (end->bySignal ? "signal " : "exit status ") + std::to_string(end->value) + ").");
}

}  // namespace qv
