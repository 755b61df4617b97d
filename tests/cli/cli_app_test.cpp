#include "cli/cli_app.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <sstream>

#include "encoder/encoder_preset.h"

namespace qv {
namespace {

struct SetupCase {
  const char* what;
  std::vector<std::string_view> args;
  int status;
  const char* message;
};

// Set-up errors end before any device is opened or any connection is made.
TEST(CliApp, SetupErrorsSayWhatIsMissing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string settings = (dir.path() + "/none.conf").toStdString();
  const std::string missingPassword = (dir.path() + "/no-such-file").toStdString();
  const SetupCase cases[] = {
      {"first run: the stored URL is only a scheme", {}, 2, "No server to stream to"},
      {"http scheme only", {"--destination", "icecast", "--url", "http://"}, 2, "No server to stream to"},
      {"device that is not there", {"--destination", "icecast", "--url", "127.0.0.1", "--device", "alsa-no-such"}, 2,
       "Unknown sound device: alsa-no-such"},
      {"password file that cannot be read",
       {"--destination", "shoutcast", "--url", "127.0.0.1", "--device", "alsa:null", "--password-file", missingPassword},
       2, "Cannot read the password file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> args = c.args;
    args.push_back("--settings");
    args.push_back(settings);
    std::string error;
    auto options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    std::atomic<bool> interrupted{false};
    ::unsetenv(kPasswordEnvironment);
    EXPECT_EQ(RunCli(*options, out, err, interrupted), c.status);
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
  }
}

TEST(CliApp, ListsPresetsByIndex) {
  std::string error;
  std::vector<std::string_view> args = {"--list-presets"};
  auto options = ParseCliOptions(args, error);
  ASSERT_TRUE(options);
  std::ostringstream out, err;
  std::atomic<bool> interrupted{false};
  EXPECT_EQ(RunCli(*options, out, err, interrupted), 0);
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kPresetCount);
  EXPECT_NE(text.find("0\tAAC Mono 16-kbps 24-kHz\n"), std::string::npos);
  EXPECT_NE(text.find("25\taacPlus Stereo v2 32-kbps 44.1-kHz\n"), std::string::npos);
}

TEST(CliApp, VersionHelpAndTheDestinationCheck) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string settings = (dir.path() + "/none.conf").toStdString();
  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    int status;
    const char* out;  // expected in stdout
  };
  const Row rows[] = {
      {"version", {"--version"}, kExitStopped, "quorvalet-encoder-cli " QV_VERSION "\n"},
      {"help names the exit statuses", {"--help"}, kExitStopped, "Exit status:\n  0  stopped"},
      {"help names the password variable", {"--help"}, kExitStopped, "QUORVALET_PASSWORD      the server password"},
      {"help names the title sources", {"--help"}, kExitStopped, "  --metadata SOURCE       send now-playing titles"},
      {"help names the OtsDJ form", {"--help"}, kExitStopped, "otsdj:HOST[:PORT]  an OtsDJ server (port 80"},
      {"nothing stored: no destination", {"--show-destination", "--settings", settings}, kExitUsage, ""},
      {"a destination given",
       {"--show-destination", "--settings", settings, "--destination", "icecast", "--url", "radio.example.net",
        "--port", "8000", "--filename", "live.aac"},
       kExitStopped, "http://radio.example.net:8000/live.aac\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    auto options = ParseCliOptions(row.args, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    std::atomic<bool> interrupted{false};
    EXPECT_EQ(RunCli(*options, out, err, interrupted), row.status) << err.str();
    EXPECT_NE(out.str().find(row.out), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace qv
