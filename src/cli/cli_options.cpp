#include "cli/cli_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "metadata/serial_reader.h"
#include "session/server_address.h"
#include "settings/settings_store.h"

namespace qv {

namespace {

// The COM port numbers a serial title source takes, as the window's settings box does.
constexpr int kMinComPort = 1;
constexpr int kMaxComPort = 16;

// What the options with a fixed form accept, added to the message when a value is refused.
const std::map<std::string_view, std::string_view> kValueForms = {
    {"--metadata",
     "file:PATH, player, serial:N (COM port 1-16), serial:DEVICE (a path, /dev/...) or otsdj:HOST[:PORT]"},
    {"--metadata-interval", "seconds, 1-3600"},
    {"--serve-rtsp", "a TCP port, 1-65535"},
    {"--serve-max-players", "a number of players, 1-1000"},
    {"--record-split", "minutes, 0-10080"},
    {"--duration", "seconds, a number above 0; at most 10 years, a longer time is cut to that"},
    {"--destination", "rtsp, multicast, shoutcast, icecast, 0-3, or none (with --serve-rtsp)"},
    {"--settings", "a settings name, for ~/.config/Talvo/NAME.conf, or a path containing '/'"},
};

// The suffix a settings name gets, the one the per-user store's own file has.
constexpr std::string_view kSettingsSuffix = ".conf";

// A value --settings can take: a path, or a name that can be a file's name. "." and ".."
// would name the folder or its parent, and an empty value no file at all.
bool IsSettingsValue(std::string_view text) {
  return !text.empty() && text != "." && text != "..";
}

std::optional<int> ParseInt(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A number of seconds above 0, cut to kMaxDurationSeconds. "nan", "inf", a value too large
// for a double and anything that is not a number at all are refused: a deadline computed from
// one of those would overflow and end the stream at once, with status 0, which a service
// manager takes for a wanted stop and never restarts.
std::optional<double> ParseSeconds(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return std::min(value, kMaxDurationSeconds);
}

}  // namespace

std::optional<Destination> ParseDestination(std::string_view text) {
  if (std::optional<Destination> named = DestinationFromOptionWord(text)) return named;
  const std::optional<int> index = ParseInt(text);
  const std::optional<Destination> destination = index ? DestinationFromIndex(*index) : std::nullopt;
  if (destination && IsListed(*destination)) return destination;
  return std::nullopt;
}

std::optional<MetadataChoice> ParseMetadataChoice(std::string_view text) {
  const size_t colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  MetadataChoice choice;
  if (kind == "player" && colon == std::string_view::npos) {
    choice.source = MetadataSource::MediaPlayer;
    return choice;
  }
  if (rest.empty()) return std::nullopt;
  if (kind == "file") {
    choice.source = MetadataSource::File;
    choice.fileLocation = std::string(rest);
    return choice;
  }
  if (kind == "serial") {
    choice.source = MetadataSource::SerialSimian;
    // A USB adapter or any other device is named by its path; a number is a COM port.
    if (rest.front() == '/') {
      choice.serialDevice = std::string(rest);
      return choice;
    }
    const std::optional<int> comPort = ParseInt(rest);
    if (!comPort || *comPort < kMinComPort || *comPort > kMaxComPort) return std::nullopt;
    choice.serialDevice = SerialDevicePath(*comPort, "");
    return choice;
  }
  if (kind == "otsdj") {
    choice.source = MetadataSource::HttpOtsDj;
    // The query takes an IPv4 address or a name, so the last colon can only start the port.
    const size_t portColon = rest.rfind(':');
    choice.otsDjServer = std::string(rest.substr(0, portColon));
    if (choice.otsDjServer.empty()) return std::nullopt;
    if (portColon != std::string_view::npos) {
      const std::optional<int> port = ParseInt(rest.substr(portColon + 1));
      if (!port || !TcpPortInRange(*port)) return std::nullopt;
      choice.otsDjPort = *port;
    }
    return choice;
  }
  return std::nullopt;
}

std::optional<CliOptions> ParseCliOptions(std::span<const std::string_view> args, std::string& error) {
  CliOptions o;
  using Setter = std::function<bool(std::string_view)>;
  auto text = [](std::optional<std::string>& field) {
    return Setter([&field](std::string_view v) { field = std::string(v); return true; });
  };
  auto integer = [](std::optional<int>& field) {
    return Setter([&field](std::string_view v) { return (field = ParseInt(v)).has_value(); });
  };
  const std::map<std::string_view, Setter> withValue = {
      {"--settings", [&](std::string_view v) { return IsSettingsValue(v) && text(o.settingsFile)(v); }},
      {"--device", text(o.device)},
      {"--preset", integer(o.preset)},
      {"--destination", [&](std::string_view v) { return (o.destination = ParseDestination(v)).has_value(); }},
      {"--url", text(o.url)},
      {"--port", integer(o.port)},
      {"--filename", text(o.fileName)},
      {"--user", text(o.user)},
      {"--password-file", text(o.passwordFile)},
      {"--name", text(o.name)},
      {"--description", text(o.description)},
      {"--title", text(o.title)},
      {"--genre", text(o.genre)},
      {"--stream-url", text(o.streamUrl)},
      {"--public", [&](std::string_view v) {
         auto n = ParseInt(v);
         if (!n || (*n != 0 && *n != 1)) return false;
         o.isPublic = n;
         return true;
       }},
      {"--ttl", [&](std::string_view v) {
         auto n = ParseInt(v);
         if (!n || *n < 1 || *n > 255) return false;
         o.ttl = n;
         return true;
       }},
      {"--duration", [&](std::string_view v) { return (o.durationSeconds = ParseSeconds(v)).has_value(); }},
      {"--metadata", [&](std::string_view v) { return (o.metadata = ParseMetadataChoice(v)).has_value(); }},
      {"--metadata-interval", [&](std::string_view v) {
         auto n = ParseInt(v);
         if (!n || *n < kMinPollIntervalSeconds || *n > kMaxPollIntervalSeconds) return false;
         o.metadataIntervalSeconds = n;
         return true;
       }},
      {"--serve-rtsp", [&](std::string_view v) {
         auto n = ParseInt(v);
         if (!n || *n < kMinServeRtspPort || *n > kMaxServeRtspPort) return false;
         o.serveRtspPort = n;
         return true;
       }},
      {"--serve-address", [&](std::string_view v) { return !v.empty() && text(o.serveAddress)(v); }},
      {"--serve-max-players", [&](std::string_view v) {
         auto n = ParseInt(v);
         if (!n || *n < kMinServeMaxPlayers || *n > kMaxServeMaxPlayers) return false;
         o.serveMaxPlayers = n;
         return true;
       }},
      {"--record", [&](std::string_view v) { return !v.empty() && text(o.recordPattern)(v); }},
      {"--record-split", [&](std::string_view v) {
         auto n = ParseInt(v);
         if (!n || *n < 0 || *n > kMaxRecordSplitMinutes) return false;
         o.recordSplitMinutes = n;
         return true;
       }},
      {"--serve-user", text(o.serveUser)},
      {"--serve-password-file", text(o.servePasswordFile)},
      {"--tls-ca", [&](std::string_view v) { return !v.empty() && text(o.tlsCaFile)(v); }},
      {"--sdp-file", [&](std::string_view v) { return !v.empty() && text(o.sdpFile)(v); }},
  };
  const std::map<std::string_view, bool*> flags = {
      {"--help", &o.help}, {"-h", &o.help}, {"--version", &o.version}, {"--show-destination", &o.showDestination}, {"--list-devices", &o.listDevices},
      {"--list-presets", &o.listPresets}, {"--meters", &o.meters}, {"--stats", &o.stats}, {"--verbose", &o.verbose},
      {"--no-metadata", &o.noMetadata}, {"--no-serve-rtsp", &o.noServeRtsp},
      {"--no-record", &o.noRecord}, {"--tls-insecure", &o.tlsInsecure}};

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    if (arg == "--password" || arg == "--pass") {
      error = "the password is never given on the command line: use the environment variable " +
              std::string(kPasswordEnvironment) + " or --password-file FILE";
      return std::nullopt;
    }
    if (arg == "--serve-password" || arg == "--serve-pass") {
      error = "the serve password is never given on the command line: use the environment variable " +
              std::string(kServePasswordEnvironment) + " or --serve-password-file FILE";
      return std::nullopt;
    }
    if (auto f = flags.find(arg); f != flags.end() && !inlineValue) {
      *f->second = true;
      continue;
    }
    auto s = withValue.find(arg);
    if (s == withValue.end()) {
      error = "unknown option: " + std::string(arg);
      return std::nullopt;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        error = "option " + std::string(arg) + " needs a value";
        return std::nullopt;
      }
      value = args[++i];
    }
    if (!s->second(value)) {
      error = "invalid value for " + std::string(arg) + ": " + std::string(value);
      if (auto form = kValueForms.find(arg); form != kValueForms.end()) error += " (" + std::string(form->second) + ")";
      return std::nullopt;
    }
  }
  if (o.metadata && o.noMetadata) {
    error = "--metadata and --no-metadata exclude each other";
    return std::nullopt;
  }
  if (o.serveRtspPort && o.noServeRtsp) {
    error = "--serve-rtsp and --no-serve-rtsp exclude each other";
    return std::nullopt;
  }
  if (o.recordPattern && o.noRecord) {
    error = "--record and --no-record exclude each other";
    return std::nullopt;
  }
  if (o.tlsCaFile && o.tlsInsecure) {
    error = "--tls-ca and --tls-insecure exclude each other";
    return std::nullopt;
  }
  return o;
}

std::optional<ServerAddress> CheckServerAddress(const std::string& url, bool urlGiven, int port, bool portGiven,
                                                std::string& error) {
  // Where each value came from, so the operator knows what to change.
  const std::string address = (urlGiven ? "--url \"" : "The stored address \"") + url + "\"";
  const std::string giveUrl = urlGiven ? "" : " (give --url)";
  const ServerAddressCheck check = qv::CheckServerAddress(url, port, portGiven);
  switch (check.fault) {
    case ServerAddressFault::None:
      return check.taken;
    case ServerAddressFault::NoHost:
      error = address + " names no server: please enter the server's address, such as http://radio.example.net" +
              giveUrl + ".";
      break;
    case ServerAddressFault::PortInAddressOutOfRange:
      error = address + ": the port in the address must be an integer between 1 and 65535" + giveUrl + ".";
      break;
    case ServerAddressFault::PortsDiffer:
      error = address + " names port " + std::to_string(check.portInAddress) + " and --port " + std::to_string(port) +
              " another: give the port once, or the same in both.";
      break;
    case ServerAddressFault::PortOutOfRange:
      error = std::string("--port: please enter an integer between 1 and 65535 (") +
              (portGiven ? "not " : "the stored port is ") + std::to_string(check.taken.port) + ").";
      break;
  }
  return std::nullopt;
}

std::string SettingsFilePath(std::string_view settings) {
  if (settings.find('/') != std::string_view::npos) return std::string(settings);
  std::string path = SettingsStore::ConfigFolder() + '/' + std::string(settings);
  if (!settings.ends_with(kSettingsSuffix)) path += kSettingsSuffix;
  return path;
}

std::string CliUsage(std::string_view program) {
  std::string p(program);
  return "Usage: " + p + " [options]\n"
         "Streams one sound input, AAC-encoded, to a SHOUTcast, Icecast2 or RTSP server or an\n"
         "RTP multicast group, and with --serve-rtsp to RTSP players as well (or only).\n"
         "Settings come from the per-user store; options override them.\n"
         "\n"
         "  --list-devices          print INDEX<TAB>NAME per sound input, then exit\n"
         "  --list-presets          print INDEX<TAB>TEXT per encoder preset, then exit\n"
         "  --settings NAME|FILE    use these settings instead of the per-user store: a NAME\n"
         "                          (no '/') is the file NAME.conf beside the store, in\n"
         "                          $XDG_CONFIG_HOME/Talvo (default ~/.config/Talvo), \".conf\"\n"
         "                          added unless NAME ends in it; a FILE with a '/' is a path\n"
         "                          (./station.conf, /etc/station.conf)\n"
         "  --device N|NAME         list index, listed name, or the back end's device name\n"
         "                          (an ALSA PCM name such as hw:0, or pulse:SOURCE)\n"
         "  --preset N              encoder preset index (see --list-presets)\n"
         "  --destination D         rtsp | multicast | shoutcast | icecast, or 0-3; none: no\n"
         "                          destination, only the RTSP server (needs --serve-rtsp)\n"
         "  --url TEXT              server host (\"http://\" or \"rtsp://\" prefix allowed;\n"
         "                          \"https://\" streams to Icecast2 over TLS); a port written\n"
         "                          after it (HOST:PORT) is the server port\n"
         "  --port N                server port (1-65535)\n"
         "  --filename TEXT         mount point (Icecast2) or stream file name (RTSP)\n"
         "  --tls-ca FILE           check an https:// server's certificate against the\n"
         "                          authorities in this PEM file, not the system's store\n"
         "  --tls-insecure          do not check an https:// server's certificate (a station's\n"
         "                          own self-signed one); a warning says so at each connection\n"
         "  --user TEXT             user name for the RTSP server\n"
         "  --password-file FILE    read the server password from the file's first line\n"
         "                          (see \"Server password\" below)\n"
         "  --name, --description, --title, --genre TEXT   stream description\n"
         "  --stream-url TEXT       web address announced with the stream\n"
         "  --public 0|1            ask the server to list the stream publicly\n"
         "  --ttl N                 multicast time-to-live (1-255)\n"
         "  --sdp-file PATH         multicast: write the SDP file players open here (default:\n"
         "                          the stored one, else $STATE_DIRECTORY/multicast.sdp under\n"
         "                          a service, else $XDG_STATE_HOME/quorvalet-encoder/\n"
         "                          multicast.sdp, ~/.local/state/... when that is unset)\n"
         "  --metadata SOURCE       send now-playing titles with a SHOUTcast or Icecast2 stream:\n"
         "                            file:PATH          a text file's first line, each time the\n"
         "                                               file is written (it is removed once read)\n"
         "                            player             the desktop's media player (MPRIS)\n"
         "                            serial:N           radio automation on COM port N (1-16,\n"
         "                                               the device /dev/ttyS<N-1>)\n"
         "                            serial:DEVICE      the same on a device path (/dev/ttyUSB0)\n"
         "                            otsdj:HOST[:PORT]  an OtsDJ server (port 80 unless given)\n"
         "                          default: the stored title source, when it is switched on\n"
         "  --no-metadata           no title source, whatever is stored\n"
         "  --metadata-interval SECONDS\n"
         "                          how often a file, player or OtsDJ source is read (1-3600;\n"
         "                          default: the stored interval)\n"
         "  --serve-rtsp PORT       also serve the stream to RTSP players on this TCP port\n"
         "                          (1-65535): they open rtsp://HOST:PORT/live and get the\n"
         "                          destination's own frames; it runs until the stream stops\n"
         "  --serve-address ADDR    the address it listens on (0.0.0.0: every interface;\n"
         "                          default: 127.0.0.1, this machine only, unless players\n"
         "                          must log in, then every interface)\n"
         "  --serve-max-players N   players served at once, those still logging in\n"
         "                          included (1-1000; default: the stored value, else 32);\n"
         "                          more are turned away\n"
         "  --serve-user USER       players must log in with this user and the serve\n"
         "                          password (Digest); without it every player is let in\n"
         "  --serve-password-file FILE\n"
         "                          read the serve password from the file's first line\n"
         "                          (see \"Server password\" below)\n"
         "  --no-serve-rtsp         no RTSP server, whatever is stored\n"
         "  --record PATTERN        also write every unit sent to local files (ADTS .aac),\n"
         "                          named by PATTERN: ~/ is the home folder, {name} the\n"
         "                          stream name, strftime codes the time a file begins;\n"
         "                          default: " + std::string(kDefaultRecordingPattern) + "\n"
         "  --record-split MINUTES  a new file every MINUTES (0-" + std::to_string(kMaxRecordSplitMinutes) +
         ", 0: one file;\n"
         "                          default 60); without --record the stored settings apply\n"
         "  --no-record             no recording, whatever is stored\n"
         "  --meters                print the input levels\n"
         "  --stats                 print the stream's figures every 10 s and at the end:\n"
         "                          bytes and units sent, the bitrate over the last 10 s,\n"
         "                          reconnections, capture overruns, time connected and,\n"
         "                          for SHOUTcast and Icecast2, the listeners (every 30 s)\n"
         "  --verbose               also print the sound libraries' own messages\n"
         "  --duration SECONDS      stop after this long (default: until interrupted); at most\n"
         "                          10 years, a longer time is cut to that\n"
         "  --show-destination      print the address a player would open for the destination\n"
         "                          the settings and options give, then exit (status 2: none)\n"
         "  --version               print the program's version\n"
         "  --help                  this text\n"
         "\n"
         "Once connected it prints \"Listen: ADDRESS\", what a player opens, and \"Title: TEXT\"\n"
         "for each title sent. A title source that fails says why; the stream goes on without it.\n"
         "With --serve-rtsp it prints \"Serving: rtsp://HOST:PORT/live\", the address players open,\n"
         "or why the server could not start (a port in use); the stream goes on without it.\n"
         "\n"
         "Server password: the first of these that has one (an unreadable file is an error)\n"
         "  1. --password-file FILE  the file's first line\n"
         "  2. " + std::string(kPasswordEnvironment) + "    the environment\n"
         "  3. the desktop keyring   its entry for the destination, \"icecast2 HOST:PORT\",\n"
         "                           \"shoutcast HOST:PORT\" or \"rtsp [USER@]HOST:PORT\"\n"
         "                           (service quorvalet-encoder), when a session bus exists\n"
         "  4. the settings file     the password stored there, for the stored server only:\n"
         "                           with --url or --port naming another one, it is never\n"
         "                           sent, and 1-3 must give one (status 2 without)\n"
         "The serve password comes the same way without the keyring: --serve-password-file,\n"
         "then " + std::string(kServePasswordEnvironment) + ", then the settings file.\n"
         "\n"
         "Environment:\n"
         "  " + std::string(kPasswordEnvironment) + "      the server password (after --password-file, before the\n"
         "                          keyring and the stored one)\n"
         "  " + std::string(kServePasswordEnvironment) + "\n"
         "                          the RTSP players' password (after --serve-password-file,\n"
         "                          before the stored one)\n"
         "\n"
         "Exit status:\n"
         "  0  stopped (by --duration, Ctrl-C or SIGTERM)\n"
         "  1  a fatal stream error, printed before it ends (or no sound device at all)\n"
         "  2  a usage or set-up error (unknown option, no server to stream to, unreadable\n"
         "     password file, unknown device, --destination none without --serve-rtsp, a serve\n"
         "     user without a serve password or the other way round, https:// with SHOUTcast,\n"
         "     an unreadable --tls-ca file, --tls-ca or --tls-insecure without an https://\n"
         "     address, only a stored password while --url or --port name another server; for\n"
         "     SHOUTcast, Icecast2 and RTSP: a server port outside 1-65535, an address that\n"
         "     names no host, a port in the address outside 1-65535 or other than --port's)\n";
}

}  // namespace qv
