#include "cli/cli_options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace qv {

namespace {

std::optional<int> ParseInt(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseSeconds(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<int> ParseDestination(std::string_view text) {
  static const std::map<std::string_view, int> kNames = {
      {"rtsp", 0}, {"multicast", 1}, {"shoutcast", 2}, {"icecast", 3}};
  if (auto it = kNames.find(text); it != kNames.end()) return it->second;
  auto index = ParseInt(text);
  if (index && *index >= 0 && *index <= 3) return index;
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
      {"--settings", text(o.settingsFile)},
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
  };
  const std::map<std::string_view, bool*> flags = {
      {"--help", &o.help}, {"-h", &o.help}, {"--version", &o.version}, {"--show-destination", &o.showDestination}, {"--list-devices", &o.listDevices},
      {"--list-presets", &o.listPresets}, {"--meters", &o.meters}, {"--verbose", &o.verbose}};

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
      return std::nullopt;
    }
  }
  return o;
}

std::string CliUsage(std::string_view program) {
  std::string p(program);
  return "Usage: " + p + " [options]\n"
         "Streams one sound input, AAC-encoded, to a SHOUTcast, Icecast2 or RTSP server or an\n"
         "RTP multicast group. Settings come from the per-user store; options override them.\n"
         "\n"
         "  --list-devices          print INDEX<TAB>NAME per sound input, then exit\n"
         "  --list-presets          print INDEX<TAB>TEXT per encoder preset, then exit\n"
         "  --settings FILE         use this settings file instead of the per-user store\n"
         "  --device N|NAME         list index, listed name, or the back end's device name\n"
         "                          (an ALSA PCM name such as hw:0, or pulse:SOURCE)\n"
         "  --preset N              encoder preset index (see --list-presets)\n"
         "  --destination D         rtsp | multicast | shoutcast | icecast, or 0-3\n"
         "  --url TEXT              server host (\"http://\" or \"rtsp://\" prefix allowed)\n"
         "  --port N                server port\n"
         "  --filename TEXT         mount point (Icecast2) or stream file name (RTSP)\n"
         "  --user TEXT             user name for the RTSP server\n"
         "  --password-file FILE    read the server password from the file's first line\n"
         "                          (or set " + std::string(kPasswordEnvironment) + ")\n"
         "  --name, --description, --title, --genre TEXT   stream description\n"
         "  --stream-url TEXT       web address announced with the stream\n"
         "  --public 0|1            ask the server to list the stream publicly\n"
         "  --ttl N                 multicast time-to-live (1-255)\n"
         "  --meters                print the input levels\n"
         "  --verbose               also print the sound libraries' own messages\n"
         "  --duration SECONDS      stop after this long (default: until interrupted)\n"
         "  --show-destination      print the address a player would open for the destination\n"
         "                          the settings and options give, then exit (status 2: none)\n"
         "  --version               print the program's version\n"
         "  --help                  this text\n"
         "\n"
         "Once connected it prints \"Listen: ADDRESS\", what a player opens.\n"
         "\n"
         "Environment:\n"
         "  " + std::string(kPasswordEnvironment) + "      the server password (wins over --password-file and the stored one)\n"
         "\n"
         "Exit status:\n"
         "  0  stopped (by --duration, Ctrl-C or SIGTERM)\n"
         "  1  a fatal stream error, printed before it ends (or no sound device at all)\n"
         "  2  a usage or set-up error (unknown option, no server to stream to, unreadable\n"
         "     password file, unknown device)\n";
}

}  // namespace qv
