// The outputs a headless run streams to: the stored ones with those --add-output adds, what
// --output picks and in which order, and what takes output 1's place when output 1 is left out.
#include "cli/cli_outputs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "cli/cli_settings.h"
#include "loopback_peer.h"
#include "session/session_event.h"
#include "scoped_variable.h"
#include "settings/settings_store.h"
#include "temp_dir.h"

namespace qv {
namespace {

OutputSettings StoredOutput(const char* name, Destination method, const char* url, int port, int preset) {
  OutputSettings output;
  output.name = name;
  output.destination.method = method;
  output.destination.url = url;
  output.destination.port = port;
  output.destination.fileName = std::string(name) + ".aac";
  output.destination.password = std::string(name) + "'s";
  output.presetIndex = preset;
  return output;
}

// Output 1 and two further outputs, each of its own kind, as the settings file holds them.
Settings StoredStation() {
  Settings s;
  s.destination.method = Destination::Icecast2;
  s.destination.url = "main.example.net";
  s.destination.port = 8000;
  s.destination.fileName = "live.aac";
  s.destination.password = "main's";
  s.stream.presetIndex = 22;
  s.metadata.enabled = true;
  s.recording.enabled = true;
  s.outputs = {StoredOutput("mobile", Destination::Icecast2, "https://ice.example.net", 8443, 3),
               StoredOutput("backup", Destination::Shoutcast, "sc.example.net", 8010, 30)};
  s.outputs[0].record = true;
  s.outputs[1].sendTitles = false;
  return s;
}

std::vector<std::string> Names(const std::vector<OutputSettings>& outputs) {
  std::vector<std::string> names;
  for (const OutputSettings& output : outputs) names.push_back(output.name);
  return names;
}

CliOptions Parsed(const std::vector<std::string_view>& args) {
  std::string error;
  std::optional<CliOptions> options = ParseCliOptions(args, error);
  EXPECT_TRUE(options) << error;
  return options.value_or(CliOptions{});
}

// --add-output adds an output after the stored ones; one with a stored output's name takes
// that one's place whole, from a new output's values, so nothing of the stored one is left.
TEST(CliOutputs, AddedOutputsFollowOrReplaceTheStoredOnes) {
  const Settings stored = StoredStation();
  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    std::vector<std::string> names;  // the outputs after output 1, in order
    std::function<void(const std::vector<OutputSettings>&)> check;
  };
  const Row rows[] = {
      {"none: the stored ones", {}, {"mobile", "backup"},
       [&](const std::vector<OutputSettings>& outputs) { EXPECT_EQ(outputs, stored.outputs); }},
      {"a new one follows, with its destination's port and file name",
       {"--add-output", "partner", "--destination", "icecast", "--url", "partner.example.net"},
       {"mobile", "backup", "partner"},
       [](const std::vector<OutputSettings>& outputs) {
         const DestinationSettings& to = outputs[2].destination;
         EXPECT_EQ(to.method, Destination::Icecast2);
         EXPECT_EQ(to.url, "partner.example.net");
         EXPECT_EQ(to.port, TraitsOf(Destination::Icecast2).defaultPort);
         EXPECT_EQ(to.fileName, TraitsOf(Destination::Icecast2).defaultFileName);
         EXPECT_EQ(to.password, "");
         EXPECT_EQ(outputs[2].presetIndex, kDefaultPresetIndex);
         EXPECT_TRUE(outputs[2].sendTitles);
         EXPECT_FALSE(outputs[2].record);
       }},
      {"a stored name, in another letter case, is replaced where it stands",
       {"--add-output", "MOBILE", "--destination", "shoutcast", "--url", "other.example.net", "--preset", "5",
        "--no-titles", "--record"},
       {"MOBILE", "backup"},
       [&](const std::vector<OutputSettings>& outputs) {
         const DestinationSettings& to = outputs[0].destination;
         EXPECT_EQ(to.method, Destination::Shoutcast);
         EXPECT_EQ(to.url, "other.example.net");
         EXPECT_EQ(to.port, TraitsOf(Destination::Shoutcast).defaultPort);
         EXPECT_EQ(to.password, "");  // the stored one's stays with the stored server
         EXPECT_EQ(outputs[0].presetIndex, 5);
         EXPECT_FALSE(outputs[0].sendTitles);
         EXPECT_TRUE(outputs[0].record);
         EXPECT_EQ(outputs[1], stored.outputs[1]);
       }},
      {"--no-record: no output records", {"--no-record"}, {"mobile", "backup"},
       [](const std::vector<OutputSettings>& outputs) {
         for (const OutputSettings& output : outputs) EXPECT_FALSE(output.record) << output.name;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Settings laid = WithOptions(Parsed(row.args), stored);
    EXPECT_EQ(laid.destination, stored.destination);
    ASSERT_EQ(Names(laid.outputs), row.names);
    row.check(laid.outputs);
  }
}

// What runs for each --output choice, and in which order: output 1 first when it is named,
// else the first one named in its place, with its destination, password, preset and
// switches; the request then names output 1 by it.
TEST(CliOutputs, OutputPicksTheOutputsAndTheFirstNamedTakesOutput1sPlace) {
  const Settings stored = StoredStation();
  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    std::vector<std::string> run;  // the outputs that run, output 1 first
    const char* mainUrl;           // output 1's place
    int mainPreset;
    bool recording;  // output 1's recording
    bool titles;     // the title source
  };
  const Row rows[] = {
      {"every output", {}, {"main", "mobile", "backup"}, "main.example.net", 22, true, true},
      {"output 1 alone", {"--output", "main"}, {"main"}, "main.example.net", 22, true, true},
      {"output 1 first wherever it is named", {"--output", "backup", "--output", "MAIN"}, {"main", "backup"},
       "main.example.net", 22, true, true},
      {"mobile in output 1's place, recorded as it is", {"--output", "mobile"}, {"mobile"},
       "https://ice.example.net", 3, true, true},
      {"backup in output 1's place: not recorded, no titles", {"--output", "backup"}, {"backup"}, "sc.example.net",
       30, false, false},
      {"in the order named", {"--output", "mobile", "--output", "backup"}, {"mobile", "backup"},
       "https://ice.example.net", 3, true, true},
      {"--record PATTERN records output 1, whichever takes its place", {"--output", "backup", "--record", "~/r.aac"},
       {"backup"}, "sc.example.net", 30, true, false},
      {"--no-record over its Record switch", {"--output", "mobile", "--no-record"}, {"mobile"},
       "https://ice.example.net", 3, false, true},
      {"an added output in output 1's place",
       {"--output", "partner", "--add-output", "partner", "--destination", "rtsp", "--url", "rtsp://p.example.net",
        "--preset", "7", "--record"},
       {"partner"}, "rtsp://p.example.net", 7, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const CliOptions options = Parsed(row.args);
    const Settings laid = WithOptions(options, stored);
    std::string error;
    const std::optional<std::vector<RunOutput>> outputs = OutputsToRun(options, laid, stored, error);
    ASSERT_TRUE(outputs) << error;
    std::vector<std::string> names;
    for (const RunOutput& output : *outputs) names.push_back(output.settings.name);
    EXPECT_EQ(names, row.run);
    EXPECT_EQ(outputs->front().isMain, row.run.front() == "main");

    const Settings s = WithOutputsToRun(options, laid, *outputs);
    EXPECT_EQ(s.destination.url, row.mainUrl);
    EXPECT_EQ(s.stream.presetIndex, row.mainPreset);
    EXPECT_EQ(s.recording.enabled, row.recording);
    EXPECT_EQ(s.metadata.enabled, row.titles);
    EXPECT_EQ(Names(s.outputs), std::vector<std::string>(row.run.begin() + 1, row.run.end()));
    // Output 1's place holds the whole destination of the output that takes it.
    const auto was = std::find_if(stored.outputs.begin(), stored.outputs.end(),
                                  [&](const OutputSettings& o) { return o.name == row.run.front(); });
    if (was != stored.outputs.end()) {
      EXPECT_EQ(s.destination, was->destination);
    }
    // The stream's own parts stay the stream's.
    EXPECT_EQ(s.stream.name, stored.stream.name);
    EXPECT_EQ(s.serve, stored.serve);
  }
}

TEST(CliOutputs, NamesNoOutputHasAndOutput1sOptionsWithoutOutput1AreRefused) {
  const Settings stored = StoredStation();
  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    std::string error;
  };
  const Row rows[] = {
      {"an unknown --output lists the names there are", {"--output", "mobile", "--output", "mobil"},
       "--output mobil: no output is named so (the outputs: main, mobile, backup)"},
      {"an added one counts", {"--add-output", "partner", "--output", "partners"},
       "--output partners: no output is named so (the outputs: main, mobile, backup, partner)"},
      {"a password file for no output", {"--output-password-file", "mobil=/p"},
       "--output-password-file mobil=...: no further output is named mobil (the further outputs: mobile, backup)"},
      {"output 1's address while output 1 does not run", {"--output", "mobile", "--url", "x.example.net"},
       "--url is output 1's (\"main\"), which --output leaves out: an output's own values follow its --add-output "
       "NAME"},
      {"output 1's password file while output 1 does not run", {"--password-file", "/p", "--output", "backup"},
       "--password-file is output 1's (\"main\"), which --output leaves out: an output's own values follow its "
       "--add-output NAME"},
      // Output 1 gets every title: one that takes its place and wants none may not keep them
      // from another.
      {"no titles in output 1's place while another sends them", {"--output", "backup", "--output", "mobile"},
       "backup takes output 1's place, which gets every title, but sends no titles while mobile does: name first "
       "with --output an output that sends titles, or give --no-metadata"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const CliOptions options = Parsed(row.args);
    std::string error;
    EXPECT_FALSE(OutputsToRun(options, WithOptions(options, stored), stored, error));
    EXPECT_EQ(error, row.error);
  }
  // With the title source off, there is no title to keep from anyone.
  const CliOptions options = Parsed({"--output", "backup", "--output", "mobile", "--no-metadata"});
  std::string error;
  EXPECT_TRUE(OutputsToRun(options, WithOptions(options, stored), stored, error)) << error;
}

// Through the program: --show-destination prints what a player opens for the output in output
// 1's place, and a refusal ends the run at its start with status 2.
TEST(CliOutputs, TheProgramStreamsToWhatTakesOutput1sPlace) {
  const test::TempDir dir("qv-cli-outputs");
  ASSERT_TRUE(dir.ok());
  const test::ScopedVariable home("HOME", dir.path().c_str());
  const std::string settings = (dir / "station.conf").string();
  ASSERT_TRUE(SettingsStore(settings).Save(StoredStation()));
  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    int status;
    const char* out;
    const char* err;
  };
  const Row rows[] = {
      {"mobile alone", {"--output", "mobile"}, kExitStopped, "https://ice.example.net:8443/mobile.aac\n", ""},
      {"an added one alone", {"--output", "p", "--add-output", "p", "--destination", "rtsp", "--url", "rtsp://h"},
       kExitStopped, "rtsp://h:554/stream.sdp\n", ""},
      {"an unknown name", {"--output", "x"}, kExitUsage, "", "--output x: no output is named so"},
      {"an added output without a server",
       {"--add-output", "p", "--destination", "icecast"}, kExitUsage, "",
       "[p] No server to stream to: give --url (and --port) after --add-output p.\n"},
      {"an added output's port out of range",
       {"--add-output", "p", "--destination", "icecast", "--url", "h", "--port", "0"}, kExitUsage, "",
       "[p] --port: please enter an integer between 1 and 65535 (not 0).\n"},
      {"an added SHOUTcast output over https://",
       {"--add-output", "p", "--destination", "shoutcast", "--url", "https://h"}, kExitUsage, "",
       "[p] SHOUTcast servers take no https:// address"},
      {"every output, each after its name", {}, kExitStopped,
       "[main] http://main.example.net:8000/live.aac\n[mobile] https://ice.example.net:8443/mobile.aac\n"
       "[backup] http://sc.example.net:8010/\n",
       ""},
      {"--tls-insecure: one https:// output is enough", {"--tls-insecure"}, kExitStopped,
       "[main] http://main.example.net:8000/live.aac\n", ""},
      {"--tls-insecure without an https:// output", {"--tls-insecure", "--output", "main", "--output", "backup"},
       kExitUsage, "", "--tls-insecure is for an https:// server, and no output's address is one"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string_view> args = {"--settings", settings, "--show-destination"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    const std::atomic<bool> interrupted{false};
    EXPECT_EQ(RunCli(*options, out, err, interrupted), row.status) << err.str();
    EXPECT_NE(out.str().find(row.out), std::string::npos) << out.str();
    EXPECT_NE(err.str().find(row.err), std::string::npos) << err.str();
  }
}

// A SHOUTcast server on loopback: it reads its source's password line, then answers as a
// server that takes it and reads what comes until the source goes, or (closing) hangs up at
// once, which the source takes for a failed login.
class LoggingInServer {
 public:
  // How long it waits for the program to connect and, once in, to end.
  static constexpr int kBoundMs = 20000;

  explicit LoggingInServer(bool closing = false) {
    if (!pair_.ok()) return;
    login_ = std::async(std::launch::async, [this, closing] {
      const UniqueFd source = pair_.next.Accept(kBoundMs);
      if (!source) return std::string();
      std::string line;
      while (!line.ends_with('\n')) {
        const std::string byte = test::ReadExactly(source.get(), 1, kBoundMs);
        if (byte.empty()) return line;
        line += byte;
      }
      if (closing) return line;
      test::WriteAll(source.get(), "OK2\r\nicy-caps:11\r\n\r\n");
      test::ReadUntilEof(source.get(), kBoundMs);
      return line;
    });
  }
  bool ok() const { return pair_.ok(); }
  std::string port() const { return std::to_string(pair_.base.port()); }
  std::string PasswordLine() { return login_.valid() ? login_.get() : std::string(); }

 private:
  test::ListenerPair pair_;
  std::future<std::string> login_;
};

// Output 1, a stored output and one the command line adds stream at once, each to its own
// server with its own password, and each one's lines carry its name. A further output that
// cannot connect retries under its own name and ends nothing.
TEST(CliOutputs, EveryOutputStreamsWithItsOwnPasswordUnderItsName) {
  const test::TempDir dir("qv-cli-several");
  ASSERT_TRUE(dir.ok());
  const test::ScopedVariable home("HOME", dir.path().c_str());
  // No keyring: the passwords come from the file, the environment and the settings file alone.
  const test::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  const test::ScopedVariable runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  const test::ScopedVariable mainVariable(kPasswordEnvironment, nullptr);
  const test::ScopedVariable mobileVariable("QUORVALET_PASSWORD_MOBILE", "mobile's");
  const std::string partnerFile = (dir / "partner").string();
  ASSERT_TRUE(std::ofstream(partnerFile) << "partner's\n");
  const test::ScopedVariable deadVariable("QUORVALET_PASSWORD_DEAD", "");
  LoggingInServer main, mobile, partner, dead(/*closing=*/true);
  ASSERT_TRUE(main.ok() && mobile.ok() && partner.ok() && dead.ok());

  Settings stored;
  stored.destination.method = Destination::Shoutcast;
  stored.destination.url = "127.0.0.1";
  stored.destination.port = std::stoi(main.port());
  stored.destination.password = "main's";
  OutputSettings storedMobile;
  storedMobile.name = "mobile";
  storedMobile.destination.method = Destination::Shoutcast;
  storedMobile.destination.url = "127.0.0.1";
  storedMobile.destination.port = std::stoi(mobile.port());
  storedMobile.destination.password = "not this one";
  stored.outputs = {storedMobile};
  const std::string settings = (dir / "station.conf").string();
  ASSERT_TRUE(SettingsStore(settings).Save(stored));

  const std::string partnerPort = partner.port();
  const std::string passwordFile = "partner-2=" + partnerFile;
  const std::string deadPort = dead.port();
  const std::vector<std::string_view> args = {
      "--settings", settings, "--device", "alsa:null", "--duration", "3", "--stats", "--no-metadata",
      "--output-password-file", passwordFile, "--add-output", "partner-2", "--destination", "shoutcast", "--url",
      "127.0.0.1", "--port", partnerPort, "--add-output", "dead", "--destination", "shoutcast", "--url", "127.0.0.1",
      "--port", deadPort};
  std::string error;
  const std::optional<CliOptions> options = ParseCliOptions(args, error);
  ASSERT_TRUE(options) << error;
  std::ostringstream out, err;
  const std::atomic<bool> interrupted{false};
  EXPECT_EQ(RunCli(*options, out, err, interrupted), kExitStopped) << err.str();

  EXPECT_EQ(main.PasswordLine(), "main's\r\n");
  EXPECT_EQ(mobile.PasswordLine(), "mobile's\r\n");
  EXPECT_EQ(partner.PasswordLine(), "partner's\r\n");
  EXPECT_EQ(dead.PasswordLine(), "\r\n");
  const std::string lines = err.str();
  for (const auto& [name, port] : {std::pair<std::string, std::string>{"main", main.port()},
                                   {"mobile", mobile.port()}, {"partner-2", partnerPort}}) {
    EXPECT_NE(lines.find("[" + name + "] Connected: 127.0.0.1:" + port + "\n[" + name + "] Listen: http://127.0.0.1:" +
                         port + "/\n"),
              std::string::npos)
        << name << " in " << lines;
    EXPECT_NE(lines.find("[" + name + "] Stats: "), std::string::npos) << name << " in " << lines;
  }
  EXPECT_NE(lines.find("[dead] Disconnected\n[dead] " + std::string(ConnectionLostText(StreamFamily::Http)) + "\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("[dead] Connected"), std::string::npos) << lines;
  // The figures of each, then their sum, untagged.
  EXPECT_NE(lines.find("[dead] Stats: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("\nStats: "), std::string::npos) << lines;
  // Every line about one output names it.
  std::istringstream each(lines);
  for (std::string line; std::getline(each, line);) {
    if (line.starts_with("Connected") || line.starts_with("Listen")) ADD_FAILURE() << "untagged: " << line;
  }
}

}  // namespace
}  // namespace qv
