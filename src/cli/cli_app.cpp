#include "cli/cli_app.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <variant>

#include "capture/sound_input.h"
#include "cli/cli_control.h"
#include "cli/cli_outputs.h"
#include "cli/cli_password.h"
#include "cli/cli_settings.h"
#include "cli/cli_status.h"
#include "desktop/mpris_title.h"
#include "desktop/password_keyring.h"
#include "metadata/metadata_runner.h"
#include "session/encoder_session.h"
#include "session/player_address.h"
#include "session/programme_line.h"
#include "session/server_address.h"
#include "session/session_factory.h"
#include "session/stream_request.h"
#include "session/stream_stats.h"
#include "settings/control_token.h"
#include "settings/settings_store.h"
#include "settings/stream_setup.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProgram = "quorvalet-encoder-cli";
// How often --meters prints the levels, and --stats the stream's figures.
constexpr auto kLevelPrintInterval = std::chrono::milliseconds(500);
constexpr auto kStatsPrintInterval = std::chrono::seconds(10);
// How long the loop waits for a notification before it looks at the clock and the flags.
constexpr auto kLoopStep = std::chrono::milliseconds(100);

// What the title source found, and its end, as the loop receives them.
struct TitleFound {
  std::optional<std::string> title;  // nullopt: hand the current title over again
};
struct TitleSourceFailed {
  MetadataFailure failure;
};
using LoopEvent = std::variant<Notification, TitleFound, TitleSourceFailed>;

// Hands notifications from the worker threads, and the title source's findings from its own
// threads, to the front end's own loop: the session takes titles only from that thread.
class QueueObserver : public SessionObserver {
 public:
  void Notify(Notification n) override {
    // Levels come with every block; --meters reads the session's current levels on its own
    // schedule instead, so the loop is not woken for each of them.
    if (n.event == SessionEvent::Levels) return;
    Push(std::move(n));
  }
  void Push(LoopEvent event) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(event));
    }
    cv_.notify_one();
  }
  std::optional<LoopEvent> Next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [this] { return !queue_.empty(); })) return std::nullopt;
    LoopEvent event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<LoopEvent> queue_;
};

// --- printing ------------------------------------------------------------------------------

// With --verbose, collects the sound libraries' messages, which arrive on any thread, so the
// front end's own thread prints them between its status lines. Without it they are dropped.
class LibraryLines {
 public:
  LibraryLines(bool verbose, std::ostream& err) : err_(err) {
    SetSoundLibraryLog(verbose ? SoundLibraryLog([this](const std::string& line) { Add(line); }) : nullptr);
  }
  ~LibraryLines() {
    SetSoundLibraryLog(nullptr);
    Print();
  }
  LibraryLines(const LibraryLines&) = delete;
  LibraryLines& operator=(const LibraryLines&) = delete;

  // On the front end's thread.
  void Print() {
    std::deque<std::string> lines;
    {
      std::lock_guard lock(mutex_);
      lines.swap(lines_);
    }
    for (const std::string& line : lines) err_ << line << '\n';
    err_.flush();
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }

  std::ostream& err_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

// --- options to request --------------------------------------------------------------------

// Answers the options that only list something; nullopt when the options ask for a stream.
std::optional<int> RunListing(const CliOptions& options, std::ostream& out, std::ostream& err) {
  if (options.help) {
    out << CliUsage(kProgram);
    return kExitStopped;
  }
  if (options.version) {
    out << kProgram << ' ' << kProgramVersion << '\n';
    return kExitStopped;
  }
  if (options.listPresets) {
    for (size_t i = 0; i < kEncoderPresets.size(); ++i) out << i << '\t' << kEncoderPresets[i].displayText << '\n';
    return kExitStopped;
  }
  if (options.listDevices) {
    const std::vector<SoundDevice> devices = EnumerateSoundDevices();
    for (size_t i = 0; i < devices.size(); ++i) out << i << '\t' << devices[i].name << '\n';
    if (devices.empty()) err << "No sound devices found\n";
    return devices.empty() ? kExitStreamError : kExitStopped;
  }
  return std::nullopt;
}

// The sound input the options or the stored index name, as its back-end key; an exit
// status when there is none.
std::variant<std::string, int> ChooseDevice(const CliOptions& options, const StreamSettings& stored,
                                            std::ostream& err) {
  if (options.device) {
    const std::optional<SoundDevice> device = ResolveSoundDevice(*options.device);
    if (!device) {
      err << "Unknown sound device: " << *options.device << " (see --list-devices)\n";
      return kExitUsage;
    }
    return device->key;
  }
  const std::vector<SoundDevice> devices = EnumerateSoundDevices();
  if (devices.empty()) {
    err << "No sound devices found\n";
    return kExitStreamError;
  }
  const int index = CheckedDeviceIndex(stored.deviceIndex, static_cast<int>(devices.size()));
  return devices[static_cast<size_t>(index)].key;
}

// The keyring's entries, each when the keyring answers and holds one.
KeyringLookup ReadKeyring(const PasswordKeyring& keyring) {
  return [&keyring](const std::string& key) -> std::optional<std::string> {
    PasswordKeyring::ReadResult entry = keyring.Read(key);
    if (entry.outcome != PasswordKeyring::Outcome::Done) return std::nullopt;
    return std::move(entry.password);
  };
}

// The server password of output `index` in the order --help gives (cli/cli_password.h), into
// its destination; an exit status when the named file cannot be read, or when the only
// password there is was stored for another server than the one the options name. The keyring
// is asked for the entry of the server the output streams to, and only when that destination
// sends a password: multicast and serving only send none.
std::optional<int> ChoosePassword(const CliOptions& options, std::vector<RunOutput>& outputs, size_t index,
                                  const PasswordKeyring& keyring, std::ostream& err) {
  RunOutput& output = outputs[index];
  DestinationSettings& to = output.settings.destination;
  SecretSources sources;
  if (output.isMain) {
    sources = MainPasswordSources(options, to, output.stored.value_or(DestinationSettings{}), ReadKeyring(keyring));
  } else {
    sources = OutputPasswordSources(options, output, ReadKeyring(keyring));
    // One variable for two outputs: the password in it cannot be meant for both servers.
    if (!sources.file && std::getenv(sources.environment.c_str()) != nullptr) {
      if (const std::optional<std::string> other = SharedPasswordVariable(outputs, index)) {
        err << Tagged(output.settings.name, sources.environment + " would be the password of both " +
                                                output.settings.name + " and " + *other +
                                                ": give each its own with --output-password-file NAME=FILE\n");
        return kExitUsage;
      }
    }
  }
  // A further output's refusal names it, as its status lines do.
  std::ostringstream why;
  std::optional<ChosenSecret> password = ChooseSecret(sources, "password", why);
  err << (output.isMain ? why.str() : Tagged(output.settings.name, why.str()));
  if (!password) return kExitUsage;
  to.password = std::move(password->value);
  return std::nullopt;
}

// The password players give the built-in RTSP server, into `serve`; an exit status when its
// file cannot be read or the login is half given.
std::optional<int> ChooseServePassword(const CliOptions& options, ServeSettings& serve, std::ostream& err) {
  // The same order as the server password's, less the keyring: this one is kept in the file.
  std::optional<ChosenSecret> password = ChooseSecret(
      {options.servePasswordFile, kServePasswordEnvironment, nullptr, serve.password, std::nullopt}, "serve password",
      err);
  if (!password) return kExitUsage;
  serve.password = std::move(password->value);
  // The server asks for a login only with both; with one of them alone it would let every
  // player in, which is not what the operator who set one meant.
  if (serve.user.empty() != serve.password.empty()) {
    err << (serve.user.empty() ? "A serve password is set but no serve user: give --serve-user USER"
                               : "--serve-user needs a serve password: set " + std::string(kServePasswordEnvironment) +
                                     " or give --serve-password-file FILE")
        << "\n";
    return kExitUsage;
  }
  return std::nullopt;
}

// The checks of one output's destination before anything starts, with its address and port
// as the checks take them put in; an exit status when it could only fail or retry for ever.
// Output 1 says what it always said; a further output's lines carry its name.
std::optional<int> CheckDestination(RunOutput& output, bool first, bool serving, const SettingsStore& store,
                                    std::ostream& err) {
  DestinationSettings& to = output.settings.destination;
  const DestinationTraits& destination = TraitsOf(to.method);
  const std::string& name = output.settings.name;
  std::ostringstream why;
  if (destination.needsServer && ServerHost(to.url, to.method).empty()) {
    // A first run has no server: say what is missing instead of retrying an empty host.
    if (output.isMain) {
      err << "No server to stream to: give --destination and --url (and --port), or store them in "
          << store.FilePath() << ".\n\n"
          << CliUsage(kProgram);
      return kExitUsage;
    }
    why << "No server to stream to: give --url (and --port) after --add-output " << name;
    if (!output.added) why << ", or store them in its group of " << store.FilePath();
    why << ".\n";
  } else if (destination.family == StreamFamily::Http && !destination.tls && IsHttpsUrl(to.url)) {
    // Streaming in clear text is not what https:// asked for.
    why << "SHOUTcast servers take no https:// address: TLS works with --destination icecast only\n";
  } else if (to.method == Destination::ServeOnly && !(first && serving)) {
    why << (first ? "--destination none streams only to RTSP players: add --serve-rtsp PORT\n"
                  : "A further output streams to a destination: none is output 1's alone\n");
  } else if (destination.needsServer) {
    std::string error;
    const std::optional<ServerAddress> server =
        CheckServerAddress(to.url, output.urlGiven, to.port, output.portGiven, error);
    if (server) {
      to.url = server->url;
      to.port = server->port;
      return std::nullopt;
    }
    why << error << '\n';
  } else {
    return std::nullopt;
  }
  err << (output.isMain ? why.str() : Tagged(name, why.str()));
  return kExitUsage;
}

// The stream the stored settings with the options laid over them give, made as the window
// makes it; an exit status when something needed is missing.
// With destinationOnly, only the destinations' fields count (no device, no password).
std::variant<StreamSetup, int> BuildSetup(const CliOptions& options, const SettingsStore& store,
                                          const Settings& stored, const PasswordKeyring& keyring, std::ostream& err,
                                          bool destinationOnly) {
  const Settings laid = WithOptions(options, stored);
  std::string error;
  std::optional<std::vector<RunOutput>> outputs = OutputsToRun(options, laid, stored, error);
  if (!outputs) {
    err << error << '\n';
    return kExitUsage;
  }
  for (size_t i = 0; i < outputs->size(); ++i) {
    if (std::optional<int> status = CheckDestination((*outputs)[i], i == 0, laid.serve.enabled, store, err)) {
      return *status;
    }
  }
  const bool anyHttps = std::any_of(outputs->begin(), outputs->end(),
                                    [](const RunOutput& o) { return IsHttpsUrl(o.settings.destination.url); });
  if ((options.tlsCaFile || options.tlsInsecure) && !anyHttps) {
    // The operator asked for TLS, and these addresses would carry the stream and the password
    // in clear text. Only the options count: a stored TLS setting beside a plain address is
    // left over from another server and asks for nothing on this run.
    const char* option = options.tlsCaFile ? "--tls-ca" : "--tls-insecure";
    if (outputs->size() == 1) {
      err << option << " is for an https:// server, and \"" << outputs->front().settings.destination.url
          << "\" is none: the stream and its password would go in clear text. Give --url https://HOST (Icecast2) "
             "or leave the TLS option out\n";
    } else {
      err << option << " is for an https:// server, and no output's address is one: the streams and their "
             "passwords would go in clear text. Give an output --url https://HOST (Icecast2) or leave the TLS "
             "option out\n";
    }
    return kExitUsage;
  }
  const std::string& mainName = outputs->front().settings.name;
  if (destinationOnly) {
    for (RunOutput& output : *outputs) output.settings.destination.password.clear();
    StreamSetup setup = MakeStreamSetup(WithOutputsToRun(options, laid, *outputs), "");
    setup.request.mainOutputName = mainName;
    return setup;
  }

  std::variant<std::string, int> device = ChooseDevice(options, laid.stream, err);
  if (const int* status = std::get_if<int>(&device)) return *status;

  // Before the passwords: the RTSP user names its keyring entry.
  for (const RunOutput& output : *outputs) {
    const DestinationSettings& to = output.settings.destination;
    if (!TraitsOf(to.method).fields.user || RtspUserUsable(to.user)) continue;
    if (output.isMain) {
      err << kRtspUserControlText << " Give --user USER without them, or correct the stored User.\n";
    } else {
      err << Tagged(output.settings.name, std::string(kRtspUserControlText) + " Give its --user after --add-output " +
                                              output.settings.name + " without them, or correct its stored User.\n");
    }
    return kExitUsage;
  }
  for (size_t i = 0; i < outputs->size(); ++i) {
    if (std::optional<int> status = ChoosePassword(options, *outputs, i, keyring, err)) return *status;
  }
  Settings s = WithOutputsToRun(options, laid, *outputs);
  if (s.serve.enabled) {
    if (std::optional<int> status = ChooseServePassword(options, s.serve, err)) return *status;
  }

  StreamSetup setup = MakeStreamSetup(s, std::get<std::string>(std::move(device)));
  setup.request.mainOutputName = mainName;
  setup.request.multicastTtl = options.ttl.value_or(kDefaultMulticastTtl);
  if (anyHttps && options.tlsCaFile && !std::ifstream(*options.tlsCaFile)) {
    err << "Cannot read the TLS CA file " << *options.tlsCaFile << "\n";
    return kExitUsage;
  }
  return setup;
}

// --- the title source ----------------------------------------------------------------------

// Prints a failure text of the title sources as one block of lines.
void PrintMetadataFailure(std::ostream& err, MetadataFailure failure) {
  const std::string_view text = MetadataFailureText(failure);
  err << text;
  if (!text.ends_with('\n')) err << '\n';
  err.flush();
}

// Starts the title source; its callbacks only queue, so everything it finds is handled on
// the loop's thread. A serial port that cannot be opened is reported, and the stream goes on
// without titles.
void StartTitleSource(MetadataRunner& runner, const MetadataConfig& config, QueueObserver& queue, std::ostream& err) {
  MetadataRunner::Callbacks callbacks;
  callbacks.onTitle = [&queue](std::optional<std::string> title) { queue.Push(TitleFound{std::move(title)}); };
  callbacks.onFailure = [&queue](MetadataFailure failure) { queue.Push(TitleSourceFailed{failure}); };
  callbacks.queryPlayer = [](Event& stop) { return QueryPlayerTitle(&stop); };
  try {
    if (!runner.Start(config, std::move(callbacks))) PrintMetadataFailure(err, MetadataFailure::ComPort);
  } catch (const std::exception&) {
    // No thread for the polls: the stream goes on without titles, as after a failure.
    err << kOutOfResourcesText << '\n';
  }
}

// --- the run loop --------------------------------------------------------------------------

// --stats: the stream's figures; with several outputs each one's, then their sum; then the
// programme's, which all of them carry.
void PrintStats(std::ostream& err, const EncoderSession& session, const StreamRequest& values) {
  err << (values.outputs.empty() ? FormatStatsLine(session.ReadStats()) + '\n' : StatsLines(session.ReadOutputs()))
      << FormatProgrammeLine(session.ReadProgramme()) << '\n';
  err.flush();
}

// Streams until the time is up, an interrupt, a fatal error or the session's own end; then
// stops the title source and the session. The exit status.
// titleSource is null when the stream has none; else it runs `metadata`. control is null without
// a control port; else it follows the stream.
int RunStream(EncoderSession& session, const StreamRequest& values, MetadataRunner* titleSource,
              const std::optional<MetadataConfig>& metadata, CliControl* control, const CliOptions& options,
              QueueObserver& observer, LibraryLines& libraryLines, std::ostream& err,
              const std::atomic<bool>& interrupted) {
  // What a status reply without a title hands over again.
  std::string currentTitle = values.title;
  if (titleSource && metadata) StartTitleSource(*titleSource, *metadata, observer, err);
  if (control) control->SessionStarted(session);

  const bool bounded = options.durationSeconds.has_value();
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(options.durationSeconds.value_or(0) * 1000));
  auto lastLevels = Clock::time_point{};
  auto nextStats = Clock::now() + kStatsPrintInterval;
  int status = kExitStopped;
  while (!interrupted && !(bounded && Clock::now() >= deadline)) {
    if (options.meters && Clock::now() - lastLevels >= kLevelPrintInterval) {
      lastLevels = Clock::now();
      err << LevelsLine(session.CurrentLevels(), session.ReadProgramme());
    }
    if (options.stats && Clock::now() >= nextStats) {
      nextStats += kStatsPrintInterval;
      PrintStats(err, session, values);
    }
    std::optional<LoopEvent> event = observer.Next(kLoopStep);
    libraryLines.Print();
    if (!event) {
      // The session gives up on its own only after a reported error or a stop.
      if (session.HasEnded()) break;
      continue;
    }
    if (const TitleFound* found = std::get_if<TitleFound>(&*event)) {
      // The session's TitleSent prints it.
      if (metadata) session.SetSessionTitle(TitleToHandOver(metadata->source, found->title, currentTitle));
      continue;
    }
    if (const TitleSourceFailed* failed = std::get_if<TitleSourceFailed>(&*event)) {
      // No more polls; the stream goes on without titles.
      if (titleSource) titleSource->Stop();
      PrintMetadataFailure(err, failed->failure);
      continue;
    }
    const Notification& n = std::get<Notification>(*event);
    // All of a notification's lines in one write, so a reader never sees half.
    err << StatusLines(n, values);
    err.flush();
    if (control) control->Notify(n);
    // A further output's fatal error comes as a Warning; only the stream's own ends the run.
    if (n.event == SessionEvent::SessionError && n.output == 0) {
      status = kExitStreamError;
      break;
    }
  }
  // The sources first: no title may reach a session that is stopping.
  if (control) control->SessionStopping();
  if (titleSource) titleSource->Stop();
  session.StopSession();
  if (options.stats) PrintStats(err, session, values);
  err << kDisconnectedText << '\n';
  if (control) control->Stopped();
  return status;
}

}  // namespace

int RunCli(const CliOptions& options, std::ostream& out, std::ostream& err,
           const std::atomic<bool>& interrupted) {
  return RunCli(options, out, err, interrupted, PasswordKeyring());
}

int RunCli(const CliOptions& options, std::ostream& out, std::ostream& err, const std::atomic<bool>& interrupted,
           const PasswordKeyring& keyring) {
  // The sound libraries' messages stay out of the status lines unless asked for.
  LibraryLines libraryLines(options.verbose, err);
  if (std::optional<int> status = RunListing(options, out, err)) return *status;

  const SettingsStore store = options.settingsFile ? SettingsStore(SettingsFilePath(*options.settingsFile)) : SettingsStore();
  const Settings settings = store.Load();
  std::variant<StreamSetup, int> setup = BuildSetup(options, store, settings, keyring, err, options.showDestination);
  if (const int* status = std::get_if<int>(&setup)) return *status;
  const StreamRequest& values = std::get<StreamSetup>(setup).request;
  const std::optional<MetadataConfig>& metadata = std::get<StreamSetup>(setup).titleSource;
  if (options.showDestination) {
    const std::string addresses = DestinationLines(values);
    if (addresses.empty()) {
      // --destination none: the server's address is known only once it runs ("Serving:").
      err << "No destination: the stream goes to RTSP players only\n";
      return kExitUsage;
    }
    out << addresses;
    return kExitStopped;
  }

  std::optional<StreamParams> params = BuildStreamParams(values);
  if (!params) {
    err << "Invalid preset or destination (see --list-presets and --help)\n";
    return kExitUsage;
  }
  QueueObserver observer;
  std::unique_ptr<EncoderSession> session = CreateSession(params->type, observer);
  if (!session) {
    err << kOutOfResourcesText << "\n";
    return kExitStreamError;
  }
  if (options.metadata && !metadata) {
    err << "Titles go only with SHOUTcast and Icecast2 streams: --metadata is ignored.\n";
  }
  std::unique_ptr<MetadataRunner> titleSource;
  // Pushed titles come through the control port: nothing to run for them.
  if (metadata && metadata->source != MetadataSource::HttpPush) {
    // Its stop event is a descriptor: without one left, nothing starts, as for the session.
    try {
      titleSource = std::make_unique<MetadataRunner>();
    } catch (const std::exception&) {
      err << kOutOfResourcesText << "\n";
      return kExitStreamError;
    }
  }
  // The control port: started before the stream, so a port that cannot open stops the run
  // before anything streams. It outlives nothing it reads: it is stopped before the session
  // and the queue go.
  std::unique_ptr<CliControl> control;
  const ControlSettings controlSettings = WithOptions(options, settings).control;
  const bool pushed = metadata && metadata->source == MetadataSource::HttpPush;
  if (controlSettings.enabled) {
    std::string error;
    const std::optional<std::string> token =
        ChooseControlToken(options.controlTokenFile, controlSettings.tokenFile, error);
    if (!token) {
      err << error << '\n';
      return kExitUsage;
    }
    control = std::make_unique<CliControl>(values, pushed, [&observer](std::string title) {
      observer.Push(TitleFound{std::move(title)});
    });
    if (!control->Start(controlSettings, *token, err)) return kExitUsage;
  } else if (pushed) {
    err << "HTTP push takes its titles from the control port, which is off: no titles come. Give --control "
           "[ADDR:]PORT.\n";
  }
  params->countListeners = options.stats;
  session->StartSession(*params);
  const int status =
      RunStream(*session, values, titleSource.get(), metadata, control.get(), options, observer, libraryLines, err,
                interrupted);
  if (control) control->Stop();
  return status;
}

}  // namespace qv
