// Where the headless front end takes its passwords from: the order of the sources, in one
// table, and the server password through the whole program, from the tests' own keyring to
// what a SHOUTcast server receives.
#include "cli/cli_password.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_app.h"
#include "cli/cli_options.h"
#include "cli/cli_outputs.h"
#include "desktop/password_keyring.h"
#include "loopback_peer.h"
#include "private_bus.h"
#include "private_keyring.h"
#include "scoped_variable.h"
#include "settings/settings_store.h"
#include "temp_dir.h"

namespace qv {
namespace {

using test::ScopedVariable;

enum class File { None, Readable, Unreadable };

struct OrderCase {
  const char* what;
  File file;
  const char* environment;  // null: unset
  const char* keyring;      // null: no entry (or no keyring)
  bool keyringAsked;        // a keyring lookup is offered at all (the serve password has none)
  const char* stored;
  // Expected: the value and its source, or nullopt for a set-up error.
  std::optional<std::string> value;
  SecretSource source;
  bool keyringCalled;
};

// --password-file > QUORVALET_PASSWORD > keyring > stored "Pass". The keyring is asked only
// when neither the file nor the environment gives one: asking costs up to its bound.
TEST(CliPassword, TheFirstSourceThatHasOneWins) {
  test::TempDir dir("qv-cli-password");
  ASSERT_TRUE(dir.ok());
  const std::string readable = (dir / "password").string();
  // Only the first line counts, less a line end written on another system.
  ASSERT_TRUE(std::ofstream(readable) << "from-file\r\nsecond line\n");
  const std::string unreadable = (dir / "no-such-file").string();

  const OrderCase rows[] = {
      {"all four: the file", File::Readable, "from-env", "from-keyring", true, "from-store", "from-file",
       SecretSource::File, false},
      {"no file: the environment", File::None, "from-env", "from-keyring", true, "from-store", "from-env",
       SecretSource::Environment, false},
      {"set but empty, the environment still counts", File::None, "", "from-keyring", true, "from-store", "",
       SecretSource::Environment, false},
      {"neither: the keyring", File::None, nullptr, "from-keyring", true, "from-store", "from-keyring",
       SecretSource::Keyring, true},
      {"no keyring entry: the stored one", File::None, nullptr, nullptr, true, "from-store", "from-store",
       SecretSource::Stored, true},
      {"nothing anywhere: empty", File::None, nullptr, nullptr, true, "", "", SecretSource::Stored, true},
      {"no keyring offered (the serve password)", File::None, nullptr, nullptr, false, "from-store", "from-store",
       SecretSource::Stored, false},
      {"a file that cannot be read stops it", File::Unreadable, "from-env", "from-keyring", true, "from-store",
       std::nullopt, SecretSource::File, false},
  };
  for (const OrderCase& row : rows) {
    SCOPED_TRACE(row.what);
    const ScopedVariable environment(kPasswordEnvironment, row.environment);
    int keyringCalls = 0;
    SecretSources sources;
    if (row.file != File::None) sources.file = row.file == File::Readable ? readable : unreadable;
    sources.environment = kPasswordEnvironment;
    if (row.keyringAsked) {
      sources.keyring = [&keyringCalls, &row]() -> std::optional<std::string> {
        ++keyringCalls;
        if (row.keyring == nullptr) return std::nullopt;
        return std::string(row.keyring);
      };
    }
    sources.stored = row.stored;
    std::ostringstream err;
    const std::optional<ChosenSecret> chosen = ChooseSecret(sources, "password", err);
    if (!row.value) {
      EXPECT_FALSE(chosen);
      EXPECT_EQ(err.str(), "Cannot read the password file " + unreadable + "\n");
    } else {
      ASSERT_TRUE(chosen);
      EXPECT_EQ(chosen->value, *row.value);
      EXPECT_EQ(chosen->source, row.source);
      EXPECT_EQ(err.str(), "");
    }
    EXPECT_EQ(keyringCalls, row.keyringCalled ? 1 : 0);
  }
}

// The stored password's server: the stored host and port, compared as the senders read the
// address (their schemes stripped, ServerHost) and without regard to letter case.
TEST(CliPassword, TheStoredServerIsTheStoredHostAndPort) {
  struct Row {
    const char* what;
    Destination destination;
    const char* storedUrl;
    int storedPort;
    const char* url;
    int port;
    bool same;
  };
  using enum Destination;
  const Row rows[] = {
      {"as stored", Icecast2, "radio.example.net", 8000, "radio.example.net", 8000, true},
      {"the scheme typed or not", Icecast2, "http://radio.example.net", 8000, "radio.example.net", 8000, true},
      {"over TLS: the same server", Icecast2, "radio.example.net", 8000, "https://radio.example.net", 8000,
       true},
      {"letter case", Shoutcast, "Radio.Example.NET", 8000, "radio.example.net", 8000, true},
      {"RTSP's scheme", RtspPush, "rtsp://media.example.net", 554, "media.example.net", 554, true},
      {"another host", Icecast2, "radio.example.net", 8000, "evil.example.net", 8000, false},
      {"another port", Icecast2, "radio.example.net", 8000, "radio.example.net", 8001, false},
      {"a host that only begins alike", Icecast2, "radio.example.net", 8000, "radio.example.net.evil.example",
       8000, false},
      {"another loopback address", Shoutcast, "127.0.0.1", 8000, "127.0.0.2", 8000, false},
      {"nothing stored", Icecast2, "rtsp://", 554, "radio.example.net", 554, false},
      {"RTSP keeps http:// as part of the host", RtspPush, "http://media.example.net", 554,
       "media.example.net", 554, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsStoredServer(row.destination, row.url, row.port, row.storedUrl, row.storedPort), row.same)
        << row.what;
  }
}

// A stored password for another server is never chosen: another source must have one, else
// the run stops with the text the front end gives (nothing to keep back: no error).
TEST(CliPassword, AStoredPasswordForAnotherServerIsKeptBack) {
  struct Row {
    const char* what;
    const char* environment;  // null: unset
    const char* keyring;      // null: no entry
    const char* stored;
    std::optional<std::string> value;  // nullopt: the run stops
    SecretSource source;
  };
  const Row rows[] = {
      {"the environment has one", "from-env", nullptr, "from-store", "from-env", SecretSource::Environment},
      {"set but empty: a server without a password", "", nullptr, "from-store", "", SecretSource::Environment},
      {"the keyring's entry for this server", nullptr, "from-keyring", "from-store", "from-keyring",
       SecretSource::Keyring},
      {"only the stored one: kept back", nullptr, nullptr, "from-store", std::nullopt, SecretSource::Stored},
      {"nothing stored either: none", nullptr, nullptr, "", "", SecretSource::Stored},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ScopedVariable environment(kPasswordEnvironment, row.environment);
    SecretSources sources;
    sources.environment = kPasswordEnvironment;
    sources.keyring = [&row]() -> std::optional<std::string> {
      if (row.keyring == nullptr) return std::nullopt;
      return std::string(row.keyring);
    };
    sources.stored = row.stored;
    sources.storedElsewhere = "not for this server";
    std::ostringstream err;
    const std::optional<ChosenSecret> chosen = ChooseSecret(sources, "password", err);
    if (!row.value) {
      EXPECT_FALSE(chosen);
      EXPECT_EQ(err.str(), "not for this server\n");
      continue;
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->value, *row.value);
    EXPECT_EQ(chosen->source, row.source);
    EXPECT_EQ(err.str(), "");
  }
}

// The same order, said once in --help.
TEST(CliPassword, HelpGivesTheOrder) {
  const std::string help = CliUsage("quorvalet-encoder-cli");
  const size_t file = help.find("  1. --password-file FILE");
  const size_t environment = help.find("  2. QUORVALET_PASSWORD");
  const size_t keyring = help.find("  3. the desktop keyring");
  const size_t stored = help.find("  4. the settings file");
  ASSERT_NE(file, std::string::npos) << help;
  ASSERT_NE(environment, std::string::npos) << help;
  ASSERT_NE(keyring, std::string::npos) << help;
  ASSERT_NE(stored, std::string::npos) << help;
  EXPECT_LT(file, environment);
  EXPECT_LT(environment, keyring);
  EXPECT_LT(keyring, stored);
}

// A further output's variable: its name upper-cased, each other character one '_', so any
// name gives a variable a shell can set.
TEST(CliPassword, AnOutputsVariableIsItsNameInCapitals) {
  const std::pair<const char*, const char*> rows[] = {
      {"mobile", "QUORVALET_PASSWORD_MOBILE"},
      {"mobile-2", "QUORVALET_PASSWORD_MOBILE_2"},
      {"Backup.East", "QUORVALET_PASSWORD_BACKUP_EAST"},
      {"Output 2", "QUORVALET_PASSWORD_OUTPUT_2"},
      {"a_b", "QUORVALET_PASSWORD_A_B"},
      {"ZZ9", "QUORVALET_PASSWORD_ZZ9"},
      {"caf\xC3\xA9", "QUORVALET_PASSWORD_CAF_"},  // one character, one '_'
      {"\xE2\x82\xAC-\xF0\x9F\x8E\xB5", "QUORVALET_PASSWORD____"},
      {"a=b$c", "QUORVALET_PASSWORD_A_B_C"},
  };
  for (const auto& [name, variable] : rows) EXPECT_EQ(OutputPasswordVariable(name), variable) << name;
}

// A further output's password in output 1's order: its --output-password-file, its variable,
// the keyring's entry for its server, its stored "Pass" for its stored server only. Output
// 1's file and variable are never a further output's.
TEST(CliPassword, AFurtherOutputsPasswordComesInOutput1sOrder) {
  test::TempDir dir("qv-cli-output-password");
  ASSERT_TRUE(dir.ok());
  const test::ScopedVariable home("HOME", dir.path().c_str());
  const std::string readable = (dir / "password").string();
  ASSERT_TRUE(std::ofstream(readable) << "from-file\n");
  const std::string mainFile = (dir / "main-password").string();
  ASSERT_TRUE(std::ofstream(mainFile) << "main's\n");
  const test::ScopedVariable mainVariable(kPasswordEnvironment, "main's");

  enum class Server { Stored, AnotherPort, NotStored };
  struct Row {
    const char* what;
    Destination destination;
    bool file;
    const char* environment;  // QUORVALET_PASSWORD_MOBILE_2; null: unset
    const char* keyring;      // null: no entry
    Server server;
    std::optional<std::string> value;  // nullopt: the run stops
    SecretSource source;
    bool keyringAsked;
  };
  using enum Destination;
  const Row rows[] = {
      {"its file first", Icecast2, true, "from-env", "from-keyring", Server::Stored, "from-file", SecretSource::File,
       false},
      {"then its variable", Icecast2, false, "from-env", "from-keyring", Server::Stored, "from-env",
       SecretSource::Environment, false},
      {"then the keyring's entry for its server", Shoutcast, false, nullptr, "from-keyring", Server::Stored,
       "from-keyring", SecretSource::Keyring, true},
      {"then its stored one", RtspPush, false, nullptr, nullptr, Server::Stored, "stored", SecretSource::Stored, true},
      {"its stored one is kept from another server", Icecast2, false, nullptr, nullptr, Server::AnotherPort,
       std::nullopt, SecretSource::Stored, true},
      {"another server's keyring entry", Icecast2, false, nullptr, "from-keyring", Server::AnotherPort,
       "from-keyring", SecretSource::Keyring, true},
      {"only on the command line: none stored, none kept back", Icecast2, false, nullptr, nullptr, Server::NotStored,
       "", SecretSource::Stored, true},
      {"multicast sends none: no keyring", RtpMulticast, false, nullptr, "from-keyring", Server::Stored, "stored",
       SecretSource::Stored, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const test::ScopedVariable environment("QUORVALET_PASSWORD_MOBILE_2", row.environment);
    std::vector<std::string_view> args = {"--password-file", mainFile};
    const std::string fileArg = "mobile-2=" + readable;
    if (row.file) args.insert(args.end(), {"--output-password-file", fileArg});
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;

    RunOutput output;
    output.settings.name = "mobile-2";
    DestinationSettings& to = output.settings.destination;
    to.method = row.destination;
    to.url = "radio.example.net";
    to.port = row.server == Server::AnotherPort ? 8001 : 8000;
    to.user = "studio";
    if (row.server != Server::NotStored) {
      DestinationSettings stored = to;
      stored.port = 8000;
      stored.password = "stored";
      output.stored = stored;
    }
    std::vector<std::string> asked;
    const KeyringLookup keyring = [&](const std::string& key) -> std::optional<std::string> {
      asked.push_back(key);
      if (row.keyring == nullptr) return std::nullopt;
      return std::string(row.keyring);
    };
    std::ostringstream err;
    const std::optional<ChosenSecret> chosen =
        ChooseSecret(OutputPasswordSources(*options, output, keyring), "password", err);
    if (row.keyringAsked) {
      EXPECT_EQ(asked, std::vector<std::string>{KeyringEntryKey(to.method, to.url, to.port, to.user)});
    } else {
      EXPECT_TRUE(asked.empty());
    }
    if (!row.value) {
      EXPECT_FALSE(chosen);
      EXPECT_EQ(err.str(),
                "The stored password is not sent to radio.example.net:8001, which is not the stored server "
                "(radio.example.net:8000). Give this server's password with --output-password-file mobile-2=FILE, "
                "QUORVALET_PASSWORD_MOBILE_2 (empty for a server without one) or the keyring entry \"icecast2 "
                "radio.example.net:8001\".\n");
      continue;
    }
    ASSERT_TRUE(chosen) << err.str();
    EXPECT_EQ(chosen->value, *row.value);
    EXPECT_EQ(chosen->source, row.source);
  }
}

// Two outputs whose names give one variable cannot both take its password.
TEST(CliPassword, OneVariableForTwoOutputsIsNamed) {
  std::vector<RunOutput> outputs(4);
  const char* names[] = {"main", "mobile-2", "backup", "Mobile_2"};
  for (size_t i = 0; i < outputs.size(); ++i) outputs[i].settings.name = names[i];
  outputs[0].isMain = true;
  EXPECT_EQ(SharedPasswordVariable(outputs, 1), "Mobile_2");
  EXPECT_EQ(SharedPasswordVariable(outputs, 3), "mobile-2");
  EXPECT_EQ(SharedPasswordVariable(outputs, 2), std::nullopt);
}

// ---- Through the program ----------------------------------------------------------------

using test::EnsureCoreApplication;

// How long the stream runs: long enough to connect and send the password line.
constexpr const char* kStreamSeconds = "2";
// How long the server waits for the program to connect and to close again.
constexpr int kPeerBoundMs = 20000;

// What one run of the front end with these options did against a SHOUTcast server pair: its
// status, its status lines, and the first line its source sent (the password), when `connects`
// says to wait for the source.
struct PasswordRun {
  int status = 0;
  std::string err;
  std::string firstLine;
};
PasswordRun RunAgainst(test::ListenerPair& server, const CliOptions& options, bool connects,
                       const PasswordKeyring& keyring = PasswordKeyring()) {
  // The source connects to the port after the one given and sends the password line first.
  std::future<std::string> received;
  if (connects) {
    received = std::async(std::launch::async, [&server] {
      const UniqueFd connection = server.next.Accept(kPeerBoundMs);
      return connection ? test::ReadUntilEof(connection.get(), kPeerBoundMs).bytes : std::string();
    });
  }
  std::ostringstream out, err;
  const std::atomic<bool> interrupted{false};
  PasswordRun run;
  run.status = RunCli(options, out, err, interrupted, keyring);
  run.err = err.str();
  if (connects) {
    const std::string bytes = received.get();
    run.firstLine = bytes.substr(0, bytes.find('\n') + 1);
  }
  return run;
}

struct ProgramCase {
  const char* what;
  bool file;
  bool environment;
  const char* received;  // the password line the server gets
};

// A SHOUTcast server's first line from its source is the password: the password the program
// chose, for the destination the options name, with the keyring's entry looked up under the
// key the dialog stores it under.
TEST(CliPassword, TheChosenPasswordReachesTheServer) {
  EnsureCoreApplication();
  test::PrivateKeyring* keyring = test::SharedKeyring();
  ASSERT_NE(keyring, nullptr) << "no private keyring (dbus-daemon and gnome-keyring-daemon installed?)";
  const test::SessionBusEnvironment bus(keyring->address());
  test::TempDir dir("qv-cli-keyring");
  ASSERT_TRUE(dir.ok());
  const std::string passwordFile = (dir / "password").string();
  ASSERT_TRUE(std::ofstream(passwordFile) << "file's\n");
  const std::string settings = (dir / "station.conf").string();
  Settings stored;
  stored.destination.password = "stored";
  ASSERT_TRUE(SettingsStore(settings).Save(stored));

  const ProgramCase rows[] = {
      {"keyring over the stored one", false, false, "keyring's\r\n"},
      {"environment over the keyring", false, true, "environment's\r\n"},
      {"file over the environment", true, true, "file's\r\n"},
  };
  for (const ProgramCase& row : rows) {
    SCOPED_TRACE(row.what);
    test::ListenerPair server;
    ASSERT_TRUE(server.ok());
    const std::string port = std::to_string(server.base.port());
    ASSERT_EQ(PasswordKeyring().Write("shoutcast 127.0.0.1:" + port, "keyring's"), PasswordKeyring::Outcome::Done);
    const ScopedVariable environment(kPasswordEnvironment, row.environment ? "environment's" : nullptr);

    std::vector<std::string_view> args = {"--settings", settings,   "--destination", "shoutcast", "--url",
                                          "127.0.0.1",  "--port",   port,            "--device",  "alsa:null",
                                          "--duration", kStreamSeconds};
    if (row.file) {
      args.push_back("--password-file");
      args.push_back(passwordFile);
    }
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;

    const PasswordRun run = RunAgainst(server, *options, true);  // how the stream ended does not matter here
    EXPECT_EQ(run.firstLine, row.received) << run.err;
  }
}

// Without the keyring's module the program has no keyring, even with one on the bus that holds
// this server's entry: the password comes from the other sources, in their order, and the
// stored one is sent where the keyring's would have won.
TEST(CliPassword, WithoutTheKeyringsModuleTheOtherSourcesGiveThePassword) {
  EnsureCoreApplication();
  test::PrivateKeyring* keyring = test::SharedKeyring();
  ASSERT_NE(keyring, nullptr) << "no private keyring (dbus-daemon and gnome-keyring-daemon installed?)";
  const test::SessionBusEnvironment bus(keyring->address());
  test::TempDir dir("qv-cli-no-keyring-module");
  ASSERT_TRUE(dir.ok());
  const std::string passwordFile = (dir / "password").string();
  ASSERT_TRUE(std::ofstream(passwordFile) << "file's\n");
  // A folder without the module, where this keyring looks for it.
  const PasswordKeyring withoutModule(dir / "modules");

  const ProgramCase rows[] = {
      {"the stored one, not the keyring's", false, false, "stored\r\n"},
      {"the environment's", false, true, "environment's\r\n"},
      {"the file's", true, true, "file's\r\n"},
  };
  for (const ProgramCase& row : rows) {
    SCOPED_TRACE(row.what);
    test::ListenerPair server;
    ASSERT_TRUE(server.ok());
    const std::string port = std::to_string(server.base.port());
    ASSERT_EQ(PasswordKeyring().Write("shoutcast 127.0.0.1:" + port, "keyring's"), PasswordKeyring::Outcome::Done);
    const ScopedVariable environment(kPasswordEnvironment, row.environment ? "environment's" : nullptr);
    // The stored password is this server's.
    Settings stored;
    stored.destination.method = Destination::Shoutcast;
    stored.destination.url = "127.0.0.1";
    stored.destination.port = server.base.port();
    stored.destination.password = "stored";
    const std::string settings = (dir / (std::to_string(&row - rows) + ".conf")).string();
    ASSERT_TRUE(SettingsStore(settings).Save(stored));

    std::vector<std::string_view> args = {"--settings", settings, "--device", "alsa:null", "--duration",
                                          kStreamSeconds};
    if (row.file) {
      args.push_back("--password-file");
      args.push_back(passwordFile);
    }
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;

    const PasswordRun run = RunAgainst(server, *options, true, withoutModule);
    EXPECT_EQ(run.firstLine, row.received) << run.err;
  }
}

// The stored password goes only to the stored server. --url or --port naming another one
// (here another loopback port or address) gets the password from the file, the environment
// or the keyring's entry for that server; with none of them the run ends at its set-up,
// saying where the password can come from, and nothing connects anywhere.
TEST(CliPassword, TheStoredPasswordGoesOnlyToTheStoredServer) {
  EnsureCoreApplication();
  test::PrivateKeyring* keyring = test::SharedKeyring();
  ASSERT_NE(keyring, nullptr) << "no private keyring (dbus-daemon and gnome-keyring-daemon installed?)";
  const test::SessionBusEnvironment bus(keyring->address());
  test::TempDir dir("qv-cli-stored-server");
  ASSERT_TRUE(dir.ok());
  const std::string passwordFile = (dir / "password").string();
  ASSERT_TRUE(std::ofstream(passwordFile) << "file's\n");
  // A port where no server listens: the stored server of the rows that stream elsewhere.
  const test::RefusingPort elsewhere;
  ASSERT_NE(elsewhere.port(), 0);

  // PortInAddress: this server, its port typed into the stored address (the stored port, another
  // one, gives way to it).
  enum class Stored { ThisServer, AnotherPort, AnotherAddress, PortInAddress };
  struct Row {
    const char* what;
    Stored stored;
    std::vector<std::string> args;  // "PORT" in them stands for the server's port
    bool environment;
    bool keyringEntry;  // "shoutcast 127.0.0.1:PORT" holds "keyring's"
    const char* received;  // the password line the server gets; null: the run stops, status 2
  };
  const Row rows[] = {
      {"the stored server", Stored::ThisServer, {}, false, false, "stored\r\n"},
      {"the stored server, named again with a scheme", Stored::ThisServer,
       {"--url", "http://127.0.0.1", "--port", "PORT"}, false, false, "stored\r\n"},
      {"the stored server, named with its port in the address", Stored::ThisServer, {"--url", "127.0.0.1:PORT"},
       false, false, "stored\r\n"},
      {"the stored server, its port in the stored address", Stored::PortInAddress, {}, false, false, "stored\r\n"},
      {"the stored server, its port in the stored address, named again", Stored::PortInAddress,
       {"--url", "127.0.0.1", "--port", "PORT"}, false, false, "stored\r\n"},
      {"another port, the environment's", Stored::AnotherPort, {"--port", "PORT"}, true, false,
       "environment's\r\n"},
      {"another port, the file's", Stored::AnotherPort, {"--port", "PORT", "--password-file", passwordFile}, false,
       false, "file's\r\n"},
      {"another port, the keyring's entry for it", Stored::AnotherPort, {"--port", "PORT"}, false, true,
       "keyring's\r\n"},
      {"another port, only the stored password", Stored::AnotherPort, {"--port", "PORT"}, false, false, nullptr},
      {"another address, only the stored password", Stored::AnotherAddress, {"--url", "127.0.0.1"}, false, false,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::ListenerPair server;
    ASSERT_TRUE(server.ok());
    const std::string port = std::to_string(server.base.port());
    const std::string key = "shoutcast 127.0.0.1:" + port;
    ASSERT_EQ(row.keyringEntry ? PasswordKeyring().Write(key, "keyring's") : PasswordKeyring().Remove(key),
              PasswordKeyring::Outcome::Done);
    const ScopedVariable environment(kPasswordEnvironment, row.environment ? "environment's" : nullptr);
    Settings stored;
    stored.destination.method = Destination::Shoutcast;
    stored.destination.url = row.stored == Stored::AnotherAddress  ? "127.0.0.2"
                             : row.stored == Stored::PortInAddress ? "127.0.0.1:" + port
                                                                   : "127.0.0.1";
    stored.destination.port =
        row.stored == Stored::AnotherPort || row.stored == Stored::PortInAddress ? elsewhere.port() : server.base.port();
    stored.destination.password = "stored";
    const std::string settings = (dir / (std::to_string(&row - rows) + ".conf")).string();
    ASSERT_TRUE(SettingsStore(settings).Save(stored));

    std::vector<std::string> words = {"--settings", settings, "--device", "alsa:null", "--duration", kStreamSeconds};
    for (std::string arg : row.args) {
      if (const size_t at = arg.find("PORT"); at != std::string::npos) arg.replace(at, 4, port);
      words.push_back(arg);
    }
    const std::vector<std::string_view> args(words.begin(), words.end());
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;

    const PasswordRun run = RunAgainst(server, *options, row.received != nullptr);
    if (row.received) {
      EXPECT_EQ(run.firstLine, row.received) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, kExitUsage);
    const std::string storedServer = stored.destination.url + ":" + std::to_string(stored.destination.port);
    EXPECT_NE(run.err.find("The stored password is not sent to " + std::string("127.0.0.1:") + port +
                             ", which is not the stored server (" + storedServer + ")"),
              std::string::npos)
        << run.err;
    for (const std::string& source :
         {std::string("--password-file FILE"), std::string(kPasswordEnvironment), "the keyring entry \"" + key + "\""}) {
      EXPECT_NE(run.err.find(source), std::string::npos) << source << " in " << run.err;
    }
    EXPECT_FALSE(server.next.Accept(0)) << "the program connected";
  }
}

// An output in output 1's place takes its own password along: its file, its variable, the
// keyring's entry for its server or its stored one, never output 1's, which the settings file
// and the environment hold beside it here.
TEST(CliPassword, AnOutputInOutput1sPlaceSendsItsOwnPassword) {
  EnsureCoreApplication();
  test::PrivateKeyring* keyring = test::SharedKeyring();
  ASSERT_NE(keyring, nullptr) << "no private keyring (dbus-daemon and gnome-keyring-daemon installed?)";
  const test::SessionBusEnvironment bus(keyring->address());
  test::TempDir dir("qv-cli-output-place");
  ASSERT_TRUE(dir.ok());
  const test::ScopedVariable home("HOME", dir.path().c_str());
  const std::string passwordFile = (dir / "password").string();
  ASSERT_TRUE(std::ofstream(passwordFile) << "file's\n");
  const test::ScopedVariable mainVariable(kPasswordEnvironment, "main's");
  const test::RefusingPort elsewhere;
  ASSERT_NE(elsewhere.port(), 0);

  struct Row {
    const char* what;
    std::vector<std::string> args;  // "PORT" in them stands for the server's port
    bool storedHere;     // the stored backup streams to the server; else to `elsewhere`
    bool environment;    // QUORVALET_PASSWORD_BACKUP holds "environment's"
    bool keyringEntry;   // "shoutcast 127.0.0.1:PORT" holds "keyring's"
    const char* received;  // the password line the server gets; null: the run stops, status 2
  };
  const Row rows[] = {
      {"its stored one", {"--output", "backup"}, true, false, false, "backup's\r\n"},
      {"the keyring's entry for its server", {"--output", "backup"}, true, false, true, "keyring's\r\n"},
      {"its variable", {"--output", "backup"}, true, true, true, "environment's\r\n"},
      {"its file", {"--output", "backup", "--output-password-file", "BACKUP=" + passwordFile}, true, true, true,
       "file's\r\n"},
      {"replaced to this server: its variable",
       {"--output", "backup", "--add-output", "backup", "--destination", "shoutcast", "--url", "127.0.0.1", "--port",
        "PORT"},
       false, true, false, "environment's\r\n"},
      {"replaced to this server: its stored one stays with its stored server",
       {"--output", "backup", "--add-output", "backup", "--destination", "shoutcast", "--url", "127.0.0.1", "--port",
        "PORT"},
       false, false, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::ListenerPair server;
    ASSERT_TRUE(server.ok());
    const std::string port = std::to_string(server.base.port());
    const std::string key = "shoutcast 127.0.0.1:" + port;
    ASSERT_EQ(row.keyringEntry ? PasswordKeyring().Write(key, "keyring's") : PasswordKeyring().Remove(key),
              PasswordKeyring::Outcome::Done);
    const ScopedVariable environment("QUORVALET_PASSWORD_BACKUP", row.environment ? "environment's" : nullptr);
    Settings stored;
    stored.destination.method = Destination::Shoutcast;
    stored.destination.url = "127.0.0.1";
    stored.destination.port = elsewhere.port();
    stored.destination.password = "main's";
    OutputSettings backup;
    backup.name = "backup";
    backup.destination.method = Destination::Shoutcast;
    backup.destination.url = "127.0.0.1";
    backup.destination.port = row.storedHere ? server.base.port() : elsewhere.port();
    backup.destination.password = "backup's";
    stored.outputs = {backup};
    const std::string settings = (dir / (std::to_string(&row - rows) + ".conf")).string();
    ASSERT_TRUE(SettingsStore(settings).Save(stored));

    std::vector<std::string> words = {"--settings", settings, "--device", "alsa:null", "--duration", kStreamSeconds};
    for (std::string arg : row.args) {
      if (const size_t at = arg.find("PORT"); at != std::string::npos) arg.replace(at, 4, port);
      words.push_back(arg);
    }
    const std::vector<std::string_view> args(words.begin(), words.end());
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;

    const PasswordRun run = RunAgainst(server, *options, row.received != nullptr);
    if (row.received) {
      EXPECT_EQ(run.firstLine, row.received) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_NE(run.err.find("[backup] The stored password is not sent to 127.0.0.1:" + port +
                             ", which is not the stored server (127.0.0.1:" + std::to_string(elsewhere.port()) + ")"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(server.next.Accept(0)) << "the program connected";
  }
}

}  // namespace
}  // namespace qv
