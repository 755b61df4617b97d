#include "cli/cli_app.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <variant>

#include "capture/sound_input.h"
#include "cli/cli_password.h"
#include "cli/cli_settings.h"
#include "desktop/mpris_title.h"
#include "desktop/password_keyring.h"
#include "metadata/metadata_runner.h"
#include "session/encoder_session.h"
#include "session/player_address.h"
#include "session/server_address.h"
#include "session/session_factory.h"
#include "session/stream_request.h"
#include "session/stream_stats.h"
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

void PrintLevels(std::ostream& err, const LevelRecord& r) {
  err << std::fixed << std::setprecision(1) << "Levels L " << r.leftPeak << " (hold " << r.leftHold
      << ") R " << r.rightPeak << " (hold " << r.rightHold << ") dB\n";
  err.unsetf(std::ios::floatfield);
}

// Prints what the status box would show for one notification.
void PrintNotification(std::ostream& err, const Notification& n, const StreamRequest& v) {
  switch (n.event) {
    case SessionEvent::SessionStatus:
      err << SessionStepText(n.step);
      // Serving only, there is no destination to name nor a listener's address: the
      // "Serving:" line says what players open.
      if (n.step == SessionStep::Connected && v.destination != Destination::ServeOnly) {
        err << ": " << DestinationText(v.destination, v.url, v.port, v.fileName, n.text);
        // Multicast players open the SDP file: named only once it is written (a Warning
        // says so when it could not be).
        const bool multicast = v.destination == Destination::RtpMulticast;
        const std::string listen = multicast ? n.playerAddress : PlayerAddress(v);
        if (!listen.empty()) err << '\n' << "Listen: " << listen;
      }
      err << '\n';
      break;
    case SessionEvent::ConnectionLost: {
      std::string lines = std::string(kDisconnectedText) + '\n';
      lines += ConnectionLostText(n.family, n.cause);
      lines += '\n';
      // Why, when the program knows, on a line of its own: the retry line stays as it is for
      // whatever reads the log. All of it in one write, so a reader never sees half.
      if (!n.text.empty()) lines += n.text + '\n';
      err << lines;
      break;
    }
    case SessionEvent::Warning:
      err << n.text << '\n';
      break;
    case SessionEvent::InputLost:
      err << kDisconnectedText << '\n' << kInputLostText << '\n';
      break;
    case SessionEvent::TitleSent:
      err << "Title: " << n.text << '\n';
      break;
    case SessionEvent::SessionError:
      err << SessionErrorText(n.error) << '\n';
      break;
    case SessionEvent::ServerStatus:
      if (n.server == ServerStatus::Serving) err << "Serving: ";
      err << n.text << '\n';
      break;
    case SessionEvent::RecordingStatus:
      err << RecordingStatusText(n.recording, n.text) << '\n';
      break;
    case SessionEvent::Levels:
      break;
  }
  err.flush();
}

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

// The server password in the order --help gives (cli/cli_password.h); an exit status when the
// named file cannot be read, or when the only password there is was stored for another server
// than the one the options name. `to` is the destination the stream goes to, `stored` the one
// the store holds. The keyring is asked for the entry of `to`, and only when that destination
// sends a password: multicast and serving only send none.
std::variant<std::string, int> ChoosePassword(const CliOptions& options, const DestinationSettings& to,
                                              const DestinationSettings& stored, std::ostream& err) {
  SecretSources sources{options.passwordFile, kPasswordEnvironment, nullptr, stored.password, std::nullopt};
  if (TraitsOf(to.method).fields.password) {
    const std::string key = KeyringEntryKey(to.method, to.url, to.port, to.user);
    // The stored server as the destination's checks take it: a port typed into its address is
    // its port, as it is for the one the stream goes to.
    std::string unused;
    const ServerAddress server = CheckServerAddress(stored.url, false, stored.port, false, unused)
                                     .value_or(ServerAddress{stored.url, stored.port});
    if (!IsStoredServer(to.method, to.url, to.port, server.url, server.port)) {
      // --url or --port name another server: whoever runs it must not get the stored one's
      // password.
      const std::string storedHost = ServerHost(server.url, to.method);
      sources.storedElsewhere =
          "The stored password is not sent to " + ServerHost(to.url, to.method) + ":" + std::to_string(to.port) +
          ", which is not the stored server (" +
          (storedHost.empty() ? std::string("none") : storedHost + ":" + std::to_string(server.port)) +
          "). Give this server's password with --password-file FILE, " + kPasswordEnvironment +
          " (empty for a server without one) or the keyring entry \"" + key + "\".";
    }
    sources.keyring = [key]() -> std::optional<std::string> {
      PasswordKeyring::ReadResult entry = PasswordKeyring().Read(key);
      if (entry.outcome != PasswordKeyring::Outcome::Done) return std::nullopt;
      return std::move(entry.password);
    };
  }
  std::optional<ChosenSecret> password = ChooseSecret(sources, "password", err);
  if (!password) return kExitUsage;
  return std::move(password->value);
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

// The stream the stored settings with the options laid over them give, made as the window
// makes it; an exit status when something needed is missing.
// With destinationOnly, only the destination's fields count (no device, no password).
std::variant<StreamSetup, int> BuildSetup(const CliOptions& options, const SettingsStore& store,
                                          const Settings& stored, std::ostream& err, bool destinationOnly) {
  Settings s = WithOptions(options, stored);
  DestinationSettings& to = s.destination;
  const DestinationTraits& destination = TraitsOf(to.method);
  if (destination.needsServer && ServerHost(to.url, to.method).empty()) {
    // A first run has no server: say what is missing instead of retrying an empty host.
    err << "No server to stream to: give --destination and --url (and --port), or store them in "
        << store.FilePath() << ".\n\n"
        << CliUsage(kProgram);
    return kExitUsage;
  }
  if (destination.family == StreamFamily::Http && !destination.tls && IsHttpsUrl(to.url)) {
    // Streaming in clear text is not what https:// asked for.
    err << "SHOUTcast servers take no https:// address: TLS works with --destination icecast only\n";
    return kExitUsage;
  }
  if ((options.tlsCaFile || options.tlsInsecure) && !IsHttpsUrl(to.url)) {
    // The operator asked for TLS, and this address would carry the stream and the password in
    // clear text. Only the options count: a stored TLS setting beside a plain address is left
    // over from another server and asks for nothing on this run.
    err << (options.tlsCaFile ? "--tls-ca" : "--tls-insecure") << " is for an https:// server, and \"" << to.url
        << "\" is none: the stream and its password would go in clear text. Give --url https://HOST (Icecast2) "
           "or leave the TLS option out\n";
    return kExitUsage;
  }
  if (to.method == Destination::ServeOnly && !s.serve.enabled) {
    err << "--destination none streams only to RTSP players: add --serve-rtsp PORT\n";
    return kExitUsage;
  }
  if (destination.needsServer) {
    std::string error;
    const std::optional<ServerAddress> server =
        CheckServerAddress(to.url, options.url.has_value(), to.port, options.port.has_value(), error);
    if (!server) {
      err << error << '\n';
      return kExitUsage;
    }
    to.url = server->url;
    to.port = server->port;
  }
  if (destinationOnly) {
    to.password.clear();
    return MakeStreamSetup(s, "");
  }

  std::variant<std::string, int> device = ChooseDevice(options, s.stream, err);
  if (const int* status = std::get_if<int>(&device)) return *status;

  // Before the password: the RTSP user names its keyring entry.
  if (destination.fields.user && !RtspUserUsable(to.user)) {
    err << kRtspUserControlText << " Give --user USER without them, or correct the stored User.\n";
    return kExitUsage;
  }
  std::variant<std::string, int> password = ChoosePassword(options, to, stored.destination, err);
  if (const int* status = std::get_if<int>(&password)) return *status;
  to.password = std::get<std::string>(std::move(password));
  if (s.serve.enabled) {
    if (std::optional<int> status = ChooseServePassword(options, s.serve, err)) return *status;
  }

  StreamSetup setup = MakeStreamSetup(s, std::get<std::string>(std::move(device)));
  setup.request.multicastTtl = options.ttl.value_or(kDefaultMulticastTtl);
  if (IsHttpsUrl(to.url) && options.tlsCaFile && !std::ifstream(*options.tlsCaFile)) {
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

// Streams until the time is up, an interrupt, a fatal error or the session's own end; then
// stops the title source and the session. The exit status.
// titleSource is null when the stream has none; else it runs `metadata`.
int RunStream(EncoderSession& session, const StreamRequest& values, MetadataRunner* titleSource,
              const std::optional<MetadataConfig>& metadata, const CliOptions& options, QueueObserver& observer,
              LibraryLines& libraryLines, std::ostream& err, const std::atomic<bool>& interrupted) {
  // What a status reply without a title hands over again.
  std::string currentTitle = values.title;
  if (titleSource && metadata) StartTitleSource(*titleSource, *metadata, observer, err);

  const bool bounded = options.durationSeconds.has_value();
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(options.durationSeconds.value_or(0) * 1000));
  auto lastLevels = Clock::time_point{};
  auto nextStats = Clock::now() + kStatsPrintInterval;
  int status = kExitStopped;
  while (!interrupted && !(bounded && Clock::now() >= deadline)) {
    if (options.meters && Clock::now() - lastLevels >= kLevelPrintInterval) {
      lastLevels = Clock::now();
      PrintLevels(err, session.CurrentLevels());
    }
    if (options.stats && Clock::now() >= nextStats) {
      nextStats += kStatsPrintInterval;
      err << FormatStatsLine(session.ReadStats()) << std::endl;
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
    PrintNotification(err, n, values);
    if (n.event == SessionEvent::SessionError) {
      status = kExitStreamError;
      break;
    }
  }
  // The source first: no title may reach a session that is stopping.
  if (titleSource) titleSource->Stop();
  session.StopSession();
  if (options.stats) err << FormatStatsLine(session.ReadStats()) << '\n';
  err << kDisconnectedText << '\n';
  return status;
}

}  // namespace

int RunCli(const CliOptions& options, std::ostream& out, std::ostream& err,
           const std::atomic<bool>& interrupted) {
  // The sound libraries' messages stay out of the status lines unless asked for.
  LibraryLines libraryLines(options.verbose, err);
  if (std::optional<int> status = RunListing(options, out, err)) return *status;

  const SettingsStore store = options.settingsFile ? SettingsStore(SettingsFilePath(*options.settingsFile)) : SettingsStore();
  const Settings settings = store.Load();
  std::variant<StreamSetup, int> setup = BuildSetup(options, store, settings, err, options.showDestination);
  if (const int* status = std::get_if<int>(&setup)) return *status;
  const StreamRequest& values = std::get<StreamSetup>(setup).request;
  const std::optional<MetadataConfig>& metadata = std::get<StreamSetup>(setup).titleSource;
  if (options.showDestination) {
    const std::string address = PlayerAddress(values);
    if (address.empty()) {
      // --destination none: the server's address is known only once it runs ("Serving:").
      err << "No destination: the stream goes to RTSP players only\n";
      return kExitUsage;
    }
    out << address << '\n';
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
  if (metadata) {
    // Its stop event is a descriptor: without one left, nothing starts, as for the session.
    try {
      titleSource = std::make_unique<MetadataRunner>();
    } catch (const std::exception&) {
      err << kOutOfResourcesText << "\n";
      return kExitStreamError;
    }
  }
  params->countListeners = options.stats;
  session->StartSession(*params);
  return RunStream(*session, values, titleSource.get(), metadata, options, observer, libraryLines, err, interrupted);
}

}  // namespace qv
