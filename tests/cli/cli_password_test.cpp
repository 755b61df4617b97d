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
#include "desktop/password_keyring.h"
#include "loopback_peer.h"
#include "private_bus.h"
#include "private_keyring.h"
#include "settings/settings_store.h"
#include "temp_dir.h"

namespace qv {
namespace {

// Sets or removes one environment variable for as long as it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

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

// ---- Through the program ----------------------------------------------------------------

using test::EnsureCoreApplication;

// How long the stream runs: long enough to connect and send the password line.
constexpr const char* kStreamSeconds = "2";
// How long the server waits for the program to connect and to close again.
constexpr int kPeerBoundMs = 20000;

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
  stored.password = "stored";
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

    // The source connects to the port after the one given and sends the password line first.
    std::future<std::string> received = std::async(std::launch::async, [&server] {
      const UniqueFd connection = server.next.Accept(kPeerBoundMs);
      return connection ? test::ReadUntilEof(connection.get(), kPeerBoundMs).bytes : std::string();
    });
    std::ostringstream out, err;
    const std::atomic<bool> interrupted{false};
    RunCli(*options, out, err, interrupted);  // how the stream ended does not matter here
    const std::string bytes = received.get();
    EXPECT_EQ(bytes.substr(0, bytes.find('\n') + 1), row.received) << err.str();
  }
}

}  // namespace
}  // namespace qv
