/*
 * Pins down how command-line words become options, which are refused and with what text, and which
 * file or address the result then leads to. Many tests are tables: each row's words go through
 * Parse into ParseCliOptions, and the returned options or the error text are compared with the
 * row. The option table is also held against the usage text and the help page, so the three have
 * to change together. Two tests go further and pass the parsed options to RunCli with settings
 * files saved in a temporary folder. Those that depend on the environment change it for the whole
 * process, so a ScopedEnv guard for a variable has to exist before the test sets it.
 */
#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "cli/cli_app.h"
#include "settings/control_token.h"
#include "settings/settings_store.h"
#include "temp_dir.h"

namespace qv {
namespace {

// Each call starts with an empty error string, so text from an earlier failure cannot leak into
// the next check, and errorOut is overwritten on success too. The arguments are views: a string
// built inside the call lives to the end of that full expression, but one used over several
// statements needs a named variable.
std::optional<CliOptions> Parse(std::vector<std::string_view> args, std::string* errorOut = nullptr) {
  std::string error;
  auto o = ParseCliOptions(args, error);
  if (errorOut) *errorOut = error;
  return o;
}

TEST(CliOptions, ParsesEveryOptionInBothForms) {
  // The list mixes "--name value" with "--name=value" on purpose, so one parse covers both forms
  // and also shows that taking one option's value does not swallow the next option, for example
  // the switch --meters between --ttl 7 and --duration 2.5.
  auto o = Parse({"--device", "qvtest", "--preset=11", "--destination", "icecast", "--url", "http://h",
                  "--port=8000", "--filename", "live.aac", "--user", "u", "--password-file", "/p",
                  "--name", "N", "--description=D", "--title", "T", "--genre", "G", "--stream-url",
                  "https://s/", "--public", "0", "--ttl", "7", "--meters", "--duration", "2.5",
                  "--settings", "/tmp/x.conf", "--list-devices", "--list-presets", "--no-metadata",
                  "--metadata-interval=30", "--serve-rtsp=8554", "--serve-address", "127.0.0.1",
                  "--serve-user=player", "--serve-password-file", "/sp", "--serve-max-players", "5"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->device, "qvtest");
  EXPECT_EQ(o->preset, 11);
  EXPECT_EQ(o->destination, Destination::Icecast2);
  EXPECT_EQ(o->url, "http://h");
  EXPECT_EQ(o->port, 8000);
  EXPECT_EQ(o->fileName, "live.aac");
  EXPECT_EQ(o->user, "u");
  EXPECT_EQ(o->passwordFile, "/p");
  EXPECT_EQ(o->name, "N");
  EXPECT_EQ(o->description, "D");
  EXPECT_EQ(o->title, "T");
  EXPECT_EQ(o->genre, "G");
  EXPECT_EQ(o->streamUrl, "https://s/");
  // Zero is a given value here and has to arrive as 0, not be mistaken for an option that was left
  // out.
  EXPECT_EQ(o->isPublic, 0);
  EXPECT_EQ(o->ttl, 7);
  EXPECT_TRUE(o->meters && o->listDevices && o->listPresets);
  EXPECT_DOUBLE_EQ(*o->durationSeconds, 2.5);
  EXPECT_EQ(o->settingsFile, "/tmp/x.conf");
  EXPECT_TRUE(o->noMetadata);
  EXPECT_EQ(o->metadataIntervalSeconds, 30);
  // --no-metadata and the interval leave the chosen source unset. A source together with
  // --no-metadata is refused, so the source needs a parse of its own.
  EXPECT_FALSE(o->metadata);
  EXPECT_EQ(o->serveRtspPort, 8554);
  EXPECT_EQ(o->serveAddress, "127.0.0.1");
  EXPECT_EQ(o->serveUser, "player");
  EXPECT_EQ(o->servePasswordFile, "/sp");
  EXPECT_EQ(o->serveMaxPlayers, 5);
  // 1 and 1000 are the two ends of the accepted range; 0 and 1001 are refused in the table of bad
  // input. Without the option the field stays unset, which keeps "not given" apart from a number.
  EXPECT_EQ(Parse({"--serve-max-players=1"})->serveMaxPlayers, 1);
  EXPECT_EQ(Parse({"--serve-max-players", "1000"})->serveMaxPlayers, 1000);
  EXPECT_FALSE(Parse({})->serveMaxPlayers);
  EXPECT_FALSE(o->noServeRtsp);
  EXPECT_TRUE(Parse({"--no-serve-rtsp"})->noServeRtsp);
  // The server's port range is the whole TCP range.
  EXPECT_EQ(Parse({"--serve-rtsp", "1"})->serveRtspPort, 1);
  EXPECT_EQ(Parse({"--serve-rtsp", "65535"})->serveRtspPort, 65535);
  // A value may contain '=' and spaces.
  EXPECT_EQ(Parse({"--title=a=b c"})->title, "a=b c");
}

// The parser and the usage read one table; each row must come out of both as it says.
TEST(CliOptions, EveryOptionIsListedAsItsRowSaysAndTakenAsItsKindSays) {
  const std::string usage = CliUsage("quorvalet-encoder-cli");
  // Whether `word` stands in the usage as a word of its own, not inside a longer option name.
  auto listed = [&usage](std::string_view word) {
    // The cast matters because isalnum is undefined for a negative char. A hyphen counts as part
    // of a name, so --serve-pass is not found inside --serve-password-file: the character after
    // the hit is 'w'.
    auto partOfName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    // After a hit that turns out to be part of a longer name the search moves on by one character
    // only, so a later occurrence standing alone is still found.
    for (size_t at = usage.find(word); at != std::string::npos; at = usage.find(word, at + 1)) {
      const size_t end = at + word.size();
      // The tests for the start and the end of the text come first in each half, since they keep
      // usage[at - 1] and usage[end] inside the string.
      if ((at == 0 || !partOfName(usage[at - 1])) && (end == usage.size() || !partOfName(usage[end]))) return true;
    }
    return false;
  };
  for (const CliOption& option : CliOptionTable()) {
    const std::string name(option.name);
    SCOPED_TRACE(name);
    // An entry begins a line or continues a list of options; its last name carries the value.
    const std::string named = name + (option.placeholder.empty() ? "" : " " + std::string(option.placeholder));
    // Tries four surroundings: a line start with two blanks or a comma before the text, a blank or
    // a line end after it. Asking for both sides keeps a name from passing merely because a longer
    // one starts with it.
    auto entryHas = [&usage](const std::string& text) {
      for (const char* before : {"\n  ", ", "}) {
        for (const char* after : {" ", "\n"}) {
          if (usage.find(before + text + after) != std::string::npos) return true;
        }
      }
      return false;
    };
    switch (option.shown) {
      case CliOption::Shown::Alone:
        EXPECT_TRUE(entryHas(named));
        break;
      // Such a name shares the entry of the option after it, so it is followed by a comma and its
      // placeholder is not looked for here.
      case CliOption::Shown::WithNext:
        EXPECT_NE(usage.find(name + ", "), std::string::npos);
        break;
      case CliOption::Shown::Never:
        EXPECT_FALSE(listed(name));
        break;
    }
    // A second spelling is accepted by the parser but must stay out of the usage, whatever the row
    // says about showing the main name.
    if (!option.alias.empty()) {
      EXPECT_FALSE(listed(option.alias)) << option.alias;
    }

    for (const std::string_view given : {option.name, option.alias}) {
      // A row without an alias has an empty one; parsing that would test an empty word instead of
      // the option.
      if (given.empty()) continue;
      std::string error;
      // The option is given alone, with nothing after it. That is enough for a switch, while an
      // option with a value has to complain that the value is missing.
      const std::optional<CliOptions> o = Parse({given}, &error);
      switch (option.kind) {
        case CliOption::Kind::Switch:
          ASSERT_TRUE(o) << error;
          // The row holds a pointer to the member its switch sets, so this reads exactly that
          // field of the result. A row pointing at the wrong field fails here.
          EXPECT_TRUE((*o).*option.flag);
          // Only a long option is split at '='; a short one with it is another word.
          EXPECT_FALSE(Parse({std::string(given) + "=1"}, &error));
          // A long switch is reported without its value: --no-loudness=1 gives "unknown option:
          // --no-loudness". A spelling with one dash is reported whole, with the =1 still
          // attached.
          EXPECT_EQ(error, "unknown option: " + std::string(given) + (given.starts_with("--") ? "" : "=1"));
          break;
        case CliOption::Kind::Value:
          EXPECT_FALSE(o);
          EXPECT_EQ(error, "option " + std::string(given) + " needs a value");
          break;
        // A refused option is known to the parser but answers with the text in its own row,
        // compared here in full, instead of being called unknown.
        case CliOption::Kind::Refused:
          EXPECT_FALSE(o);
          EXPECT_EQ(error, option.refusal);
          break;
      }
    }
  }
  // And the other way: every option the usage names, in the list or the prose, is one the
  // parser knows.
  for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
    const size_t end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    const std::string word = usage.substr(at, end - at);
    std::string error;
    // The result is ignored because an option with a value fails here for want of one, and that is
    // fine. Only the words "unknown option" in the error mean that the usage names something the
    // parser does not have.
    Parse({word}, &error);
    EXPECT_EQ(error.find("unknown option"), std::string::npos) << word;
  }
}

// The help page quotes the option list as --help prints it: an option added to the table and
// not to the page (or the other way round) shows here.
TEST(CliOptions, TheHelpPageQuotesTheOptionListAsHelpPrintsIt) {
  std::ifstream page(std::string(QV_SOURCE_DIR) + "/docs/help/cli.html");
  ASSERT_TRUE(page);
  // Stream buffer iterators read every byte, blanks and line ends included, which the exact
  // comparison below needs. The extra parentheses keep the line from being read as a function
  // declaration.
  const std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  // This has to match the page byte for byte, down to the line end after <pre>, because the quoted
  // list is taken to start right behind it.
  const std::string head = "<p>As <code>quorvalet-encoder-cli --help</code> prints them:</p>\n<pre>\n";
  const size_t start = html.find(head);
  ASSERT_NE(start, std::string::npos);
  const size_t end = html.find("</pre>", start);
  ASSERT_NE(end, std::string::npos);
  // Subtracting the length of the heading leaves just the text between it and </pre>, with the
  // last line's line end still in place.
  std::string quoted = html.substr(start + head.size(), end - start - head.size());
  // &amp; is replaced last. Done first, it would turn "&amp;lt;" into "&lt;" and the next pass
  // into "<", although the page shows the reader "&lt;".
  for (const auto& [entity, character] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
    for (size_t at = quoted.find(entity); at != std::string::npos; at = quoted.find(entity, at)) {
      quoted.replace(at, std::string_view(entity).size(), character);
    }
  }
  const std::string usage = CliUsage("quorvalet-encoder-cli");
  const size_t first = usage.find("\n  --list-devices");
  const size_t last = usage.find("\n  --help");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  // Skips the line end before --list-devices and stops after the one that closes the --help line.
  // With first at 10 and that closing line end at 50, the text starts at 11 and is 40 long, so it
  // covers 11 to 50 and ends in a line end as the quoted text does.
  const std::string list = usage.substr(first + 1, usage.find('\n', last + 1) - first);
  EXPECT_EQ(quoted, list);
}

TEST(CliOptions, DestinationsByNameAndIndex) {
  // Names are matched in small letters only, and the numbers 0 to 3 stand for the four streaming
  // destinations. Serving only has a name but no number, so 4 is refused along with -1 and the
  // empty text.
  const std::pair<const char*, std::optional<Destination>> rows[] = {
      {"rtsp", Destination::RtspPush}, {"multicast", Destination::RtpMulticast}, {"shoutcast", Destination::Shoutcast},
      {"icecast", Destination::Icecast2}, {"0", Destination::RtspPush}, {"3", Destination::Icecast2},
      {"none", Destination::ServeOnly}, {"4", std::nullopt}, {"-1", std::nullopt},
      {"Icecast", std::nullopt}, {"None", std::nullopt}, {"", std::nullopt}};
  for (auto [text, expected] : rows) EXPECT_EQ(ParseDestination(text), expected) << text;
}

TEST(CliOptions, TitleSourcesByKindAndPlace) {
  // Builds the expected choice by putting the place into the one field its source uses and leaving
  // the others at their defaults. A parser that wrote the place into a second field would
  // therefore differ from it. The port keeps its default for sources that have none.
  auto choice = [](MetadataSource source, std::string where = {}, int port = kDefaultOtsDjPort) {
    MetadataChoice c;
    c.source = source;
    if (source == MetadataSource::File) c.fileLocation = where;
    if (source == MetadataSource::SerialSimian) c.serialDevice = where;
    if (source == MetadataSource::HttpOtsDj) c.otsDjServer = where;
    c.otsDjPort = port;
    return c;
  };
  auto file = [&](std::string path) { return choice(MetadataSource::File, path); };
  auto serial = [&](std::string device) { return choice(MetadataSource::SerialSimian, device); };
  auto otsDj = [&](std::string host, int port) { return choice(MetadataSource::HttpOtsDj, host, port); };
  // A serial number N becomes /dev/ttyS(N-1): 1 gives ttyS0 and 16, the highest taken, gives
  // ttyS15. A device path after "serial:" passes through unchanged. Without a port, otsdj gets 80;
  // with one, the number after the host replaces it.
  const std::pair<std::string_view, MetadataChoice> rows[] = {
      {"file:/srv/now playing.txt", file("/srv/now playing.txt")},
      {"file:title.txt", file("title.txt")},
      {"file:a:b", file("a:b")},  // only the first colon ends the kind
      {"player", choice(MetadataSource::MediaPlayer)},
      // A number is a COM port, counted from 1 as the window's box counts them.
      {"serial:1", serial("/dev/ttyS0")},
      {"serial:16", serial("/dev/ttyS15")},
      {"serial:/dev/ttyUSB0", serial("/dev/ttyUSB0")},
      {"serial:/dev/pts/7", serial("/dev/pts/7")},
      {"otsdj:automation.example.net", otsDj("automation.example.net", 80)},
      {"otsdj:127.0.0.1:9000", otsDj("127.0.0.1", 9000)},
      {"otsdj:10.0.0.2:65535", otsDj("10.0.0.2", 65535)},
      {"push", choice(MetadataSource::HttpPush)},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    std::string error;
    // Both option forms; the value's own colons and '=' belong to it.
    const std::string inlineForm = "--metadata=" + std::string(text);
    for (const auto& args : {std::vector<std::string_view>{"--metadata", text},
                             std::vector<std::string_view>{inlineForm}}) {
      auto o = Parse(args, &error);
      ASSERT_TRUE(o) << error;
      ASSERT_TRUE(o->metadata);
      EXPECT_EQ(*o->metadata, expected);
      EXPECT_FALSE(o->noMetadata);
    }
  }
  // A refused source names the forms that would be taken.
  std::string error;
  // 17 is one above the highest port number. The error has to quote the value that was typed as
  // well as list the forms, and only these parts are checked, so the rest of the wording may
  // change.
  EXPECT_FALSE(Parse({"--metadata", "serial:17"}, &error));
  EXPECT_NE(error.find("serial:17"), std::string::npos) << error;
  EXPECT_NE(error.find("otsdj:HOST[:PORT]"), std::string::npos) << error;
  EXPECT_FALSE(Parse({"--metadata-interval", "0"}, &error));
  EXPECT_NE(error.find("1-3600"), std::string::npos) << error;
}

// --control [ADDR:]PORT: the port alone keeps the stored address; an IPv6 address comes in
// brackets, so its colons are never taken for the port's; the port is a TCP port.
TEST(CliOptions, TheControlPortsAddressAndPort) {
  // An address left empty in the expected value means that only the port was given. An address
  // that was given is kept without its brackets: "[::1]:8080" becomes "::1" and 8080.
  const struct {
    const char* value;
    std::optional<ControlListen> listen;  // nullopt: refused
  } rows[] = {
      {"8080", ControlListen{std::nullopt, 8080}},
      {"1", ControlListen{std::nullopt, 1}},
      {"65535", ControlListen{std::nullopt, 65535}},
      {"127.0.0.1:8080", ControlListen{"127.0.0.1", 8080}},
      {"0.0.0.0:9100", ControlListen{"0.0.0.0", 9100}},
      {"[::1]:8080", ControlListen{"::1", 8080}},
      {"[::]:8080", ControlListen{"::", 8080}},
      {"[fe80::1%eth0]:8080", ControlListen{"fe80::1%eth0", 8080}},
      // The server judges the address; here only the form counts.
      {"radio.lan:8080", ControlListen{"radio.lan", 8080}},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"80x", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":8080", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"::1:8080", std::nullopt},  // which colon ends the address?
      {"[::1]", std::nullopt},
      {"[::1]8080", std::nullopt},
      {"[]:8080", std::nullopt},
      {"[::1:8080", std::nullopt},
      {"127.0.0.1:8080:1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // The function is checked directly and then again through --control, so a fault in the
    // splitting can be told from one in the way the option hands its value on.
    EXPECT_EQ(ParseControlListen(row.value), row.listen);
    std::string error;
    const std::optional<CliOptions> o = Parse({"--control", row.value}, &error);
    if (row.listen) {
      ASSERT_TRUE(o) << error;
      EXPECT_EQ(o->control, row.listen);
      EXPECT_FALSE(o->noControl);
    } else {
      EXPECT_FALSE(o);
      // The whole value is quoted back, for an empty one too, and the text names all three
      // accepted forms at once instead of saying which part was wrong.
      EXPECT_EQ(error, "invalid value for --control: " + std::string(row.value) +
                           " (PORT, ADDR:PORT or [IPV6]:PORT, the port 1-65535)");
    }
  }
  // A token file goes together with --no-control. Only --control itself conflicts with it, which
  // the table of bad input checks in both orders.
  const std::optional<CliOptions> o = Parse({"--control-token-file=/run/credentials/x/token", "--no-control"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->controlTokenFile, "/run/credentials/x/token");
  EXPECT_TRUE(o->noControl);
  EXPECT_FALSE(o->control);
}

// Here only a refusal and some reason are required; where the exact wording matters, other tests
// compare it.
TEST(CliOptions, RejectsBadInputWithAReason) {
  // Number options are tried just outside their range, such as 0 and 256 for --ttl or 0 and 3601
  // for --metadata-interval. Options that exclude each other appear in both orders, so a check
  // that looks only at what came earlier is caught. A name on its own tests a missing value, which
  // is a different case from an empty one.
  const std::vector<std::vector<std::string_view>> rows = {
      {"--port", "80x"}, {"--port"}, {"--preset", ""}, {"--public", "2"}, {"--ttl", "0"},
      {"--ttl", "256"}, {"--duration", "-1"}, {"--duration", "abc"}, {"--bogus"},
      {"--destination", "ftp"}, {"--meters=1"},
      {"--metadata"}, {"--metadata", ""}, {"--metadata", "winamp"}, {"--metadata", "Player"},
      {"--metadata", "player:x"}, {"--metadata", "file:"}, {"--metadata", "file"},
      {"--metadata", "serial:0"}, {"--metadata", "serial:17"}, {"--metadata", "serial:COM3"},
      {"--metadata", "serial:"}, {"--metadata", "serial:3x"}, {"--metadata", "otsdj:"},
      {"--metadata", "otsdj::80"}, {"--metadata", "otsdj:host:"}, {"--metadata", "otsdj:host:0"},
      {"--metadata", "otsdj:host:65536"}, {"--metadata", "otsdj:http://host"},
      {"--metadata", "push:x"}, {"--metadata", "push:"}, {"--metadata", "Push"},
      {"--metadata", "file:/t", "--no-metadata"}, {"--no-metadata", "--metadata=player"},
      {"--no-metadata=1"}, {"--metadata-interval", "0"}, {"--metadata-interval", "3601"},
      {"--metadata-interval", "1.5"}, {"--metadata-interval"},
      {"--serve-rtsp", "0"}, {"--serve-rtsp", "65536"}, {"--serve-rtsp", "-1"}, {"--serve-rtsp", "rtsp"},
      {"--serve-rtsp"}, {"--serve-address", ""}, {"--serve-address"}, {"--serve-user"},
      {"--serve-password-file"}, {"--no-serve-rtsp=1"}, {"--serve-rtsp", "8554", "--no-serve-rtsp"},
      {"--no-serve-rtsp", "--serve-rtsp=8554"}, {"--serve-max-players", "0"}, {"--serve-max-players", "1001"},
      {"--serve-max-players", "-3"}, {"--serve-max-players", "many"}, {"--serve-max-players"},
      // Names that are no file: nothing, the config folder itself, its parent.
      {"--settings"}, {"--settings", ""}, {"--settings="}, {"--settings", "."}, {"--settings=."},
      {"--settings", ".."}, {"--settings=.."}, {"--sdp-file"}, {"--sdp-file", ""}, {"--sdp-file="},
      {"--control", "8080", "--no-control"}, {"--no-control", "--control=8080"}, {"--no-control=1"},
      {"--control-token-file"}, {"--control-token-file", ""}, {"--control"}};
  for (const auto& args : rows) {
    // The joined words serve only to name the failing row in the test output; the parser gets the
    // separate arguments.
    std::string line;
    for (std::string_view arg : args) line += std::string(arg) + " ";
    SCOPED_TRACE(line);
    std::string error;
    EXPECT_FALSE(Parse(args, &error));
    EXPECT_FALSE(error.empty());
  }
}

// The alarms' options as the parser leaves them, in one value a row can name.
struct AlarmOptions {
  bool noLoudness = false;
  bool truePeak = false;
  // Unset means that the option was not given. That has to stay distinct from any number, so no
  // default is filled in here.
  std::optional<int> silenceThreshold;
  std::optional<int> silenceSeconds;
  bool noSilenceAlarm = false;
  bool noClippingAlarm = false;
  // Unset and empty are different: unset means that no command was given, while "" means that an
  // empty one was. The row with empty commands compares equal only if the parser keeps the two
  // apart.
  std::optional<std::string> onSilence;
  std::optional<std::string> onSound;

  // Compares all the fields, so an option that also changes a neighbour's field fails its row
  // without a separate check.
  friend bool operator==(const AlarmOptions&, const AlarmOptions&) = default;
};

// The values are matched to the fields by position, so this order has to follow the struct. Two
// switches swapped would still compile, and a new field left off the end would quietly keep its
// default in each comparison.
AlarmOptions AlarmsOf(const CliOptions& o) {
  return {o.noLoudness,     o.truePeak,        o.silenceThreshold, o.silenceSeconds,
          o.noSilenceAlarm, o.noClippingAlarm, o.onSilence,        o.onSound};
}

// The threshold and the time at both ends of their ranges, in both option forms; the commands
// as typed, spaces and quotes included, and empty (which switches a stored one off).
TEST(CliOptions, TheAlarmOptionsTakeTheirRanges) {
  // Each row describes only what its arguments change, as a function applied to a default value.
  // -90 as a word of its own begins with a dash but is still taken as the threshold's value, not
  // as another option.
  const struct {
    const char* what;
    std::vector<std::string_view> args;
    std::function<void(AlarmOptions&)> expected;  // what none given leaves, changed so
  } rows[] = {
      {"none given", {}, [](AlarmOptions&) {}},
      {"switches", {"--no-loudness", "--no-silence-alarm", "--no-clipping-alarm"},
       [](AlarmOptions& a) { a.noLoudness = a.noSilenceAlarm = a.noClippingAlarm = true; }},
      {"true peaks", {"--true-peak"}, [](AlarmOptions& a) { a.truePeak = true; }},
      {"lowest threshold and time", {"--silence-threshold", "-90", "--silence-time", "5"},
       [](AlarmOptions& a) {
         a.silenceThreshold = -90;
         a.silenceSeconds = 5;
       }},
      {"highest, inline", {"--silence-threshold=-10", "--silence-time=3600"},
       [](AlarmOptions& a) {
         a.silenceThreshold = -10;
         a.silenceSeconds = 3600;
       }},
      {"commands as typed",
       {"--on-silence", "notify-dead-air --station 'Radio One'", "--on-sound=sh -c 'echo back | logger'"},
       [](AlarmOptions& a) {
         a.onSilence = "notify-dead-air --station 'Radio One'";
         a.onSound = "sh -c 'echo back | logger'";
       }},
      {"empty commands", {"--on-silence", "", "--on-sound="},
       [](AlarmOptions& a) {
         a.onSilence = "";
         a.onSound = "";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    const std::optional<CliOptions> o = Parse(row.args, &error);
    ASSERT_TRUE(o) << error;
    // Starts from the defaults, so the fields a row does not mention are checked to be untouched.
    AlarmOptions expected;
    row.expected(expected);
    EXPECT_EQ(AlarmsOf(*o), expected);
  }
}

// The full error text is compared here, so a change to the wording or to a range in the messages
// has to be made in these rows too.
TEST(CliOptions, TheAlarmOptionsRefuseWhatIsOutOfRange) {
  // -91 and -9 lie just outside the threshold's range, 4 and 3601 just outside the time's. A 50
  // without its minus sign is refused, not read as -50. An empty value leaves two blanks after the
  // colon and is reported as invalid, whereas the option alone is reported as needing a value.
  const struct {
    std::vector<std::string_view> args;
    const char* message;  // the whole error
  } rows[] = {
      {{"--silence-threshold", "-91"},
       "invalid value for --silence-threshold: -91 (LUFS, an integer from -90 to -10; dBFS with loudness off)"},
      {{"--silence-threshold", "-9"},
       "invalid value for --silence-threshold: -9 (LUFS, an integer from -90 to -10; dBFS with loudness off)"},
      {{"--silence-threshold", "50"},
       "invalid value for --silence-threshold: 50 (LUFS, an integer from -90 to -10; dBFS with loudness off)"},
      {{"--silence-threshold=-50.5"},
       "invalid value for --silence-threshold: -50.5 (LUFS, an integer from -90 to -10; dBFS with loudness off)"},
      {{"--silence-threshold", ""},
       "invalid value for --silence-threshold:  (LUFS, an integer from -90 to -10; dBFS with loudness off)"},
      {{"--silence-threshold"}, "option --silence-threshold needs a value"},
      {{"--silence-time", "4"}, "invalid value for --silence-time: 4 (seconds, 5-3600)"},
      {{"--silence-time", "3601"}, "invalid value for --silence-time: 3601 (seconds, 5-3600)"},
      {{"--silence-time", "30s"}, "invalid value for --silence-time: 30s (seconds, 5-3600)"},
      {{"--silence-time=-30"}, "invalid value for --silence-time: -30 (seconds, 5-3600)"},
      {{"--on-silence"}, "option --on-silence needs a value"},
      {{"--on-sound"}, "option --on-sound needs a value"},
      {{"--on-silence", "notify-send 'Dead air"},
       "invalid value for --on-silence: notify-send 'Dead air (a command line whose quotes are closed and that does not "
       "end in a lone backslash)"},
      {{"--on-sound", "notify-send back\\"},
       "invalid value for --on-sound: notify-send back\\ (a command line whose quotes are closed and that does not end "
       "in a lone backslash)"},
      {{"--no-loudness=1"}, "unknown option: --no-loudness"},
      {{"--true-peak", "--no-loudness"}, "--true-peak and --no-loudness exclude each other"},
      {{"--no-loudness", "--true-peak"}, "--true-peak and --no-loudness exclude each other"},
  };
  for (const auto& row : rows) {
    std::string line;
    for (std::string_view arg : row.args) line += std::string(arg) + " ";
    SCOPED_TRACE(line);
    std::string error;
    EXPECT_FALSE(Parse(row.args, &error));
    EXPECT_EQ(error, row.message);
  }
  // They are the whole stream's: one input, one watch.
  std::string error;
  // The value 10 is within the range, so the refusal can only come from the option's place after
  // --add-output.
  EXPECT_FALSE(Parse({"--add-output", "m", "--silence-time", "10"}, &error));
  EXPECT_NE(error.find("--silence-time is the whole stream's"), std::string::npos) << error;
}

// --duration takes a finite number of seconds above 0 and cuts it to 10 years; what is no
// such number is a usage error, never a deadline that overflows into an instant stop.
// The address and port a server destination streams to, or why not, as one line naming the
// option (with "given" false the value came from the stored settings).
TEST(CheckServerAddress, APortInTheAddressAndPortsOutOfRangeAndAddressesWithoutHost) {
  // The two flags change both the outcome and the wording. "h:8443" with port 8000 gives 8443 if
  // that port was only stored, by the same rule as "h:9000", but is a conflict if --port named it.
  // A stored address is called "The stored address", a given one "--url".
  const struct {
    const char* what;
    std::string url;
    bool urlGiven;
    int port;
    bool portGiven;
    std::optional<ServerAddress> taken;
    std::string error;
  } rows[] = {
      {"plain", "radio.example.net", true, 8000, true, ServerAddress{"radio.example.net", 8000}, ""},
      {"stored values", "http://radio.example.net", false, 8000, false,
       ServerAddress{"http://radio.example.net", 8000}, ""},
      {"lowest and highest port", "h", true, 1, true, ServerAddress{"h", 1}, ""},
      {"highest port", "h", true, 65535, false, ServerAddress{"h", 65535}, ""},
      // A port typed into the address is the port, unless --port names another.
      {"port in the address, none given", "https://radio.example.net:8443", true, 8000, false,
       ServerAddress{"https://radio.example.net", 8443}, ""},
      {"port in the address, path kept", "rtsp://h:8554/live", true, 554, false, ServerAddress{"rtsp://h/live", 8554},
       ""},
      {"port in a stored address", "h:9000", false, 8000, false, ServerAddress{"h", 9000}, ""},
      {"port in the address, the same given", "h:8000", true, 8000, true, ServerAddress{"h", 8000}, ""},
      {"IPv6 address with a port", "http://[::1]:8000", true, 554, false, ServerAddress{"http://[::1]", 8000}, ""},
      // Only a port where the host should be: without it the address names nothing.
      {"only a port in the address", "http://:8000", true, 8000, false, std::nullopt,
       "--url \"http://:8000\" names no server: please enter the server's address, such as "
       "http://radio.example.net."},
      {"port in the address, another given", "h:8443", true, 8000, true, std::nullopt,
       "--url \"h:8443\" names port 8443 and --port 8000 another: give the port once, or the same in both."},
      {"port in a stored address, another given", "h:8443", false, 8000, true, std::nullopt,
       "The stored address \"h:8443\" names port 8443 and --port 8000 another: give the port once, or the same in "
       "both."},
      {"port in the address out of range", "h:99999", true, 8000, false, std::nullopt,
       "--url \"h:99999\": the port in the address must be an integer between 1 and 65535."},
      {"port 0 in the address", "h:0", true, 8000, true, std::nullopt,
       "--url \"h:0\": the port in the address must be an integer between 1 and 65535."},
      {"port in a stored address out of range", "h:70000", false, 8000, false, std::nullopt,
       "The stored address \"h:70000\": the port in the address must be an integer between 1 and 65535 "
       "(give --url)."},
      {"port too high", "h", true, 99999, true, std::nullopt,
       "--port: please enter an integer between 1 and 65535 (not 99999)."},
      {"port 0", "h", true, 0, true, std::nullopt, "--port: please enter an integer between 1 and 65535 (not 0)."},
      {"negative port", "h", true, -1, true, std::nullopt,
       "--port: please enter an integer between 1 and 65535 (not -1)."},
      {"stored port out of range", "h", true, 0, false, std::nullopt,
       "--port: please enter an integer between 1 and 65535 (the stored port is 0)."},
      {"no host", "", true, 8000, true, std::nullopt,
       "--url \"\" names no server: please enter the server's address, such as http://radio.example.net."},
      {"only a scheme", "rtsp://", true, 8000, true, std::nullopt,
       "--url \"rtsp://\" names no server: please enter the server's address, such as http://radio.example.net."},
      {"only blanks", "  ", true, 8000, true, std::nullopt,
       "--url \"  \" names no server: please enter the server's address, such as http://radio.example.net."},
      {"stored scheme only", "http://", false, 8000, true, std::nullopt,
       "The stored address \"http://\" names no server: please enter the server's address, such as "
       "http://radio.example.net (give --url)."},
  };
  // One row fixes an order of checks: "h:0" with --port 8000 has both a port out of range and two
  // different ports, and the range is what gets reported.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    // An accepted row must also leave the error empty, which the next comparison checks through
    // the row's empty text.
    EXPECT_EQ(CheckServerAddress(row.url, row.urlGiven, row.port, row.portGiven, error), row.taken);
    EXPECT_EQ(error, row.error);
  }
}

TEST(CliOptions, DurationsAreFiniteAndBounded) {
  struct Row {
    const char* text;
    std::optional<double> seconds;  // nullopt: refused
  };
  // Large finite values are cut, not refused: 315576001 and 1e300 both end at the limit. Values
  // that are not finite are refused even though they look larger still. A leading blank and
  // hexadecimal are refused too, although strtod would take both, so the parser has to be stricter
  // than that.
  const Row rows[] = {
      {"2.5", 2.5},
      {"1", 1.0},
      {"0.001", 0.001},
      {"86400", 86400.0},
      {"315576000", kMaxDurationSeconds},  // 10 years to the second
      {"315576001", kMaxDurationSeconds},
      {"1e10", kMaxDurationSeconds},
      {"1e300", kMaxDurationSeconds},
      {"1e400", std::nullopt},  // beyond a double: infinite
      {"inf", std::nullopt},
      {"infinity", std::nullopt},
      {"nan", std::nullopt},
      {"-nan", std::nullopt},
      {"-1", std::nullopt},
      {"-1e10", std::nullopt},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"1e-400", std::nullopt},  // below a double: 0
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"10s", std::nullopt},
      {" 10", std::nullopt},
      {"0x10", std::nullopt},
  };
  // 10 years of 365.25 days are 3652.5 days, and times 86400 seconds that makes 315576000. The
  // number is written out so that a change to the constant shows here.
  EXPECT_DOUBLE_EQ(kMaxDurationSeconds, 315576000.0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string inlineForm = std::string("--duration=") + row.text;
    for (const auto& args :
         {std::vector<std::string_view>{"--duration", row.text}, std::vector<std::string_view>{inlineForm}}) {
      std::string error;
      const std::optional<CliOptions> o = Parse(args, &error);
      if (!row.seconds) {
        EXPECT_FALSE(o);
        // A refusal has to name the option and state the limit. The continue below then skips the
        // checks that would read a value out of an empty result.
        EXPECT_NE(error.find("invalid value for --duration"), std::string::npos) << error;
        EXPECT_NE(error.find("at most 10 years"), std::string::npos) << error;
        continue;
      }
      ASSERT_TRUE(o) << error;
      ASSERT_TRUE(o->durationSeconds);
      EXPECT_DOUBLE_EQ(*o->durationSeconds, *row.seconds);
    }
  }
}

// A password or token on the command line is refused under each spelling listed, and the message
// has to point to the two other ways of giving it: an environment variable and a file.
TEST(CliOptions, PasswordsAreNeverOptionValues) {
  struct Row {
    const char* arg;
    const char* variable;    // named in the message, with
    const char* fileOption;  // the option that does take it
  };
  const Row rows[] = {
      {"--password", kPasswordEnvironment, " --password-file FILE"},
      {"--password=secret", kPasswordEnvironment, " --password-file FILE"},
      {"--pass", kPasswordEnvironment, " --password-file FILE"},
      {"--serve-password", kServePasswordEnvironment, " --serve-password-file FILE"},
      {"--serve-password=secret", kServePasswordEnvironment, " --serve-password-file FILE"},
      {"--serve-pass", kServePasswordEnvironment, " --serve-password-file FILE"},
      {"--control-token", kControlTokenEnvironment, " --control-token-file FILE"},
      {"--control-token=secret", kControlTokenEnvironment, " --control-token-file FILE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arg);
    std::string error;
    // Each row is followed by the word "secret", so the spellings without '=' have a value within
    // reach as well. The parser has to stop at the option and must not quote either form of the
    // value.
    EXPECT_FALSE(Parse({row.arg, "secret"}, &error));
    // The blank after the variable's name makes sure that the whole name is there and not just the
    // start of a longer one.
    EXPECT_NE(error.find(std::string(row.variable) + " "), std::string::npos) << error;
    EXPECT_NE(error.find(row.fileOption), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos);  // never echoed back
  }
}

// Sets an environment variable for one test and puts the old value (or its absence) back.
class ScopedEnv {
 public:
  // Only takes note of the current value; the test itself sets the variable afterwards. The value
  // is copied because the memory getenv points to may change with the next setenv. The name is
  // kept as a pointer, so it has to outlive the guard, as the string literals used here do.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  // Runs on each way out of the test, including the early return of a failed ASSERT, so the
  // following tests see the environment as it was.
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the value back a second time, at a moment when another guard or test may
  // already have changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Unset means that the variable did not exist, so it is removed again. A variable that existed
  // with an empty value is saved as "" and comes back empty, which is not the same thing.
  std::optional<std::string> saved_;
};

// --settings VALUE: a name is a file beside the per-user store, wherever the environment puts
// that store; a value with a '/' is a path, untouched by the environment.
TEST(CliOptions, SettingsNamesResolveBesideTheStoreAndPathsStayPaths) {
  const test::TempDir dir("qv-cli-settings");
  ASSERT_TRUE(dir.ok());
  // Both guards come before the first setenv; built later, they would save the test's own folders
  // as the old values and leave them behind.
  const ScopedEnv home("HOME");
  const ScopedEnv xdg("XDG_CONFIG_HOME");
  const std::string homeDir = (dir / "home").string();
  const std::string xdgDir = (dir / "xdg").string();
  ::setenv("HOME", homeDir.c_str(), 1);

  struct Environment {
    const char* what;
    const char* xdgConfigHome;  // nullptr: unset, so $HOME/.config
    std::string configFolder;
  };
  // The row keeps a pointer into xdgDir, which is constant and lives to the end of the test, so it
  // stays valid through the loop.
  const Environment environments[] = {
      {"XDG_CONFIG_HOME set", xdgDir.c_str(), xdgDir + "/Talvo"},
      {"only HOME", nullptr, homeDir + "/.config/Talvo"},
  };
  struct Row {
    const char* value;
    const char* inConfigFolder;  // the file's name in the config folder; nullptr: a path
  };
  const Row rows[] = {
      {"station", "station.conf"},
      {"station.conf", "station.conf"},  // the suffix is not doubled
      {"my.station", "my.station.conf"},  // a dot alone is no suffix
      {"station.conf.old", "station.conf.old.conf"},
      {".hidden", ".hidden.conf"},
      {"./x.conf", nullptr},
      {"/abs/x.conf", nullptr},
      {"sub/x", nullptr},  // a relative path gets no suffix
      {"../x.conf", nullptr},
  };
  for (const Environment& environment : environments) {
    SCOPED_TRACE(environment.what);
    // The variable is set or removed on each turn, so a row does not inherit the state that the
    // row before it left.
    if (environment.xdgConfigHome) {
      ::setenv("XDG_CONFIG_HOME", environment.xdgConfigHome, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // The folder has to follow the environment as it is at this moment. A value remembered from
    // the first turn would fail on the second.
    EXPECT_EQ(SettingsStore::ConfigFolder(), environment.configFolder);
    // The default store is a settings name too.
    EXPECT_EQ(SettingsFilePath("quorvalet-encoder"), SettingsStore::DefaultFilePath());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.value);
      // A path is expected back exactly as written, without the folder and without a suffix; a
      // name gets both.
      const std::string expected =
          row.inConfigFolder ? environment.configFolder + "/" + row.inConfigFolder : std::string(row.value);
      EXPECT_EQ(SettingsFilePath(row.value), expected);
      // The option takes it in both forms and keeps it as given; the store is found at run time.
      const std::string inlineForm = std::string("--settings=") + row.value;
      for (const auto& args : {std::vector<std::string_view>{"--settings", row.value},
                               std::vector<std::string_view>{inlineForm}}) {
        std::string error;
        auto o = Parse(args, &error);
        ASSERT_TRUE(o) << error;
        // The option keeps "station" as typed and not the resolved file, so the environment at
        // parse time has no influence on the result.
        EXPECT_EQ(o->settingsFile, row.value);
      }
    }
  }
  std::string error;
  EXPECT_FALSE(Parse({"--settings", ".."}, &error));
  EXPECT_NE(error.find("a settings name"), std::string::npos) << error;
}

// A service's configuration folder: a name is its file there when there is one, else the
// per-user store's, so units whose stations still live in the service user's home go on.
TEST(CliOptions, ASettingsNameIsLookedUpInTheServicesConfigurationFolderFirst) {
  const test::TempDir dir("qv-cli-confdir");
  ASSERT_TRUE(dir.ok());
  // This folder is only named and not created here. The rows compare paths as text, so falling
  // back to the store must not depend on its file being there.
  const ScopedEnv xdg("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  const std::string etc = (dir / "etc").string();
  // Also creates the folder etc itself, which has to happen before the next line, because opening
  // a file for writing does not create its folder.
  std::filesystem::create_directories(etc + "/sub.conf");  // a folder is no settings file
  std::ofstream(etc + "/station.conf") << "[Encoder Settings]\n";
  const std::string store = (dir / "xdg" / "Talvo").string();
  struct Row {
    const char* value;
    std::string configurationDirectory;  // "": unset
    std::string expected;
  };
  // Only the first entry of a list divided by colons counts. For ":" followed by etc that entry is
  // empty, so the store's path is used although station.conf exists in the second one. A slash at
  // the end of the folder does not become two in the result.
  const Row rows[] = {
      {"station", etc, etc + "/station.conf"},
      {"station.conf", etc + "/", etc + "/station.conf"},
      {"station", etc + ":/elsewhere", etc + "/station.conf"},  // the first of several folders
      {"other", etc, store + "/other.conf"},                    // not there: the store's
      {"sub", etc, store + "/sub.conf"},
      {"station", "", store + "/station.conf"},
      {"station", ":" + etc, store + "/station.conf"},
      {"./station.conf", etc, "./station.conf"},  // a path stays a path
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.value) + " in " + row.configurationDirectory);
    // The table writes an unset variable as empty text, but the function is told of it by a null
    // pointer, so the value is translated here.
    const char* folder = row.configurationDirectory.empty() ? nullptr : row.configurationDirectory.c_str();
    EXPECT_EQ(SettingsFilePath(row.value, folder), row.expected);
  }
  // The one-argument form reads the variable systemd sets.
  const ScopedEnv configuration("CONFIGURATION_DIRECTORY");
  ::setenv("CONFIGURATION_DIRECTORY", etc.c_str(), 1);
  EXPECT_EQ(SettingsFilePath("station"), etc + "/station.conf");
  ::unsetenv("CONFIGURATION_DIRECTORY");
  // With the variable gone again the same call gives the store's path, so it has to be read on
  // each call and not just once.
  EXPECT_EQ(SettingsFilePath("station"), store + "/station.conf");
}

// The front end reads the named station's file, not the default store beside it: what a
// service instance (--settings %i) relies on.
TEST(CliOptions, ANamedSettingsFileIsTheOneTheFrontEndReads) {
  const test::TempDir dir("qv-cli-station");
  ASSERT_TRUE(dir.ok());
  const ScopedEnv xdg("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // The stores differ in their host alone, so the printed address shows directly which of the
  // files was read.
  auto stored = [](const char* host) {
    Settings s;
    s.destination.method = Destination::Icecast2;  // Icecast2
    s.destination.url = host;
    s.destination.port = 8000;
    s.destination.fileName = "live.aac";
    return s;
  };
  ASSERT_TRUE(SettingsStore().Save(stored("default.example.net")));
  ASSERT_TRUE(SettingsStore((dir / "Talvo" / "station.conf").string()).Save(stored("station.example.net")));
  ASSERT_TRUE(SettingsStore((dir / "elsewhere.conf").string()).Save(stored("path.example.net")));
  // The rows below hold views of this text, so it has to be a variable that outlives them.
  const std::string elsewhere = (dir / "elsewhere.conf").string();

  struct Row {
    std::vector<std::string_view> args;
    const char* out;
  };
  const Row rows[] = {
      {{"--show-destination"}, "http://default.example.net:8000/live.aac\n"},
      {{"--show-destination", "--settings", "station"}, "http://station.example.net:8000/live.aac\n"},
      {{"--show-destination", "--settings=station.conf"}, "http://station.example.net:8000/live.aac\n"},
      {{"--show-destination", "--settings", elsewhere}, "http://path.example.net:8000/live.aac\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    std::string error;
    auto options = ParseCliOptions(row.args, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    // Stays false throughout, so the run has to end by itself after printing. What it wrote as
    // errors is shown if the exit code differs.
    std::atomic<bool> interrupted{false};
    EXPECT_EQ(RunCli(*options, out, err, interrupted), kExitStopped) << err.str();
    EXPECT_EQ(out.str(), row.out);
  }
}

// Where a multicast stream's SDP file goes, as --show-destination prints it: --sdp-file over
// the stored "SDP File" over the default place (here under XDG_STATE_HOME).
TEST(CliOptions, TheSdpFileOptionOverTheStoredPlaceOverTheDefault) {
  const test::TempDir dir("qv-cli-sdp");
  ASSERT_TRUE(dir.ok());
  // Both variables are guarded, and STATE_DIRECTORY is then removed, so that a value from the
  // surrounding system cannot influence the default place expected below.
  const ScopedEnv state("STATE_DIRECTORY");
  const ScopedEnv xdg("XDG_STATE_HOME");
  ::unsetenv("STATE_DIRECTORY");
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  // This file is not written by the test, so the rows that use it have no stored place to fall
  // back on. They also have to give --destination multicast themselves, while the stored file
  // already holds that destination.
  const std::string none = (dir / "none.conf").string();
  const std::string stored = (dir / "stored.conf").string();
  Settings s;
  s.destination.method = Destination::RtpMulticast;  // multicast
  s.destination.sdpFile = "/srv/sdp/stored.sdp";
  ASSERT_TRUE(SettingsStore(stored).Save(s));
  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    std::string out;
  };
  const Row rows[] = {
      {"the default place", {"--settings", none, "--destination", "multicast"},
       (dir / "state" / "quorvalet-encoder" / "multicast.sdp").string() + "\n"},
      {"the stored place", {"--settings", stored}, "/srv/sdp/stored.sdp\n"},
      {"the option", {"--settings", stored, "--sdp-file", "/srv/sdp/option.sdp"}, "/srv/sdp/option.sdp\n"},
      {"the option, inline", {"--settings", none, "--destination", "multicast", "--sdp-file=/srv/o.sdp"},
       "/srv/o.sdp\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows are constant, so the common switch is added to a copy. It is a string literal,
    // which makes the stored view valid for the whole run.
    std::vector<std::string_view> args = row.args;
    args.push_back("--show-destination");
    std::string error;
    auto options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    std::atomic<bool> interrupted{false};
    EXPECT_EQ(RunCli(*options, out, err, interrupted), kExitStopped) << err.str();
    EXPECT_EQ(out.str(), row.out);
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// All the fields except the name stay at their defaults. Comparing a parsed output with such a
// value therefore also shows an option that landed in the wrong output.
CliOutputOptions Output(std::string name) {
  CliOutputOptions output;
  output.name = std::move(name);
  return output;
}

// After --add-output NAME, up to the next one, the options an output has are that output's;
// --output and --output-password-file name their output themselves and go anywhere.
TEST(CliOutputOptions, AddedOutputsTakeTheirOwnOptions) {
  CliOutputOptions mobile = Output("mobile");
  mobile.destination = Destination::Icecast2;
  mobile.url = "https://ice.example.net";
  mobile.port = 8443;
  mobile.fileName = "mobile.aac";
  mobile.preset = 3;
  mobile.noTitles = true;
  CliOutputOptions partner = Output("partner");
  partner.destination = Destination::RtspPush;
  partner.url = "rtsp://partner.example.net";
  partner.user = "studio";
  partner.record = true;
  CliOutputOptions group = Output("group");
  group.destination = Destination::RtpMulticast;
  group.sdpFile = "/srv/group.sdp";
  // 32 characters but 64 bytes, so the name is accepted only if the limit counts characters and
  // not bytes.
  std::string e32;
  for (int i = 0; i < 32; ++i) e32 += "\xC3\xA9";  // 32 characters of two bytes each

  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    std::vector<CliOutputOptions> outputs;
    std::vector<std::string> selected;
    std::vector<OutputPasswordFile> passwordFiles;
    // Output 1's values stay output 1's.
    std::optional<std::string> mainUrl;
    std::optional<std::string> recordPattern;
  };
  // A password file's name ends at the first '=', so "group=/run/g=x" gives the output group and
  // the file /run/g=x. In that row --output names mobile, which is not added there, so the parser
  // does not insist that a selected output exists. The pattern ~/rec.aac is kept as typed, with
  // its '~' in place.
  const Row rows[] = {
      {"none", {}, {}, {}, {}, std::nullopt, std::nullopt},
      {"one, both option forms",
       {"--url", "main.example.net", "--add-output", "mobile", "--destination=icecast", "--url",
        "https://ice.example.net", "--port=8443", "--filename", "mobile.aac", "--preset", "3", "--no-titles"},
       {mobile}, {}, {}, "main.example.net", std::nullopt},
      {"--add-output=NAME", {"--add-output=group", "--destination", "multicast", "--sdp-file", "/srv/group.sdp"},
       {group}, {}, {}, std::nullopt, std::nullopt},
      {"two: each option goes to the latest --add-output",
       {"--add-output", "mobile", "--destination", "3", "--url", "https://ice.example.net", "--port", "8443",
        "--filename", "mobile.aac", "--preset", "3", "--no-titles", "--add-output", "partner", "--destination",
        "rtsp", "--url", "rtsp://partner.example.net", "--user", "studio", "--record"},
       {mobile, partner}, {}, {}, std::nullopt, std::nullopt},
      // --record PATTERN before: output 1's recording and the pattern; --record after: a switch.
      {"--record, then --record of an output",
       {"--record", "~/rec.aac", "--add-output", "partner", "--record", "--destination", "rtsp", "--url",
        "rtsp://partner.example.net", "--user", "studio"},
       {partner}, {}, {}, std::nullopt, "~/rec.aac"},
      {"--output and --output-password-file anywhere, in the order given",
       {"--output", "mobile", "--add-output", "group", "--output=main", "--output-password-file", "mobile=/run/m",
        "--destination", "multicast", "--output-password-file=group=/run/g=x", "--sdp-file", "/srv/group.sdp"},
       {group}, {"mobile", "main"}, {{"mobile", "/run/m"}, {"group", "/run/g=x"}}, std::nullopt, std::nullopt},
      {"a name of 32 characters, and one of 32 in another script",
       {"--add-output", "abcdefghijklmnopqrstuvwxyz-12345", "--add-output", e32},
       {Output("abcdefghijklmnopqrstuvwxyz-12345"), Output(e32)}, {}, {}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    const std::optional<CliOptions> o = Parse(row.args, &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->addedOutputs, row.outputs);
    EXPECT_EQ(o->selectedOutputs, row.selected);
    EXPECT_EQ(o->outputPasswordFiles, row.passwordFiles);
    EXPECT_EQ(o->url, row.mainUrl);
    EXPECT_EQ(o->recordPattern, row.recordPattern);
    // Nothing after --add-output lands in output 1's fields.
    if (!row.outputs.empty()) {
      // The address and the recording pattern are missing from this list because some rows set
      // them for output 1 before --add-output; they are compared with the row's own values above.
      EXPECT_FALSE(o->destination || o->port || o->user || o->fileName || o->preset || o->sdpFile);
    }
  }
}

TEST(CliOutputOptions, RefusedWithAReason) {
  struct Row {
    std::vector<std::string_view> args;
    const char* message;  // in the error
  };
  // The name mobile-2 shows how a variable is formed: in capitals and with '_' for the hyphen, it
  // becomes QUORVALET_PASSWORD_MOBILE_2. --record conflicts with a --no-record given before
  // --add-output, but after it --no-record is refused for its place alone. The long letter name
  // has 33 characters, one more than is taken.
  const Row rows[] = {
      // The stream's own options and output 1's are not an output's.
      {{"--add-output", "m", "--device", "hw:0"}, "--device is the whole stream's or output 1's, give it before"},
      {{"--add-output", "m", "--meters"}, "--meters is the whole stream's"},
      {{"--add-output", "m", "--serve-rtsp", "8554"}, "--serve-rtsp is the whole stream's"},
      {{"--add-output", "m", "--genre", "Jazz"}, "--genre is the whole stream's"},
      {{"--add-output", "m", "--no-record"}, "--no-record is the whole stream's"},
      {{"--add-output", "m", "--url", "h", "--name", "N"}, "after --add-output m, only that output's own options"},
      {{"--add-output", "mobile-2", "--password-file", "/p"},
       "server password comes from --output-password-file mobile-2=FILE or the environment variable "
       "QUORVALET_PASSWORD_MOBILE_2"},
      {{"--add-output", "m", "--password=secret"}, "--password is the whole stream's or output 1's"},
      // The output's switches take no value, --record there included.
      {{"--add-output", "m", "--record=~/x.aac"}, "after --add-output m, --record is a switch and takes no value"},
      {{"--add-output", "m", "--no-titles=1"}, "--no-titles is a switch and takes no value"},
      {{"--no-titles"}, "--no-titles is a further output's: give it after --add-output NAME"},
      {{"--add-output", "m", "--url"}, "option --url needs a value"},
      {{"--add-output", "m", "--destination", "none"}, "invalid value for --destination of output m: none"},
      {{"--add-output", "m", "--destination", "ftp"}, "invalid value for --destination of output m: ftp"},
      {{"--add-output", "m", "--preset", "40"}, "invalid value for --preset of output m: 40 (a preset index, 0-39"},
      {{"--add-output", "m", "--preset", "-1"}, "invalid value for --preset of output m"},
      {{"--add-output", "m", "--port", "x"}, "invalid value for --port of output m: x"},
      {{"--add-output", "m", "--sdp-file", ""}, "invalid value for --sdp-file of output m"},
      {{"--add-output", "m", "--record", "--no-record"}, "--no-record is the whole stream's"},
      {{"--no-record", "--add-output", "m", "--record"}, "--record after --add-output m and --no-record exclude"},
      // Names: not empty, at most 32 characters, unique whatever the letter case, not output 1's,
      // no control characters, no '=' (NAME=FILE ends the name there).
      {{"--add-output"}, "option --add-output needs a value"},
      {{"--add-output", ""}, "invalid value for --add-output"},
      {{"--add-output", "abcdefghijklmnopqrstuvwxyz-123456"}, "invalid value for --add-output"},
      {{"--add-output", "main"}, "invalid value for --add-output: main"},
      {{"--add-output", "Main"}, "invalid value for --add-output: Main"},
      {{"--add-output", "a", "--add-output", "A"}, "invalid value for --add-output: A"},
      {{"--add-output", "mobile\n[main] Connected"}, "invalid value for --add-output"},
      {{"--add-output", "tab\there"}, "invalid value for --add-output"},
      {{"--add-output", "a=b"}, "invalid value for --add-output: a=b"},
      {{"--output", ""}, "invalid value for --output"},
      {{"--output", "mobile", "--output", "MOBILE"},
       "invalid value for --output: MOBILE (an output's name, each once)"},
      {{"--output-password-file", "mobile"}, "invalid value for --output-password-file: mobile (NAME=FILE"},
      {{"--output-password-file", "=/p"}, "invalid value for --output-password-file"},
      {{"--output-password-file", "mobile="}, "invalid value for --output-password-file"},
      {{"--output-password-file", "main=/p"}, "output 1's is --password-file FILE"},
      {{"--output-password-file", "m=/a", "--output-password-file", "M=/b"},
       "invalid value for --output-password-file"},
  };
  for (const Row& row : rows) {
    std::string line;
    for (std::string_view arg : row.args) line += std::string(arg) + " ";
    SCOPED_TRACE(line);
    std::string error;
    EXPECT_FALSE(Parse(row.args, &error));
    // Only a part of the error has to match, so several rows give just its beginning or the piece
    // that tells two refusals apart.
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos);  // never echoed back
  }
}

TEST(CliOutputOptions, NamesAnOutputCanHave) {
  // Used as it stands and with one more letter, to test both sides of the limit with characters
  // longer than a byte.
  std::string e32;
  for (int i = 0; i < 32; ++i) e32 += "\xC3\xA9";  // 32 characters of two bytes each
  // The limit itself is taken and one more is not. "main" is refused in capitals too, while
  // "mainly" passes, so the name is compared as a whole and not by its start. The name with a zero
  // byte is built with its length, 3 + 1 + 4 = 8, because without it the string would end at
  // "nul".
  const struct {
    std::string name;
    bool taken;
  } rows[] = {
      {"mobile", true},
      {"Output 2", true},
      {"backup-2_b.x", true},
      {std::string(kMaxOutputNameLength, 'x'), true},
      {std::string(kMaxOutputNameLength + 1, 'x'), false},
      {e32, true},
      {e32 + "x", false},
      {"", false},
      {"main", false},
      {"MAIN", false},
      {"mainly", true},
      {"line\nbreak", false},
      {"carriage\rreturn", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7F", false},
      {"a=b", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The function returns the reason as text, and empty text means that the name can be used.
    // Printing it on failure shows which rule was applied.
    EXPECT_EQ(OutputNameFault(row.name).empty(), row.taken) << OutputNameFault(row.name);
  }
  EXPECT_TRUE(SameOutputName("Mobile", "mOBILE"));
  // A name that is only the start of another is a different output, so the comparison has to take
  // the length into account.
  EXPECT_FALSE(SameOutputName("mobile", "mobile2"));
  EXPECT_FALSE(SameOutputName("\xC3\xA9", "\xC3\x89"));  // letter case of ASCII only
}

// The usage's --add-output entry names every option an output takes, as the table has them.
TEST(CliOutputOptions, TheUsageNamesEveryOptionOfAnOutput) {
  const std::string usage = CliUsage("quorvalet-encoder-cli");
  const size_t entry = usage.find("\n  --add-output NAME ");
  ASSERT_NE(entry, std::string::npos) << usage;
  // The entry runs to the next line that starts with two blanks and an option. The search begins
  // one character further on, or it would find this entry's own start. Were it the last entry, end
  // would be npos and the text would run to the end of the usage.
  const size_t end = usage.find("\n  --", entry + 1);
  const std::string text = usage.substr(entry, end - entry);
  std::set<std::string_view> ofOutput;
  for (const CliOption& option : CliOptionTable()) {
    // An option counts as an output's if its row has either of these two members set; with both
    // null it belongs to the stream or to output 1.
    if (option.setOutput == nullptr && option.outputFlag == nullptr) continue;
    ofOutput.insert(option.name);
    EXPECT_NE(text.find(option.name), std::string::npos) << option.name << " in " << text;
  }
  const std::set<std::string_view> expected = {"--destination", "--url",       "--port",      "--user",  "--filename",
                                               "--preset",      "--sdp-file", "--no-titles", "--record"};
  // The sets must be equal, so a new option for outputs fails here until it is added to the
  // expected names, and so does one that loses its row's output member.
  EXPECT_EQ(ofOutput, expected);
}

}  // namespace
}  // namespace qv
