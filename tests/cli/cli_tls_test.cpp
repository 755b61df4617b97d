// The headless front end's TLS options: how they parse, what --help says, and the set-up
// errors that end a run before any connection (an https:// SHOUTcast server, an unreadable
// --tls-ca file).
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "cli/cli_options.h"

namespace qv {
namespace {

TEST(CliTlsOptions, ParseAndExcludeEachOther) {
  struct Row {
    std::vector<std::string_view> args;
    bool ok;
    std::optional<std::string> caFile;
    bool insecure;
    const char* error;
  };
  const Row rows[] = {
      {{}, true, std::nullopt, false, ""},
      {{"--tls-ca", "/srv/ca.pem"}, true, "/srv/ca.pem", false, ""},
      {{"--tls-ca=/srv/ca.pem"}, true, "/srv/ca.pem", false, ""},
      {{"--tls-insecure"}, true, std::nullopt, true, ""},
      {{"--tls-ca", ""}, false, std::nullopt, false, "invalid value for --tls-ca"},
      {{"--tls-ca"}, false, std::nullopt, false, "option --tls-ca needs a value"},
      {{"--tls-insecure=1"}, false, std::nullopt, false, "unknown option: --tls-insecure"},
      {{"--tls-insecure", "--tls-ca", "/srv/ca.pem"}, false, std::nullopt, false,
       "--tls-ca and --tls-insecure exclude each other"},
  };
  for (const Row& row : rows) {
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(row.args, error);
    ASSERT_EQ(options.has_value(), row.ok) << error;
    if (!row.ok) {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(options->tlsCaFile, row.caFile);
    EXPECT_EQ(options->tlsInsecure, row.insecure);
  }
}

TEST(CliTlsOptions, HelpNamesHttpsAndBothOptions) {
  const std::string usage = CliUsage("quorvalet-encoder-cli");
  for (const char* text : {"\"https://\" streams to Icecast2 over TLS", "  --tls-ca FILE           check an https://",
                           "  --tls-insecure          do not check an https://"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

// Nothing is connected to and no device opened: the run ends at its set-up.
TEST(CliTlsOptions, SetupErrorsEndTheRunBeforeAnyConnection) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string settings = (dir.path() + "/none.conf").toStdString();
  const std::string missing = (dir.path() + "/no-such-ca.pem").toStdString();
  const struct {
    const char* what;
    std::vector<std::string_view> args;
    const char* message;
  } rows[] = {
      {"https:// with SHOUTcast", {"--destination", "shoutcast", "--url", "https://127.0.0.1", "--port", "9"},
       "SHOUTcast servers take no https:// address: TLS works with --destination icecast only"},
      {"https:// with SHOUTcast, asking only for the address",
       {"--show-destination", "--destination", "shoutcast", "--url", "https://radio.example.net"},
       "SHOUTcast servers take no https:// address"},
      {"a CA file that cannot be read",
       {"--destination", "icecast", "--url", "https://127.0.0.1", "--port", "9", "--device", "alsa:null", "--tls-ca",
        missing},
       "Cannot read the TLS CA file"},
      {"the scheme alone", {"--destination", "icecast", "--url", "https://"}, "No server to stream to"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string_view> args = row.args;
    args.push_back("--settings");
    args.push_back(settings);
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    std::atomic<bool> interrupted{false};
    ::setenv(kPasswordEnvironment, "pw", 1);
    EXPECT_EQ(RunCli(*options, out, err, interrupted), kExitUsage);
    ::unsetenv(kPasswordEnvironment);
    EXPECT_NE(err.str().find(row.message), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace qv
