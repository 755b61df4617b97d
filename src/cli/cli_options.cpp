/*
 * Turns the command line into a CliOptions value and builds the usage text, both from one option
 * table. ParseCliOptions walks the arguments from left to right, looks each up with FindOption and
 * stores its value through the entry's setter or flag. The first --add-output changes what later
 * options mean: they then go through TakeForOutput to the output added last, unless the table
 * marks them as taken anywhere. A fault ends the parse with nullopt and a text in `error`. The
 * other public functions judge or build single values, such as output names, addresses and the
 * settings file's path.
 */
#include "cli/cli_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "cli/cli_password.h"
#include "encoder/encoder_preset.h"
#include "metadata/serial_reader.h"
#include "session/alarm_commands.h"
#include "session/programme_watch.h"
#include "session/server_address.h"
#include "session/stream_request.h"
#include "settings/control_token.h"
#include "settings/settings_store.h"

namespace qv {

namespace {

// The COM port numbers a serial title source takes, as the window's settings box does.
constexpr int kMinComPort = 1;
constexpr int kMaxComPort = 16;

// The suffix a settings name gets, the one the per-user store's own file has.
constexpr std::string_view kSettingsSuffix = ".conf";

// A value --settings can take: a path, or a name that can be a file's name. "." and ".."
// would name the folder or its parent, and an empty value no file at all.
bool IsSettingsValue(std::string_view text) {
  // The whole value is compared, so "./a.conf" and "..a" pass. Whether the file exists is not
  // looked at here.
  return !text.empty() && text != "." && text != "..";
}

// Takes a value only when the number uses up the whole text: "80" gives 80 and "-5" gives -5,
// while "80x", " 80", "+80" and "" are refused. A number too large for an int is refused as well,
// since from_chars reports it in ec instead of wrapping it round.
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
  // from_chars reads "inf" and "nan" without an error, so isfinite has to turn them away. "1.5"
  // and "1e3" pass as 1.5 and 1000; "0", "-2" and "10s" do not, the last because text is left over
  // after the number.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return std::min(value, kMaxDurationSeconds);
}

// The struct a member pointer points into, so one setter template serves the stream's options
// (CliOptions) and an added output's (CliOutputOptions).
template <typename Member>
struct MemberOf;
// Matches the type of a member pointer and takes the class out of it: for a pointer to an int in
// CliOutputOptions, Type is int and Owner is CliOutputOptions. The primary template has no body,
// so a setter built on anything but a member pointer does not compile.
template <typename Object, typename Type>
struct MemberOf<Type Object::*> {
  using Owner = Object;
};
template <auto field>
using OwnerOf = typename MemberOf<decltype(field)>::Owner;

using Setter = bool (*)(CliOptions&, std::string_view);
using OutputSetter = bool (*)(CliOutputOptions&, std::string_view);

// The default check of SetText. It lets an empty value through, so "--url=" stores an empty
// string, which differs from not giving the option at all.
bool AnyText(std::string_view) { return true; }

// An empty value names no file or address: refused rather than taken for "none".
bool NotEmpty(std::string_view text) { return !text.empty(); }

// A command line the alarm runner can split into words: refused here rather than found
// unreadable once the stream runs.
constexpr const char* kCommandLineText = "a command line whose quotes are closed and that does not end in a lone backslash";
bool ReadableCommand(std::string_view text) { return SplitCommandLine(text).has_value(); }

// The field and the check are template arguments, so each use is a plain function that fits in the
// table's function pointer with nothing captured. The field is written only after `accept` agrees,
// and an option given twice keeps the later value.
template <auto field, bool (*accept)(std::string_view) = AnyText>
bool SetText(OwnerOf<field>& o, std::string_view value) {
  if (!accept(value)) return false;
  o.*field = std::string(value);
  return true;
}

// Both bounds are inclusive. The field is an optional that stays unset until the option is given,
// so a stored setting can be told from a given one. Without bounds every int passes: "--port
// 70000" is stored here, and its range is left to CheckServerAddress, which can also say where the
// number came from.
template <auto field, int min = std::numeric_limits<int>::min(), int max = std::numeric_limits<int>::max()>
bool SetInteger(OwnerOf<field>& o, std::string_view value) {
  const std::optional<int> n = ParseInt(value);
  if (!n || *n < min || *n > max) return false;
  o.*field = n;
  return true;
}

// A value with a parser of its own, which gives nullopt for what it refuses.
template <auto field, auto parse>
bool SetParsed(OwnerOf<field>& o, std::string_view value) {
  // The parser's result is assigned first and tested afterwards, so a refused value also clears
  // what an earlier use of the option had stored. That has no effect on the outcome, because
  // ParseCliOptions and TakeForOutput end the parse when a setter returns false.
  return (o.*field = parse(value)).has_value();
}

// A further output streams somewhere: "none" (players of the built-in server only) is output
// 1's alone, the server being the whole stream's.
std::optional<Destination> ParseOutputDestination(std::string_view text) {
  // A text that names no destination gives nullopt, which compares unequal to ServeOnly and is
  // passed on by the last line, so both refusals look the same to SetParsed.
  const std::optional<Destination> destination = ParseDestination(text);
  if (destination == Destination::ServeOnly) return std::nullopt;
  return destination;
}

// Adding the first output is what switches ParseCliOptions to TakeForOutput for the arguments
// after it, and the new entry at the back is the one they fill in. The name is checked before
// anything is stored. Names are compared without regard to ASCII case, so "Mobile" after "mobile"
// is refused.
bool AddOutput(CliOptions& o, std::string_view name) {
  if (!OutputNameFault(name).empty()) return false;
  for (const CliOutputOptions& added : o.addedOutputs) {
    if (SameOutputName(added.name, name)) return false;
  }
  CliOutputOptions output;
  output.name = std::string(name);
  o.addedOutputs.push_back(std::move(output));
  return true;
}

// Whether the settings hold an output by this name is known only once they are read.
bool SelectOutput(CliOptions& o, std::string_view name) {
  // "main" is a valid choice here, unlike in AddOutput. Entries keep the order in which they were
  // given, which matters because without "main" the first one named takes output 1's place. A
  // repeat such as "--output main --output MAIN" is refused.
  if (name.empty()) return false;
  for (const std::string& selected : o.selectedOutputs) {
    if (SameOutputName(selected, name)) return false;
  }
  o.selectedOutputs.emplace_back(name);
  return true;
}

// NAME=FILE, split at the first '=' (a name that --add-output takes has none). Output 1's
// password has --password-file: a second way to give it would only raise the question which wins.
bool SetOutputPasswordFile(CliOptions& o, std::string_view value) {
  // Only the first '=' counts, so a file name may hold more of them: "mobile=/run/a=b" gives the
  // name "mobile" and the file "/run/a=b". The form "--output-password-file=mobile=/run/pw" works
  // too, since ParseCliOptions has by then cut off the option's own name at an earlier '='.
  const size_t eq = value.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = value.substr(0, eq);
  const std::string_view file = value.substr(eq + 1);
  // Neither half may be empty. Whether an output of this name exists is not asked here, because
  // the option may stand before its --add-output or mean an output from the settings file.
  if (name.empty() || file.empty() || SameOutputName(name, kMainOutputName)) return false;
  for (const OutputPasswordFile& given : o.outputPasswordFiles) {
    if (SameOutputName(given.output, name)) return false;
  }
  o.outputPasswordFiles.push_back({std::string(name), std::string(file)});
  return true;
}

// The flag is kept as a member pointer, so ParseCliOptions can set it on its own CliOptions object
// without a setter function for every switch. A switch can turn its field on but has no way to
// turn it off again.
CliOption Switch(std::string_view name, bool CliOptions::*flag, std::string help) {
  CliOption option;
  option.kind = CliOption::Kind::Switch;
  option.name = name;
  option.flag = flag;
  option.help = std::move(help);
  return option;
}

// `set` does the checking and the storing. `valueForm` is used when `set` refuses: it goes in
// brackets after the "invalid value" message, and an empty one leaves the message without
// brackets.
CliOption Value(std::string_view name, std::string_view placeholder, Setter set, std::string help,
                std::string_view valueForm = {}) {
  CliOption option;
  option.kind = CliOption::Kind::Value;
  option.name = name;
  option.placeholder = placeholder;
  option.set = set;
  option.help = std::move(help);
  option.valueForm = valueForm;
  return option;
}

// After --add-output, a value of that output.
CliOption ForOutput(CliOption option, OutputSetter set, std::string_view valueForm = {}) {
  // The entry keeps its stream setter beside the output's, so one name serves both places: `set`
  // runs before the first --add-output and `setOutput` after it. An empty value form here falls
  // back to the stream's when an error is printed.
  option.setOutput = set;
  option.outputValueForm = valueForm;
  return option;
}

// After --add-output, a switch of that output.
CliOption ForOutput(CliOption option, bool CliOutputOptions::*flag) {
  // An entry may be a value for the stream and a switch for an output. --record is one: it needs a
  // pattern before the first --add-output and takes none after it. That works because
  // TakeForOutput looks at outputFlag before it thinks of a value, and never at the entry's kind.
  option.outputFlag = flag;
  return option;
}

// Taken before and after --add-output alike.
CliOption Anywhere(CliOption option) {
  // --add-output itself depends on this mark. Without it a second --add-output would be handed to
  // TakeForOutput and refused there as one of the stream's own options.
  option.anywhere = true;
  return option;
}

// Only an added output's: refused before the first --add-output with `refusal`.
CliOption OutputSwitch(std::string_view name, bool CliOutputOptions::*flag, std::string help,
                       std::string refusal) {
  // Refused is the right kind for an option that works later on, because ParseCliOptions sends an
  // option to TakeForOutput before it looks at the kind. The refusal is therefore reached only
  // while no output has been added.
  CliOption option;
  option.kind = CliOption::Kind::Refused;
  option.name = name;
  option.outputFlag = flag;
  option.help = std::move(help);
  option.refusal = std::move(refusal);
  return option;
}

// FindOption takes the alias as it takes the name. The usage list prints the name alone, so an
// alias that people should know has to be told to them elsewhere.
CliOption WithAlias(CliOption option, std::string_view alias) {
  option.alias = alias;
  return option;
}

// Listed at the head of the next option's entry, which speaks for both.
CliOption ListedWithNext(CliOption option) {
  // OptionList collects the names of such entries until one without this mark closes the line, so
  // one must not be the last entry shown in the table. The help text of a marked entry is not
  // printed, which is why those in the table leave it empty.
  option.shown = CliOption::Shown::WithNext;
  return option;
}

// A secret asked for as an option value, refused with where it is taken instead. Such a value
// would show up in process lists and shell histories.
CliOption SecretRefused(std::string_view name, std::string_view alias, std::string_view secret,
                        std::string_view environment, std::string_view fileOption) {
  // The entry has no setter, so the value is not stored anywhere. The message is made up here,
  // before any argument is seen, and so cannot repeat the secret: "--password=abc" is cut at the
  // '=' and answered with this text alone. After --add-output, TakeForOutput refuses the option
  // too, naming it without its value.
  CliOption option;
  option.kind = CliOption::Kind::Refused;
  option.name = name;
  option.alias = alias;
  option.refusal = "the " + std::string(secret) + " is never given on the command line: use the environment variable " +
                   std::string(environment) + " or " + std::string(fileOption);
  option.shown = CliOption::Shown::Never;
  return option;
}

const CliOption* FindOption(std::string_view name) {
  for (const CliOption& option : CliOptionTable()) {
    // Names must match in full, with no abbreviations. The test for an empty alias is needed
    // because an empty argument would otherwise equal the missing alias of the first entry that
    // has none, and be taken for that option.
    if (option.name == name || (!option.alias.empty() && option.alias == name)) return &option;
  }
  return nullptr;
}

// The usage's option list: each entry's name and value from kHelpIndent, its text from
// kHelpColumn. With less than kMinGap spaces left between the two, the text begins on the next
// line; an entry naming several options is one short line, its text after kGroupGap.
constexpr size_t kHelpIndent = 2;
// With the indent of 2 and the gap of 2, names and placeholder together may take 22 characters
// before the text moves to the next line. "--port N" has 8 and stays beside its text;
// "--metadata-interval SECONDS" has 27 and stands alone on its line.
constexpr size_t kHelpColumn = 26;
constexpr size_t kMinGap = 2;
constexpr std::string_view kGroupGap = "   ";

// Goes through the table once, in table order. `head` gathers names across entries while `group`
// remembers that there was more than one; both are reset when an entry has been written out.
std::string OptionList() {
  std::string list;
  std::string head;
  bool group = false;
  for (const CliOption& option : CliOptionTable()) {
    if (option.shown == CliOption::Shown::Never) continue;
    head += option.name;
    // The name is kept and the loop moves on before the placeholder is added, so only the entry
    // that ends the group shows one: "--name, --description, --title, --genre TEXT" and then,
    // after kGroupGap, the text of --genre.
    if (option.shown == CliOption::Shown::WithNext) {
      head += ", ";
      group = true;
      continue;
    }
    if (!option.placeholder.empty()) head += " " + std::string(option.placeholder);
    std::string lead = std::string(kHelpIndent, ' ') + head;
    if (group) {
      lead += kGroupGap;
    } else if (lead.size() + kMinGap <= kHelpColumn) {
      // Here resize pads with spaces. The condition above has made sure that `lead` is shorter
      // than the column, so it cannot cut off the end of a name.
      lead.resize(kHelpColumn, ' ');
    } else {
      lead += "\n" + std::string(kHelpColumn, ' ');
    }
    // Writes the help line by line. `lead` holds the option's name for the first line and is
    // replaced by the plain indent for those that follow. The loop leaves at the last line and not
    // at an empty text, so an option without help is still listed.
    for (std::string_view help = option.help;;) {
      const size_t end = help.find('\n');
      // For the last line `end` is npos, and substr then takes all that remains.
      list += lead + std::string(help.substr(0, end));
      // A blank line, which parts a list inside an entry from the text around it, ends
      // without the indent: help2man, which makes the manual page from this text, reads a
      // line of spaces as a paragraph of its own.
      while (list.ends_with(' ')) list.pop_back();
      list += "\n";
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
      lead.assign(kHelpColumn, ' ');
    }
    head.clear();
    group = false;
  }
  return list;
}

}  // namespace

std::optional<Destination> ParseDestination(std::string_view text) {
  // Words are tried before numbers. A number has to pass two tests: DestinationFromIndex must know
  // it, and IsListed must agree. An index that is known but not listed is refused like any other
  // wrong value.
  if (std::optional<Destination> named = DestinationFromOptionWord(text)) return named;
  const std::optional<int> index = ParseInt(text);
  const std::optional<Destination> destination = index ? DestinationFromIndex(*index) : std::nullopt;
  if (destination && IsListed(*destination)) return destination;
  return std::nullopt;
}

std::optional<MetadataChoice> ParseMetadataChoice(std::string_view text) {
  // Split at the first colon, so the value may hold more of them: "file:/tmp/a:b" gives the kind
  // "file" and the path "/tmp/a:b". Without a colon the whole text is the kind and `rest` is
  // empty.
  const size_t colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  MetadataChoice choice;
  // A kind without a value has to stand alone. "player:" falls through to the check for an empty
  // rest and "player:x" to the end of the function, and both are refused; the same goes for
  // "push".
  if (kind == "player" && colon == std::string_view::npos) {
    choice.source = MetadataSource::MediaPlayer;
    return choice;
  }
  if (kind == "push" && colon == std::string_view::npos) {
    choice.source = MetadataSource::HttpPush;
    return choice;
  }
  // The kinds below need a value, so "file" and "file:" are both turned away here, and the code
  // after this line may read the first character of `rest`.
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
    // A device name without its leading '/' also comes here: "serial:ttyUSB0" is no number and is
    // refused, while "serial:3" is turned into a device path, which the usage text gives as
    // /dev/ttyS2.
    if (!comPort || *comPort < kMinComPort || *comPort > kMaxComPort) return std::nullopt;
    choice.serialDevice = SerialDevicePath(*comPort, "");
    return choice;
  }
  if (kind == "otsdj") {
    choice.source = MetadataSource::HttpOtsDj;
    // The query takes an IPv4 address or a name, so the last colon can only start the port.
    const size_t portColon = rest.rfind(':');
    // "studio:8080" gives the server "studio" and the port 8080. For "studio" alone portColon is
    // npos, so substr takes the whole text and otsDjPort keeps its default. ":8080" leaves no
    // server, and "studio:" fails below because an empty port is no number.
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

std::span<const CliOption> CliOptionTable() {
  using O = CliOptions;
  using OO = CliOutputOptions;
  // The range an added output's --preset takes, as its refusal says it.
  static_assert(kPresetCount == 40, "the --preset value form of an added output names 0-39");
  // Built on the first call and kept for the rest of the run, so the span and the pointers
  // FindOption returns stay valid. The order counts: it is the order of the usage list, and an
  // entry made with ListedWithNext belongs to the one after it. Parsing, the usage list and the
  // error texts for added outputs read the same entries, so a new option is normally added here
  // alone, together with its field.
  static const std::vector<CliOption> table = {
      Switch("--list-devices", &O::listDevices, "print INDEX<TAB>NAME per sound input, then exit"),
      Switch("--list-presets", &O::listPresets, "print INDEX<TAB>TEXT per encoder preset, then exit"),
      Value("--settings", "NAME|FILE", SetText<&O::settingsFile, IsSettingsValue>,
            "use these settings instead of the per-user store: a NAME\n"
            "(no '/') is the file NAME.conf beside the store, in\n"
            "$XDG_CONFIG_HOME/Talvo (default ~/.config/Talvo), \".conf\"\n"
            "added unless NAME ends in it; under a service, NAME.conf in\n"
            "$CONFIGURATION_DIRECTORY comes first when it is there\n"
            "(/etc/quorvalet-encoder for the packaged unit); a FILE with\n"
            "a '/' is a path (./station.conf, /etc/station.conf)",
            "a settings name, for ~/.config/Talvo/NAME.conf, or a path containing '/'"),
      Value("--device", "N|NAME", SetText<&O::device>,
            "list index, listed name, or the back end's device name\n"
            "(an ALSA PCM name such as hw:0, or pulse:SOURCE)"),
      ForOutput(Value("--preset", "N", SetInteger<&O::preset>, "encoder preset index (see --list-presets)"),
                SetInteger<&OO::preset, 0, kPresetCount - 1>, "a preset index, 0-39, see --list-presets"),
      ForOutput(Value("--destination", "D", SetParsed<&O::destination, ParseDestination>,
                      "rtsp | multicast | shoutcast | icecast, or 0-3; none: no\n"
                      "destination, only the RTSP server (needs --serve-rtsp)",
                      "rtsp, multicast, shoutcast, icecast, 0-3, or none (with --serve-rtsp)"),
                SetParsed<&OO::destination, ParseOutputDestination>,
                "rtsp, multicast, shoutcast, icecast or 0-3; none is output 1's alone"),
      ForOutput(Value("--url", "TEXT", SetText<&O::url>,
                      "server host (\"http://\" or \"rtsp://\" prefix allowed;\n"
                      "\"https://\" streams to Icecast2 over TLS); a port written\n"
                      "after it (HOST:PORT) is the server port"),
                SetText<&OO::url>),
      ForOutput(Value("--port", "N", SetInteger<&O::port>, "server port (1-65535)"), SetInteger<&OO::port>),
      ForOutput(Value("--filename", "TEXT", SetText<&O::fileName>, "mount point (Icecast2) or stream file name (RTSP)"),
                SetText<&OO::fileName>),
      Value("--tls-ca", "FILE", SetText<&O::tlsCaFile, NotEmpty>,
            "check an https:// server's certificate against the\n"
            "authorities in this PEM file, not the system's store"),
      Switch("--tls-insecure", &O::tlsInsecure,
             "do not check an https:// server's certificate (a station's\n"
             "own self-signed one); a warning says so at each connection"),
      ForOutput(Value("--user", "TEXT", SetText<&O::user>, "user name for the RTSP server"), SetText<&OO::user>),
      Value("--password-file", "FILE", SetText<&O::passwordFile>,
            "read the server password from the file's first line\n"
            "(see \"Server password\" below)"),
      SecretRefused("--password", "--pass", "password", kPasswordEnvironment, "--password-file FILE"),
      ListedWithNext(Value("--name", "TEXT", SetText<&O::name>, "")),
      ListedWithNext(Value("--description", "TEXT", SetText<&O::description>, "")),
      ListedWithNext(Value("--title", "TEXT", SetText<&O::title>, "")),
      Value("--genre", "TEXT", SetText<&O::genre>, "stream description"),
      Value("--stream-url", "TEXT", SetText<&O::streamUrl>, "web address announced with the stream"),
      Value("--public", "0|1", SetInteger<&O::isPublic, 0, 1>, "ask the server to list the stream publicly"),
      Value("--ttl", "N", SetInteger<&O::ttl, 1, 255>, "multicast time-to-live (1-255)"),
      ForOutput(Value("--sdp-file", "PATH", SetText<&O::sdpFile, NotEmpty>,
                      "multicast: write the SDP file players open here (default:\n"
                      "the stored one, else $STATE_DIRECTORY/multicast.sdp under\n"
                      "a service, else\n"
                      "$XDG_STATE_HOME/quorvalet-encoder/multicast.sdp,\n"
                      "~/.local/state/... when that is unset)"),
                SetText<&OO::sdpFile, NotEmpty>),
      Anywhere(Value("--output", "NAME", SelectOutput,
                     "stream to this output only (again for more; \"main\" is\n"
                     "output 1, the destination above; the others are the\n"
                     "settings file's \"Output N\" groups and --add-output's);\n"
                     "without it every output streams. Without \"main\" the\n"
                     "first one named takes output 1's place, the others follow\n"
                     "in the order named",
                     "an output's name, each once")),
      Anywhere(Value("--add-output", "NAME", AddOutput,
                     "a further output named NAME (1-32 characters, not \"main\";\n"
                     "a settings file's output of that name is replaced). The\n"
                     "options after it, up to the next --add-output, are its own:\n"
                     "--destination, --url, --port, --user, --filename, --preset,\n"
                     "--sdp-file, --no-titles and --record (without a value: what\n"
                     "it sends is recorded too, under the stream's pattern); the\n"
                     "stream's own options go before the first --add-output",
                     "1-32 characters without control characters or '=', not \"main\", each output's its own")),
      OutputSwitch("--no-titles", &OO::noTitles, "after --add-output: no now-playing titles to that output",
                   "--no-titles is a further output's: give it after --add-output NAME (output 1's titles follow "
                   "--metadata and --no-metadata)"),
      Anywhere(Value("--output-password-file", "NAME=FILE", SetOutputPasswordFile,
                     "read output NAME's server password from the file's first\n"
                     "line (see \"Server password\" below)",
                     "NAME=FILE, once per output; output 1's is --password-file FILE")),
      Value("--metadata", "SOURCE", SetParsed<&O::metadata, ParseMetadataChoice>,
            "send now-playing titles with a SHOUTcast or Icecast2 stream:\n"
            "\n"
            "  file:PATH          a text file's first line, each time the\n"
            "                     file is written (it is removed once read)\n"
            "  player             the desktop's media player (MPRIS)\n"
            "  serial:N           radio automation on COM port N (1-16,\n"
            "                     the device /dev/ttyS<N-1>)\n"
            "  serial:DEVICE      the same on a device path (/dev/ttyUSB0)\n"
            "  otsdj:HOST[:PORT]  an OtsDJ server (port 80 unless given)\n"
            "  push               the titles POST /title brings to the\n"
            "                     control port (see --control)\n"
            "\n"
            "default: the stored title source, when it is switched on",
            "file:PATH, player, serial:N (COM port 1-16), serial:DEVICE (a path, /dev/...), otsdj:HOST[:PORT] or "
            "push"),
      Switch("--no-metadata", &O::noMetadata, "no title source, whatever is stored"),
      Value("--metadata-interval", "SECONDS",
            SetInteger<&O::metadataIntervalSeconds, kMinPollIntervalSeconds, kMaxPollIntervalSeconds>,
            "how often a file, player or OtsDJ source is read (1-3600;\n"
            "default: the stored interval)",
            "seconds, 1-3600"),
      Value("--serve-rtsp", "PORT", SetInteger<&O::serveRtspPort, kMinServeRtspPort, kMaxServeRtspPort>,
            "also serve the stream to RTSP players on this TCP port\n"
            "(1-65535): they open rtsp://HOST:PORT/live and get the\n"
            "destination's own frames; it runs until the stream stops",
            "a TCP port, 1-65535"),
      Value("--serve-address", "ADDR", SetText<&O::serveAddress, NotEmpty>,
            "the address it listens on (0.0.0.0: every interface;\n"
            "default: 127.0.0.1, this machine only, unless players\n"
            "must log in, then every interface)"),
      Value("--serve-max-players", "N", SetInteger<&O::serveMaxPlayers, kMinServeMaxPlayers, kMaxServeMaxPlayers>,
            "players served at once, those still logging in\n"
            "included (1-1000; default: the stored value, else 32);\n"
            "more are turned away",
            "a number of players, 1-1000"),
      Value("--serve-user", "USER", SetText<&O::serveUser>,
            "players must log in with this user and the serve\n"
            "password (Digest); without it every player is let in"),
      Value("--serve-password-file", "FILE", SetText<&O::servePasswordFile>,
            "read the serve password from the file's first line\n"
            "(see \"Server password\" below)"),
      SecretRefused("--serve-password", "--serve-pass", "serve password", kServePasswordEnvironment,
                    "--serve-password-file FILE"),
      Switch("--no-serve-rtsp", &O::noServeRtsp, "no RTSP server, whatever is stored"),
      ForOutput(Value("--record", "PATTERN", SetText<&O::recordPattern, NotEmpty>,
                      "also write every unit sent to local files (ADTS .aac),\n"
                      "named by PATTERN: ~/ is the home folder, {name} the\n"
                      "stream name, strftime codes the time a file begins;\n"
                      "default: " + std::string(kDefaultRecordingPattern)),
                &OO::record),
      Value("--record-split", "MINUTES", SetInteger<&O::recordSplitMinutes, 0, kMaxRecordSplitMinutes>,
            "a new file every MINUTES (0-" + std::to_string(kMaxRecordSplitMinutes) + ", 0: one file;\n"
            "default 60); without --record the stored settings apply",
            "minutes, 0-10080"),
      Switch("--no-record", &O::noRecord, "no recording, whatever is stored"),
      Value("--control", "[ADDR:]PORT", SetParsed<&O::control, ParseControlListen>,
            "run the control port, an HTTP server for watching the\n"
            "stream from elsewhere (/metrics, /status.json, a live page\n"
            "at /) and for pushed titles (POST /title), on this TCP port\n"
            "(1-65535) and address (default: the stored one, else\n"
            "127.0.0.1, this machine only; an IPv6 address in brackets,\n"
            "[::1]:8080). Beyond this machine it needs a token",
            "PORT, ADDR:PORT or [IPV6]:PORT, the port 1-65535"),
      Value("--control-token-file", "FILE", SetText<&O::controlTokenFile, NotEmpty>,
            "every request to the control port must carry the token on\n"
            "this file's first line (see \"Control token\" below)"),
      SecretRefused("--control-token", "", "control token", kControlTokenEnvironment, "--control-token-file FILE"),
      Switch("--no-control", &O::noControl, "no control port, whatever is stored"),
      Switch("--no-loudness", &O::noLoudness,
             "measure no loudness (EBU R128): the silence alarm then\n"
             "judges the peaks, in dBFS, and --stats shows no figures"),
      Switch("--true-peak", &O::truePeak,
             "measure true peaks (4x oversampled, dBTP) instead of\n"
             "sample peaks; costs about a third of an encode more"),
      Value("--silence-threshold", "LUFS",
            SetInteger<&O::silenceThreshold, kMinSilenceThreshold, kMaxSilenceThreshold>,
            "below this the input counts as silent (an integer, " + std::to_string(kMinSilenceThreshold) + "\n"
            "to " + std::to_string(kMaxSilenceThreshold) + "; dBFS with --no-loudness; default: the stored\n"
            "value, else " + std::to_string(kDefaultSilenceThreshold) + ")",
            "LUFS, an integer from -90 to -10; dBFS with loudness off"),
      Value("--silence-time", "SECONDS", SetInteger<&O::silenceSeconds, kMinSilenceSeconds, kMaxSilenceSeconds>,
            "silent this long raises the silence alarm (" + std::to_string(kMinSilenceSeconds) + "-" +
                std::to_string(kMaxSilenceSeconds) + ";\n"
                "default: the stored value, else " + std::to_string(kDefaultSilenceSeconds) + "); 2 s of sound ends it",
            "seconds, 5-3600"),
      Switch("--no-silence-alarm", &O::noSilenceAlarm, "no silence alarm, whatever is stored"),
      Switch("--no-clipping-alarm", &O::noClippingAlarm, "no clipping alarm, whatever is stored"),
      Value("--on-silence", "CMD", SetText<&O::onSilence, ReadableCommand>,
            "run this command line when the silence alarm goes off\n"
            "(see \"Alarms\" below); \"\" runs none, whatever is stored",
            kCommandLineText),
      Value("--on-sound", "CMD", SetText<&O::onSound, ReadableCommand>, "the same when sound is back after the alarm",
            kCommandLineText),
      Switch("--meters", &O::meters,
             "print the input levels\n"
             "and the short-term loudness (S, in LUFS)"),
      Switch("--stats", &O::stats,
             "print the stream's figures every 10 s and at the end:\n"
             "bytes and units sent, the bitrate over the last 10 s,\n"
             "reconnections, capture overruns, time connected and,\n"
             "for SHOUTcast and Icecast2, the listeners (every 30 s)\n"
             "and then a \"Loudness:\" line for the input"),
      Switch("--verbose", &O::verbose, "also print the sound libraries' own messages"),
      Value("--duration", "SECONDS", SetParsed<&O::durationSeconds, ParseSeconds>,
            "stop after this long (default: until interrupted); at most\n"
            "10 years, a longer time is cut to that",
            "seconds, a number above 0; at most 10 years, a longer time is cut to that"),
      Switch("--show-destination", &O::showDestination,
             "print the address a player would open for the destination\n"
             "the settings and options give, then exit (status 2: none)"),
      Anywhere(Switch("--version", &O::version, "print the program's version")),
      Anywhere(WithAlias(Switch("--help", &O::help, "this text"), "-h")),
  };
  return table;
}

namespace {

// The options an added output takes, as the table gives them: "--destination, --url, ...".
std::string OutputOptionNames() {
  // Read from the table, so the error text follows when an option gains or loses its form for an
  // added output. Those set by a flag, --record and --no-titles, are included with the ones that
  // take a value.
  std::string names;
  for (const CliOption& option : CliOptionTable()) {
    if (option.setOutput == nullptr && option.outputFlag == nullptr) continue;
    if (!names.empty()) names += ", ";
    names += option.name;
  }
  return names;
}

// Output 1's server password options, which a further output has its own of.
bool IsServerPasswordOption(const CliOption& option) {
  // The alias --pass is covered as well, because the entry's name is compared and not what was
  // typed.
  return option.name == "--password-file" || option.name == "--password";
}

// `arg` after --add-output `output.name`, up to the next one: a value or switch of that output,
// or an error. `i` moves past a value taken from the next argument.
bool TakeForOutput(const CliOption& option, std::string_view arg, std::string_view value, bool inlineValue,
                   std::span<const std::string_view> args, size_t& i, CliOutputOptions& output, std::string& error) {
  // Opens the messages about a misplaced option or a switch given a value, so that the operator
  // sees which --add-output the option was counted to.
  const std::string after = "after --add-output " + output.name + ", ";
  // Tested first, so that --record is a switch here although its entry takes a value for the
  // stream. A word after it is not consumed: in "--record x" the flag is set, and "x" is then read
  // as an argument of its own and refused as unknown.
  if (option.outputFlag != nullptr) {
    if (inlineValue) {
      error = after + std::string(arg) + " is a switch and takes no value";
      return false;
    }
    output.*option.outputFlag = true;
    return true;
  }
  if (option.setOutput == nullptr) {
    // Given here, a stream's option would read as this output's, which it is not.
    error = after + "only that output's own options follow (" + OutputOptionNames() + "): " + std::string(arg) +
            " is the whole stream's or output 1's, give it before the first --add-output";
    // The stream's password options have a counterpart for outputs under another name, so the
    // message goes on to say which. For an output "mobile" it points to "--output-password-file
    // mobile=FILE" and to the variable OutputPasswordVariable gives for that name.
    if (IsServerPasswordOption(option)) {
      error += "; this output's server password comes from --output-password-file " + output.name +
               "=FILE or the environment variable " + OutputPasswordVariable(output.name);
    }
    return false;
  }
  if (!inlineValue) {
    if (i + 1 >= args.size()) {
      error = "option " + std::string(arg) + " needs a value";
      return false;
    }
    // The next argument is the value whatever it looks like, even if it begins with "--". `i` is
    // the caller's own counter, so moving it here keeps ParseCliOptions from reading the value
    // again as an option.
    value = args[++i];
  }
  if (!option.setOutput(output, value)) {
    error = "invalid value for " + std::string(arg) + " of output " + output.name + ": " + std::string(value);
    // The output's form wins over the stream's where the two differ, as for --destination, whose
    // "none" is not open to an added output. An option with neither, such as --port, gets no
    // brackets.
    const std::string_view form = option.outputValueForm.empty() ? option.valueForm : option.outputValueForm;
    if (!form.empty()) error += " (" + std::string(form) + ")";
    return false;
  }
  return true;
}

}  // namespace

bool SameOutputName(std::string_view a, std::string_view b) {
  // Only A to Z are folded, without the locale, so the result is the same on every system. Bytes
  // outside that range must match exactly: two names that differ in the case of an accented letter
  // are different names.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes have to be compared first, since this form of std::equal reads as many characters
  // from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Returns the reason a name is refused, or an empty string for a good one. AddOutput tests for
// emptiness alone, so of the text its caller sees nothing but the refusal.
std::string OutputNameFault(std::string_view name) {
  if (name.empty()) return "an output's name must not be empty";
  // Characters, not bytes: a name in another script is as long as it reads. A byte that
  // continues a UTF-8 sequence (10xxxxxx) begins none.
  const size_t characters = static_cast<size_t>(
      std::count_if(name.begin(), name.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  // A name of 20 two-byte letters has 40 bytes but counts as 20 characters, because the second
  // byte of each is a continuation byte and is left out.
  if (characters > kMaxOutputNameLength) {
    return "an output's name must not be longer than " + std::to_string(kMaxOutputNameLength) + " characters";
  }
  if (SameOutputName(name, kMainOutputName)) {
    return "\"" + std::string(kMainOutputName) + "\" is output 1's name";
  }
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
  // less than 0x20, and get every name with a letter outside ASCII refused.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return "an output's name must not contain control characters";
  }
  // --output-password-file NAME=FILE ends the name at its first '='.
  if (name.find('=') != std::string_view::npos) return "an output's name must not contain '='";
  return {};
}

// Stops at the first fault, so `error` holds one message and the options read so far are dropped.
// Repeated options are not refused in general; that is up to the setter, and those for output
// names do it.
std::optional<CliOptions> ParseCliOptions(std::span<const std::string_view> args, std::string& error) {
  CliOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view value;
    bool inlineValue = false;
    // Only arguments that begin with "--" are split, and at the first '=', so the value may hold
    // others. inlineValue is kept apart from the value because "--url=" gives an empty value,
    // which must not make the parser take the next argument instead.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    const CliOption* option = FindOption(arg);
    // This has to come before the check for refused options, or --no-titles could never be used.
    // An unknown name is not sent to TakeForOutput; it goes on to the "unknown option" message
    // below.
    if (option && !o.addedOutputs.empty() && !option->anywhere) {
      // back() is the output of the latest --add-output, which is how options are tied to the
      // output they follow. `i` goes along by reference, since a value may be taken from the next
      // argument.
      if (!TakeForOutput(*option, arg, value, inlineValue, args, i, o.addedOutputs.back(), error)) return std::nullopt;
      continue;
    }
    // Comes before any value is looked for, so "--password" as the last argument gets the advice
    // on where to give the secret and not a complaint about a missing value.
    if (option && option->kind == CliOption::Kind::Refused) {
      error = option->refusal;
      return std::nullopt;
    }
    // A switch given a value ("--meters=1") is no option this program knows.
    if (!option || (option->kind == CliOption::Kind::Switch && inlineValue)) {
      error = "unknown option: " + std::string(arg);
      return std::nullopt;
    }
    if (option->kind == CliOption::Kind::Switch) {
      o.*option->flag = true;
      continue;
    }
    if (!inlineValue) {
      // Checked before the index is moved, so an option at the very end gives a message and not a
      // read past the arguments. An argument that is there is taken as it is: in "--url --port",
      // "--port" is the address.
      if (i + 1 >= args.size()) {
        error = "option " + std::string(arg) + " needs a value";
        return std::nullopt;
      }
      value = args[++i];
    }
    if (!option->set(o, value)) {
      error = "invalid value for " + std::string(arg) + ": " + std::string(value);
      if (!option->valueForm.empty()) error += " (" + std::string(option->valueForm) + ")";
      return std::nullopt;
    }
  }
  // The pairs are compared after the loop, so the order in which the two were given makes no
  // difference. Only options are compared here: a stored title source does not conflict with
  // --no-metadata, which is there to override it.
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
  if (o.truePeak && o.noLoudness) {
    // True peaks are the loudness meter's.
    error = "--true-peak and --no-loudness exclude each other";
    return std::nullopt;
  }
  if (o.control && o.noControl) {
    error = "--control and --no-control exclude each other";
    return std::nullopt;
  }
  // One option says what the certificate is checked against and the other that it is not checked,
  // so together they would leave open which one holds.
  if (o.tlsCaFile && o.tlsInsecure) {
    error = "--tls-ca and --tls-insecure exclude each other";
    return std::nullopt;
  }
  // An added output has its own record flag, apart from the stream's pattern tested above, so each
  // one is looked at. The message names the first output that conflicts.
  for (const CliOutputOptions& output : o.addedOutputs) {
    if (output.record && o.noRecord) {
      error = "--record after --add-output " + output.name + " and --no-record exclude each other";
      return std::nullopt;
    }
  }
  // What is returned is well formed but not yet checked against anything outside the command line.
  // Files have not been opened and output names not matched with the settings.
  return o;
}

std::optional<ServerAddress> CheckServerAddress(const std::string& url, bool urlGiven, int port, bool portGiven,
                                                std::string& error) {
  // Where each value came from, so the operator knows what to change.
  const std::string address = (urlGiven ? "--url \"" : "The stored address \"") + url + "\"";
  const std::string giveUrl = urlGiven ? "" : " (give --url)";
  // The overload without an `error` does the judging; this function only puts its fault into
  // words. Every case except None leaves the switch and shares the nullopt at the end, with
  // `error` set.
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
      // For an address with port 8000 and --port 9000 the message gives both numbers. The hint to
      // give --url is left out here, since changing either of the two settles it.
      error = address + " names port " + std::to_string(check.portInAddress) + " and --port " + std::to_string(port) +
              " another: give the port once, or the same in both.";
      break;
    // The number comes from check.taken.port. With --port 70000 the brackets read "not 70000";
    // without --port, a stored 0 gives "the stored port is 0", so the operator does not look for
    // an option never typed.
    case ServerAddressFault::PortOutOfRange:
      error = std::string("--port: please enter an integer between 1 and 65535 (") +
              (portGiven ? "not " : "the stored port is ") + std::to_string(check.taken.port) + ").";
      break;
  }
  return std::nullopt;
}

std::optional<ControlListen> ParseControlListen(std::string_view text) {
  ControlListen listen;
  // Until an address is found the whole text is the port, so "8080" leaves listen.address unset.
  std::string_view port = text;
  if (text.starts_with('[')) {
    // In "[::1]:8080" the "]:" is found at 4, so the address is the 3 characters from 1, "::1",
    // and the port starts at 6. A result of 1 means "[]:8080", which has no address. "[::1]"
    // without a port is refused because no "]:" is found.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    listen.address = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    // More than one colon is an IPv6 address without its brackets.
    if (colon == 0 || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    listen.address = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const std::optional<int> number = ParseInt(port);
  // The range of the port is settled here, but the address is taken as text. Whether it is one
  // this machine can listen on shows when the control server starts, which reports BadAddress
  // otherwise.
  if (!number || *number < kMinControlPort || *number > kMaxControlPort) return std::nullopt;
  listen.port = *number;
  return listen;
}

std::string SettingsFilePath(std::string_view settings, const char* configurationDirectory) {
  // With a '/' the text is used exactly as given: no suffix is added and no folder is searched.
  // Otherwise "station" and "station.conf" both lead to the file station.conf.
  if (settings.find('/') != std::string_view::npos) return std::string(settings);
  std::string file(settings);
  if (!settings.ends_with(kSettingsSuffix)) file += kSettingsSuffix;
  if (configurationDirectory != nullptr) {
    // systemd joins several ConfigurationDirectory= folders with ':'; ours names one.
    const std::string_view folders(configurationDirectory);
    // "/etc/a:/etc/b" gives "/etc/a"; the second folder is not searched. Without a ':' find
    // returns npos, and substr takes the whole value.
    const std::string_view first = folders.substr(0, folders.find(':'));
    // An empty value, or one that begins with ':', names no folder. Without this check the
    // candidate would become "/station.conf", a file in the root folder.
    if (!first.empty()) {
      std::string candidate(first);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += file;
      // Any failure to see the file (none there, or a folder this user may not search)
      // leaves the per-user store's file, which a unit made before the folder existed uses.
      struct stat status {};
      // stat follows symbolic links, so a link to a regular file is accepted, while a folder that
      // happens to have the name is not.
      if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return candidate;
    }
  }
  // Returned whether or not the file is there, so the caller has to deal with a missing one.
  return SettingsStore::ConfigFolder() + '/' + file;
}

std::string SettingsFilePath(std::string_view settings) {
  // getenv returns null when the variable is not set, and the other overload takes that to mean
  // there is no such folder. Passing the value in as a parameter lets that overload be called
  // without touching the environment.
  return SettingsFilePath(settings, std::getenv("CONFIGURATION_DIRECTORY"));
}

std::string CliUsage(std::string_view program) {
  // A std::string is needed to start the chain of '+' below, since two literals cannot be added.
  // For the same reason the names of the environment variables are wrapped in std::string each
  // time.
  std::string p(program);
  // The option list comes from the table, but the text around it is written by hand: a change to
  // the exit statuses, the order in which passwords are looked up or the lines the program prints
  // has to be made here as well. The variable shown for "mobile-2" is computed by
  // OutputPasswordVariable, so that example follows the rule by itself.
  return "Usage: " + p + " [options]\n"
         "Streams one sound input, AAC-encoded, to a SHOUTcast, Icecast2 or RTSP server or an\n"
         "RTP multicast group, and with --serve-rtsp to RTSP players as well (or only).\n"
         "Settings come from the per-user store; options override them.\n"
         "\n" +
         OptionList() +
         "\n"
         "Once connected it prints \"Listen: ADDRESS\", what a player opens, and \"Title: TEXT\"\n"
         "for each title sent. A title source that fails says why; the stream goes on without it.\n"
         "With --serve-rtsp it prints \"Serving: rtsp://HOST:PORT/live\", the address players open,\n"
         "or why the server could not start (a port in use); the stream goes on without it.\n"
         "With several outputs, a line about one of them begins with its name in brackets\n"
         "(\"[mobile] Connected: ...\", \"[backup] Retrying: ...\"); --stats prints a line per\n"
         "output, then their sum, and --show-destination an address per output.\n"
         "\n"
         "Alarms: the input's loudness is measured (EBU R128; --stats prints it). Below the\n"
         "silence threshold for the silence time it prints \"Silence on input for 30 s.\" and\n"
         "runs the --on-silence command; once sound has held for 2 s, \"Sound is back after\n"
         "1 min 12 s.\" and the --on-sound command. A peak at -0.1 dB or above in more than 10\n"
         "blocks within 10 s prints \"Input clipping.\" (once a minute at most). The stream goes\n"
         "on through all of them. A command is split into words without a shell (a pipe needs\n"
         "sh -c '...'), runs in a clean environment with QV_EVENT (silence or sound),\n"
         "QV_STATION, QV_SECONDS and QV_OUTPUTS set, one at a time, and is killed after 10 s.\n"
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
         "A further output's server password comes the same way: --output-password-file\n"
         "NAME=FILE, then " + std::string(kPasswordEnvironment) + "_NAME (NAME upper-cased, each character other\n"
         "than A-Z and 0-9 made '_': \"mobile-2\" reads " + OutputPasswordVariable("mobile-2") + "),\n"
         "then the keyring's entry for its server, then its \"Pass\" in the settings file\n"
         "(for its stored server only).\n"
         "The serve password comes the same way without the keyring: --serve-password-file,\n"
         "then " + std::string(kServePasswordEnvironment) + ", then the settings file.\n"
         "\n"
         "Control token: with one, every request to the control port must carry\n"
         "\"Authorization: Bearer TOKEN\"; without one, it listens on a loopback address only\n"
         "(127.0.0.1, ::1). The token is the first of these that is set:\n"
         "  1. --control-token-file FILE  the file's first line\n"
         "  2. " + std::string(kControlTokenEnvironment) + "    the environment (set but empty: not set)\n"
         "  3. \"Control Token File\"       the stored file's first line\n"
         "A named file that cannot be read or holds no token is an error. Once it listens it\n"
         "prints \"Control: http://ADDR:PORT/\".\n"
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
         "     names no host, a port in the address outside 1-65535 or other than --port's)\n"
         "     Also an output name given to --output or --output-password-file that no output\n"
         "     has, output 1's own options while --output leaves it out, and any of the above\n"
         "     for a further output. And a control port that cannot start (beyond this machine\n"
         "     without a token, a port in use, an address it cannot listen on) or whose token\n"
         "     file cannot be read or holds no token.\n"
         "\n"
         "Environment:\n"
         "  " + std::string(kPasswordEnvironment) + "      the server password (after --password-file, before the\n"
         "                          keyring and the stored one)\n"
         "  " + std::string(kPasswordEnvironment) + "_NAME\n"
         "                          output NAME's server password (after its\n"
         "                          --output-password-file; NAME as \"Server password\" says)\n"
         "  " + std::string(kServePasswordEnvironment) + "\n"
         "                          the RTSP players' password (after --serve-password-file,\n"
         "                          before the stored one)\n"
         "  " + std::string(kControlTokenEnvironment) + "\n"
         "                          the control port's token (after --control-token-file,\n"
         "                          before the stored token file)\n";
}

}  // namespace qv
