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

// Covers both spellings of a value, \"--tls-ca FILE\" and \"--tls-ca=FILE\", and the refusals: an
// empty value, a missing one, a value given to a plain switch, and both options together.
TEST(CliTlsOptions, ParseAndExcludeEachOther) {
  struct Row {
    std::vector<std::string_view> args;
    bool ok;
    // Empty optional when the option was not given. An empty path cannot stand for that, as the
    // parser refuses it.
    std::optional<std::string> caFile;
    bool insecure;
    // Part of the parser's message, looked at only in rows that are refused.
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
    // Must hold before the options are dereferenced; a refused row leaves them empty and goes on
    // to the next row after its message check.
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
  // The leading spaces and the column gap belong to the searched text, so realigning the help
  // means changing these strings too.
  for (const char* text : {"\"https://\" streams to Icecast2 over TLS", "  --tls-ca FILE           check an https://",
                           "  --tls-insecure          do not check an https://"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

// Nothing is connected to and no device opened: the run ends at its set-up.
TEST(CliTlsOptions, SetupErrorsEndTheRunBeforeAnyConnection) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Nothing creates this file, so the runs do not depend on settings stored on the machine.
  const std::string settings = (dir.path() + "/none.conf").toStdString();
  // The rows hold views of this string, so it has to outlive them.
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
    // The row is const, so the --settings pair is added to a copy.
    std::vector<std::string_view> args = row.args;
    args.push_back("--settings");
    args.push_back(settings);
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(args, error);
    // Parsing must succeed here: these errors belong to RunCli, which sees the address and the CA
    // file together with the destination.
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    // Stays false, so an interruption cannot be what ends the run.
    std::atomic<bool> interrupted{false};
    ::setenv(kPasswordEnvironment, "pw", 1);
    EXPECT_EQ(RunCli(*options, out, err, interrupted), kExitUsage);
    ::unsetenv(kPasswordEnvironment);
    // The exit status alone does not tell one set-up error from another; the message shows that
    // the run ended for the row's own reason.
    EXPECT_NE(err.str().find(row.message), std::string::npos) << err.str();
  }
}

// --tls-ca and --tls-insecure ask for TLS; with an address that is not https:// the stream and
// the password would go in clear text, so the run ends at its set-up, for a stream and for
// --show-destination alike. A stored TLS setting beside a plain address asks for nothing.
TEST(CliTlsOptions, TheOptionsNeedAnHttpsAddress) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string none = (dir.path() + "/none.conf").toStdString();
  const std::string storedTls = (dir.path() + "/stored-tls.conf").toStdString();
  {
    // The inner block closes the file, and so flushes it, before a run reads it.
    std::ofstream file(storedTls);
    // %20 is how QSettings writes a space in the group and key names of an INI file.
    file << "[Encoder%20Settings]\nStream%20Method=3\nURL=radio.example.net\nPort=8000\nFilename=live.aac\n"
            "TLS%20Insecure=1\nTLS%20CA%20File=/srv/ca.pem\n";
    ASSERT_TRUE(file);
  }
  const std::string ca = (dir.path() + "/ca.pem").toStdString();
  // Makes the path readable, so rows with --tls-ca are refused for their address and not for a
  // missing file. One line is enough, as those rows all end at set-up.
  ASSERT_TRUE(std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n");
  struct Row {
    const char* what;
    std::vector<std::string_view> args;
    // Chooses between the two settings paths; false means the path where no file exists.
    bool stored;  // run against the file with the TLS settings
    int status;
    const char* message;  // in stderr, or in stdout for a status 0
  };
  // A row that is not refused streams for a second at most (port 9 takes nothing).
  const std::vector<std::string_view> stream = {"--port", "9", "--device", "alsa:null", "--duration", "1"};
  // Takes the row's own arguments by value and appends the common ones. The result holds views
  // into string literals and into the CA path above, which outlives the rows.
  auto with = [&stream](std::vector<std::string_view> args) {
    args.insert(args.end(), stream.begin(), stream.end());
    return args;
  };
  const Row rows[] = {
      {"--tls-ca, no scheme", with({"--destination", "icecast", "--url", "127.0.0.1", "--tls-ca", ca}), false,
       kExitUsage, "--tls-ca is for an https:// server, and \"127.0.0.1\" is none: the stream and its password "
                   "would go in clear text"},
      {"--tls-insecure, http://", with({"--destination", "icecast", "--url", "http://127.0.0.1", "--tls-insecure"}),
       false, kExitUsage, "--tls-insecure is for an https:// server, and \"http://127.0.0.1\" is none"},
      {"--tls-ca, asking only for the address",
       {"--show-destination", "--destination", "icecast", "--url", "radio.example.net", "--tls-ca", ca}, false,
       kExitUsage, "Give --url https://HOST (Icecast2) or leave the TLS option out"},
      {"--tls-insecure with an RTSP server", with({"--destination", "rtsp", "--url", "rtsp://127.0.0.1", "--tls-insecure"}),
       false, kExitUsage, "--tls-insecure is for an https:// server"},
      {"--tls-insecure with multicast", with({"--destination", "multicast", "--tls-insecure"}), false, kExitUsage,
       "--tls-insecure is for an https:// server"},
      {"--tls-ca over a stored plain address", with({"--tls-ca", ca}), true, kExitUsage,
       "--tls-ca is for an https:// server, and \"radio.example.net\" is none"},
      {"the stored TLS settings beside a plain address", {"--show-destination"}, true, kExitStopped,
       "http://radio.example.net:8000/live.aac\n"},
      {"--tls-insecure with https://",
       {"--show-destination", "--destination", "icecast", "--url", "https://radio.example.net", "--port", "8443",
        "--tls-insecure"},
       false, kExitStopped, "https://radio.example.net:8443/"},
  };
  ::setenv(kPasswordEnvironment, "pw", 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string_view> args = row.args;
    args.push_back("--settings");
    args.push_back(row.stored ? storedTls : none);
    std::string error;
    const std::optional<CliOptions> options = ParseCliOptions(args, error);
    // The parser accepts these rows too, even --tls-insecure with multicast; the address is judged
    // in RunCli, where stored settings count as well.
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    std::atomic<bool> interrupted{false};
    EXPECT_EQ(RunCli(*options, out, err, interrupted), row.status) << err.str();
    // Accepted rows only ask for the address, which goes to stdout; refusals are explained on
    // stderr.
    const std::string said = row.status == kExitStopped ? out.str() : err.str();
    EXPECT_NE(said.find(row.message), std::string::npos) << said;
  }
  ::unsetenv(kPasswordEnvironment);
}

}  // namespace
}  // namespace qv
