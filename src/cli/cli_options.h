// Command line of the headless front end.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/metadata_runner.h"
#include "session/destination.h"
#include "session/server_address.h"
#include "settings/settings.h"

namespace qv {

// The title source --metadata names, with where it reads from.
struct MetadataChoice {
  MetadataSource source = MetadataSource::File;
  std::string fileLocation;  // file:PATH
  std::string serialDevice;  // serial:N as its device (/dev/ttyS<N-1>), or serial:/DEVICE itself
  std::string otsDjServer;   // otsdj:HOST[:PORT]
  int otsDjPort = kDefaultOtsDjPort;

  friend bool operator==(const MetadataChoice&, const MetadataChoice&) = default;
};

// Where --control [ADDR:]PORT has the control port listen.
struct ControlListen {
  std::optional<std::string> address;  // nullopt: the stored "Control Address"
  int port = 0;

  friend bool operator==(const ControlListen&, const ControlListen&) = default;
};

// A further output the command line adds (--add-output NAME and the options after it, up to
// the next --add-output). What it leaves unset is what a new output starts from: the chosen
// destination's scheme, port and file name, the default preset, titles on, no recording.
struct CliOutputOptions {
  std::string name;
  std::optional<Destination> destination;
  std::optional<std::string> url;
  std::optional<int> port;
  std::optional<std::string> user;
  std::optional<std::string> fileName;
  std::optional<std::string> sdpFile;
  std::optional<int> preset;
  bool noTitles = false;  // --no-titles: no now-playing titles go to it
  bool record = false;    // --record (no value here): what it sends is recorded too

  friend bool operator==(const CliOutputOptions&, const CliOutputOptions&) = default;
};

// --output-password-file NAME=FILE: where a further output's server password is read from.
struct OutputPasswordFile {
  std::string output;
  std::string file;

  friend bool operator==(const OutputPasswordFile&, const OutputPasswordFile&) = default;
};

struct CliOptions {
  bool help = false;
  bool version = false;
  bool showDestination = false;  // print the player address of the destination, then exit
  bool listDevices = false;
  bool listPresets = false;
  bool meters = false;
  bool stats = false;  // print the stream's figures every 10 s and at the end
  bool verbose = false;  // the sound libraries' own messages on stderr
  std::optional<std::string> settingsFile;
  std::optional<std::string> device;
  std::optional<int> preset;
  std::optional<Destination> destination;
  std::optional<std::string> url;
  std::optional<int> port;
  std::optional<std::string> fileName;
  std::optional<std::string> user;
  std::optional<std::string> passwordFile;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> title;
  std::optional<std::string> genre;
  std::optional<std::string> streamUrl;
  std::optional<int> isPublic;
  std::optional<int> ttl;
  std::optional<double> durationSeconds;
  // The title source: --metadata runs this one, --no-metadata none; neither: the stored one,
  // if it is switched on.
  std::optional<MetadataChoice> metadata;
  bool noMetadata = false;
  std::optional<int> metadataIntervalSeconds;
  // The built-in RTSP server: --serve-rtsp PORT switches it on, --no-serve-rtsp off; neither:
  // the stored switch. Address, user and password file override the stored values.
  std::optional<int> serveRtspPort;
  bool noServeRtsp = false;
  std::optional<std::string> recordPattern;  // --record: record what is sent, files named so
  std::optional<int> recordSplitMinutes;     // --record-split
  bool noRecord = false;
  std::optional<std::string> serveAddress;
  std::optional<int> serveMaxPlayers;  // --serve-max-players
  std::optional<std::string> serveUser;
  std::optional<std::string> servePasswordFile;
  // An https:// Icecast2 server's certificate: checked against the authorities in this file
  // instead of the system's store (--tls-ca), or not at all (--tls-insecure). Either
  // overrides the stored "TLS ..." settings.
  std::optional<std::string> tlsCaFile;
  bool tlsInsecure = false;
  // The loudness measurement and the alarms, over the stored "Loudness", "True Peak",
  // "Silence Threshold", "Silence Time", "Silence Alarm", "Clipping Alarm", "On Silence" and
  // "On Sound". --true-peak needs the loudness meter, so it switches loudness on.
  bool noLoudness = false;
  bool truePeak = false;
  std::optional<int> silenceThreshold;  // LUFS, or dBFS with loudness off
  std::optional<int> silenceSeconds;
  bool noSilenceAlarm = false;
  bool noClippingAlarm = false;
  // The command lines as the settings hold them; "" runs none.
  std::optional<std::string> onSilence;
  std::optional<std::string> onSound;
  // The control port: --control switches it on at its address and port, --no-control off;
  // neither: the stored "Control" switch. The token file given here comes before the
  // environment and the stored file (settings/control_token.h).
  std::optional<ControlListen> control;
  bool noControl = false;
  std::optional<std::string> controlTokenFile;
  // Multicast: where the SDP file for players is written (over the stored "SDP File").
  std::optional<std::string> sdpFile;
  // The outputs beside output 1 that --add-output adds, in the order given (names unique,
  // letter case aside).
  std::vector<CliOutputOptions> addedOutputs;
  // --output: the outputs that run, in the order given, each once; empty: every output.
  std::vector<std::string> selectedOutputs;
  // --output-password-file, each output once.
  std::vector<OutputPasswordFile> outputPasswordFiles;
};

// The longest name an output may be given on the command line, in characters: it heads its
// status lines and names its password variable, both of which should stay readable.
inline constexpr size_t kMaxOutputNameLength = 32;

// Whether two output names are the same one: letter case does not count (ASCII), so "Mobile"
// and "mobile" cannot be two outputs whose lines and password variables look alike.
bool SameOutputName(std::string_view a, std::string_view b);

// Why `name` cannot name an output the command line adds; "" when it can. It must not be empty,
// longer than kMaxOutputNameLength characters, output 1's name (kMainOutputName, in any letter
// case) or hold control characters (a line break would forge a status line of another output).
std::string OutputNameFault(std::string_view name);

// The longest --duration: 10 years of 365.25 days. A longer one is cut to this, which is as
// good as "until interrupted" and keeps the stream's deadline far inside the clock's range.
inline constexpr double kMaxDurationSeconds = 10 * 365.25 * 24 * 60 * 60;

// The program's version, as the build gives it.
inline constexpr const char* kProgramVersion = QV_VERSION;

// The environment variable that may carry the server password. The password is never an
// option value: those show up in process lists and shell histories.
inline constexpr const char* kPasswordEnvironment = "QUORVALET_PASSWORD";
// The same for the password players give the built-in RTSP server.
inline constexpr const char* kServePasswordEnvironment = "QUORVALET_SERVE_PASSWORD";

// One option of the command line, as both the parser and the usage read it: a second list in
// either would sooner or later name an option the other does not know.
struct CliOption {
  enum class Kind {
    Switch,   // no value; sets `flag`
    Value,    // "--opt VALUE" or "--opt=VALUE"; `set` takes it
    Refused,  // never taken: `refusal` says why and what to use instead
  };
  // Where the usage lists the option.
  enum class Shown {
    Alone,     // an entry of its own
    WithNext,  // its name heads the next option's entry, which gives the value and the text
               // for both ("--name, --description, --title, --genre TEXT")
    Never,     // not at all
  };

  Kind kind = Kind::Switch;
  std::string_view name;
  std::string_view alias;        // a second name the parser takes, never listed ("-h")
  std::string_view placeholder;  // the value as the usage names it ("N", "FILE")
  bool CliOptions::*flag = nullptr;
  // Parses and checks the value into its CliOptions field; false refuses it.
  bool (*set)(CliOptions&, std::string_view) = nullptr;
  std::string_view valueForm;  // what a refused value should look like, added to the message
  std::string help;            // the usage's text; each line after the first begins a new line
  std::string refusal;         // the whole message for a Refused option
  Shown shown = Shown::Alone;
  // After --add-output NAME, up to the next one, the option is that output's own: a value
  // (setOutput, with outputValueForm in a refusal when set, else valueForm) or a switch
  // (outputFlag) of it. An option with neither belongs to the whole stream or to output 1 and
  // is refused there, unless `anywhere`: it names its output itself (--output) or none (--help).
  bool (*setOutput)(CliOutputOptions&, std::string_view) = nullptr;
  bool CliOutputOptions::*outputFlag = nullptr;
  std::string_view outputValueForm;
  bool anywhere = false;
};

// Every option the command line knows, in the order the usage lists them.
std::span<const CliOption> CliOptionTable();

// Parses the arguments after the program name. Options take "--opt VALUE" or "--opt=VALUE".
// On failure returns nullopt and says why in `error`.
std::optional<CliOptions> ParseCliOptions(std::span<const std::string_view> args, std::string& error);

// A destination's option word ("rtsp", "multicast", "shoutcast", "icecast"; "none" streams to
// the built-in RTSP server's players only) or a listed destination's value (0-3).
std::optional<Destination> ParseDestination(std::string_view text);

// "file:PATH", "player", "serial:N" (COM port 1-16), "serial:DEVICE" (a path: it begins with
// '/'), "otsdj:HOST[:PORT]" (port 80 unless given) or "push" (titles POST /title brings to the
// control port).
std::optional<MetadataChoice> ParseMetadataChoice(std::string_view text);

// "PORT", "ADDR:PORT" or "[IPV6]:PORT", the port 1-65535. ADDR is taken as written (the server
// says whether it can listen there); an IPv6 address needs its brackets, so that its colons
// cannot be taken for the port's.
std::optional<ControlListen> ParseControlListen(std::string_view text);

// The settings file --settings VALUE names. A VALUE with a '/' is a path, taken as it is
// ("./x.conf", "/etc/x.conf"). Without one it is a name, one file per station beside the
// per-user store: SettingsStore::ConfigFolder() + "/NAME.conf", ".conf" added unless NAME
// already ends in it, so "station" and "station.conf" are the same file. This is what lets
// a service instance, which can only pass a plain word, reach its station's settings.
// Under a unit with ConfigurationDirectory= (systemd sets $CONFIGURATION_DIRECTORY, the packaged
// unit's is /etc/quorvalet-encoder) a name is first looked up there: NAME.conf in that folder
// when it is a file the program can see, else the per-user store's as above.
// ParseCliOptions has already refused the names that are no file ("", ".", "..").
std::string SettingsFilePath(std::string_view settings);
// The same with the configuration folder given (nullptr: none), for tests.
std::string SettingsFilePath(std::string_view settings, const char* configurationDirectory);

// The address and port as the headless front end takes them for a destination that needs a
// server (DestinationTraits::needsServer): url and port are what the options, else the stored settings,
// give; urlGiven and portGiven say whether they came from --url and --port. A port typed into
// the address ("radio.example.net:8443") is the port when --port is not given (the address
// without it names the host); with --port it must be the same. nullopt, with error one line
// naming the option, for an address that names no host, a port in it outside 1-65535 or
// other than --port's, and a port outside 1-65535: such a stream could only retry for ever.
std::optional<ServerAddress> CheckServerAddress(const std::string& url, bool urlGiven, int port, bool portGiven,
                                                std::string& error);

std::string CliUsage(std::string_view program);

}  // namespace qv
