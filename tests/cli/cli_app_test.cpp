#include "cli/cli_app.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <sstream>

#include "encoder/encoder_preset.h"
#include "loopback_peer.h"
#include "session/session_event.h"
#include "settings/settings_store.h"
#include "wait_until.h"
#include "shared_text.h"

namespace qv {
namespace {

// One row of the set-up error table. The members are filled by position, so storedServe stays last
// with a default and only the rows that need the stored server have to name it.
struct SetupCase {
  const char* what;
  // Views own no text: what a row names, a literal or one of the path strings of the test, has to
  // outlive the table.
  std::vector<std::string_view> args;
  int status;
  // Looked for anywhere in the error output, so a row may give just the telling part of a longer
  // message.
  const char* message;
  // Run against a store with the RTSP server switched on and a serve user but no password.
  bool storedServe = false;
};

// Set-up errors end before any device is opened or any connection is made.
TEST(CliApp, SetupErrorsSayWhatIsMissing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string settings = (dir.path() + "/none.conf").toStdString();
  const std::string missingPassword = (dir.path() + "/no-such-file").toStdString();
  const std::string servePassword = (dir.path() + "/serve-password").toStdString();
  ASSERT_TRUE(std::ofstream(servePassword) << "s3cret\n");
  const std::string stored = (dir.path() + "/stored.conf").toStdString();
  Settings storedServe;
  storedServe.serve.enabled = true;
  storedServe.serve.user = "listener";
  ASSERT_TRUE(SettingsStore(stored).Save(storedServe));
  const SetupCase cases[] = {
      {"first run: the stored URL is only a scheme", {}, 2, "No server to stream to"},
      {"http scheme only", {"--destination", "icecast", "--url", "http://"}, 2, "No server to stream to"},
      // A server destination that could only retry for ever ends at its set-up, before the
      // device or the password is looked at.
      {"another scheme only", {"--destination", "icecast", "--url", "rtsp://"}, 2,
       "--url \"rtsp://\" names no server: please enter the server's address"},
      {"a port out of range", {"--destination", "icecast", "--url", "127.0.0.1", "--port", "99999"}, 2,
       "--port: please enter an integer between 1 and 65535 (not 99999)."},
      {"an RTSP port of 0", {"--destination", "rtsp", "--url", "rtsp://127.0.0.1", "--port", "0"}, 2,
       "--port: please enter an integer between 1 and 65535 (not 0)."},
      {"a port in the address out of range", {"--destination", "shoutcast", "--url", "127.0.0.1:65536"}, 2,
       "--url \"127.0.0.1:65536\": the port in the address must be an integer between 1 and 65535."},
      {"a port in the address and another --port",
       {"--destination", "icecast", "--url", "https://127.0.0.1:8443", "--port", "8000"}, 2,
       "--url \"https://127.0.0.1:8443\" names port 8443 and --port 8000 another"},
      {"device that is not there", {"--destination", "icecast", "--url", "127.0.0.1", "--device", "alsa-no-such"}, 2,
       "Unknown sound device: alsa-no-such"},
      {"password file that cannot be read",
       {"--destination", "shoutcast", "--url", "127.0.0.1", "--device", "alsa:null", "--password-file", missingPassword},
       2, "Cannot read the password file"},
      {"no destination and no server to serve from", {"--destination", "none"}, 2,
       "--destination none streams only to RTSP players: add --serve-rtsp PORT"},
      {"a serve user without a password",
       {"--destination", "none", "--serve-rtsp", "8554", "--serve-user", "u", "--device", "alsa:null"}, 2,
       "--serve-user needs a serve password: set QUORVALET_SERVE_PASSWORD or give --serve-password-file FILE"},
      {"a serve password without a user",
       {"--destination", "none", "--serve-rtsp", "8554", "--serve-password-file", servePassword, "--device",
        "alsa:null"},
       2, "A serve password is set but no serve user"},
      {"serve password file that cannot be read",
       {"--destination", "none", "--serve-rtsp", "8554", "--serve-user", "u", "--serve-password-file",
        missingPassword, "--device", "alsa:null"},
       2, "Cannot read the serve password file"},
      // The stored switch and user count when no option says otherwise.
      {"stored server, stored user, no password", {"--destination", "none", "--device", "alsa:null"}, 2,
       "--serve-user needs a serve password", true},
      {"stored server switched off", {"--destination", "none", "--no-serve-rtsp"}, 2,
       "--destination none streams only to RTSP players", true},
      // The RTSP user goes into every request's Authorization line: a line break would add
      // headers, so such a name ends the run before anything is sent (the duration only bounds
      // a run that would wrongly start).
      {"an RTSP user with a line break",
       {"--destination", "rtsp", "--url", "127.0.0.1", "--device", "alsa:null", "--duration", "1", "--user",
        "u\r\nX-Injected: 1"},
       2, "The RTSP user name must not contain control characters"},
      {"an RTSP user with a NUL byte",
       {"--destination", "rtsp", "--url", "127.0.0.1", "--device", "alsa:null", "--duration", "1", "--user",
        std::string_view("u\0v", 3)},
       2, "The RTSP user name must not contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> args = c.args;
    args.push_back("--settings");
    args.push_back(c.storedServe ? stored : settings);
    std::string error;
    auto options = ParseCliOptions(args, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    std::atomic<bool> interrupted{false};
    ::unsetenv(kPasswordEnvironment);
    ::unsetenv(kServePasswordEnvironment);
    EXPECT_EQ(RunCli(*options, out, err, interrupted), c.status);
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
  }
}

// The list is one line per preset, made of the index, a tab and the name, with indexes counting
// from 0.
TEST(CliApp, ListsPresetsByIndex) {
  std::string error;
  std::vector<std::string_view> args = {"--list-presets"};
  auto options = ParseCliOptions(args, error);
  ASSERT_TRUE(options);
  std::ostringstream out, err;
  std::atomic<bool> interrupted{false};
  EXPECT_EQ(RunCli(*options, out, err, interrupted), 0);
  const std::string text = out.str();
  // Counting line ends also catches a heading or a blank line added to the list, which would break
  // scripts that read it line by line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kPresetCount);
  // The line end in the pattern fixes where the name stops, so a longer name with the same
  // beginning does not match.
  EXPECT_NE(text.find("0\tAAC Mono 16-kbps 24-kHz\n"), std::string::npos);
  EXPECT_NE(text.find("25\taacPlus Stereo v2 32-kbps 44.1-kHz\n"), std::string::npos);
}

// Covers the options that print something and exit without streaming. The destination rows show
// that a port given by --port and one typed into the address lead to the same form of URL.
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
  // QV_VERSION is joined to its neighbours as adjacent string literals, so it has to be a macro
  // that expands to a literal. The help rows include line breaks and leading spaces, so a change
  // to the layout of the help text has to be made here too.
  const Row rows[] = {
      {"version", {"--version"}, kExitStopped, "quorvalet-encoder-cli " QV_VERSION "\n"},
      {"help names the exit statuses", {"--help"}, kExitStopped, "Exit status:\n  0  stopped"},
      {"help names the destination checks", {"--help"}, kExitStopped,
       "     SHOUTcast, Icecast2 and RTSP: a server port outside 1-65535, an address that\n"
       "     names no host, a port in the address outside 1-65535 or other than --port's)\n"},
      {"help names the password variable", {"--help"}, kExitStopped, "QUORVALET_PASSWORD      the server password"},
      {"help names the title sources", {"--help"}, kExitStopped, "  --metadata SOURCE       send now-playing titles"},
      {"help names the OtsDJ form", {"--help"}, kExitStopped, "otsdj:HOST[:PORT]  an OtsDJ server (port 80"},
      {"help names the RTSP server", {"--help"}, kExitStopped, "  --serve-rtsp PORT       also serve the stream"},
      {"help names what players open", {"--help"}, kExitStopped, "they open rtsp://HOST:PORT/live"},
      {"help names the serve password variable", {"--help"}, kExitStopped,
       "  QUORVALET_SERVE_PASSWORD\n                          the RTSP players' password"},
      {"serving only: no destination to show", {"--show-destination", "--settings", settings, "--destination", "none"},
       kExitUsage, ""},
      {"nothing stored: no destination", {"--show-destination", "--settings", settings}, kExitUsage, ""},
      {"a destination given",
       {"--show-destination", "--settings", settings, "--destination", "icecast", "--url", "radio.example.net",
        "--port", "8000", "--filename", "live.aac"},
       kExitStopped, "http://radio.example.net:8000/live.aac\n"},
      {"the port typed into the address",
       {"--show-destination", "--settings", settings, "--destination", "icecast", "--url", "radio.example.net:8443",
        "--filename", "live.aac"},
       kExitStopped, "http://radio.example.net:8443/live.aac\n"},
      {"a port out of range: no destination", {"--show-destination", "--settings", settings, "--destination",
       "icecast", "--url", "radio.example.net", "--port", "99999"}, kExitUsage, ""},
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

// A duration past the clock's range once ended the run at once, with status 0 (a stop a service
// manager does not restart). Cut to 10 years, it streams until it is interrupted.
TEST(CliApp, AHugeDurationStreamsUntilInterrupted) {
  // How long the server waits for the program's connection, and the program for its stop.
  constexpr int kBoundMs = 20000;
  // The duration used below, 1e10 seconds, is about 317 years. Counted in nanoseconds it is 1e19,
  // more than the 9.2e18 that a signed 64-bit count can hold.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string settings = (dir.path() + "/none.conf").toStdString();
  test::ListenerPair server;
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.base.port());
  // The views for the settings path and the port point at the strings above, which live until the
  // test ends.
  const std::vector<std::string_view> args = {"--settings", settings, "--destination", "shoutcast", "--url",
                                              "127.0.0.1", "--port", port, "--device", "alsa:null",
                                              "--duration", "1e10"};
  std::string error;
  const std::optional<CliOptions> options = ParseCliOptions(args, error);
  ASSERT_TRUE(options) << error;
  ::setenv(kPasswordEnvironment, "pw", 1);
  // The password was put into the environment before the second thread exists, and is removed only
  // after the run has ended: changing the environment while another thread reads it is a data
  // race.
  std::ostringstream out, err;
  std::atomic<bool> interrupted{false};
  // The launch policy forces a thread of its own; a deferred call would not start until get(). The
  // lambda holds references, so the future is declared after the streams and the flag: it is
  // destroyed first, and its destructor waits for the thread.
  std::future<int> run =
      std::async(std::launch::async, [&] { return RunCli(*options, out, err, interrupted); });
  // A SHOUTcast source connects to the port after the one given and sends its password first.
  const UniqueFd connection = server.next.Accept(kBoundMs);
  // Without a connection an empty string is compared, which fails the check instead of reading
  // from an invalid descriptor. The four bytes are p, w, carriage return and line feed.
  EXPECT_EQ(connection ? test::ReadExactly(connection.get(), 4, kBoundMs) : std::string(), "pw\r\n");
  // Connected, and still running: the stream has years to go.
  EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The only thing that ends this run within the test's time. The wait that follows is bounded, so
  // a run that ignores the flag shows up as a failed check.
  interrupted = true;
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  // The error text is read only after get() has returned, when the other thread no longer writes
  // to it.
  EXPECT_EQ(run.get(), kExitStopped) << err.str();
  ::unsetenv(kPasswordEnvironment);
}

using test::SharedText;

// A running stream whose input is digital silence (ALSA's null device), served to RTSP players
// on loopback only: with --silence-time 5 the alarm line comes once five seconds of it are
// measured, once; the meters show no short-term figure; and the last --stats lines end with the
// programme's, every figure unknown and the alarm standing. The stream goes on until stopped.
TEST(CliApp, ASilentInputRaisesTheSilenceAlarmAndTheStatsSayIt) {
  // How long the alarm may take to come (five seconds of audio, from a device that may be
  // paced), and the program to stop.
  constexpr auto kBound = std::chrono::seconds(60);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string settings = (dir.path() + "/none.conf").toStdString();
  const int port = test::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string serve = std::to_string(port);
  const std::vector<std::string_view> args = {"--settings", settings,      "--destination",  "none",  "--serve-rtsp",
                                              serve,        "--device",    "alsa:null",      "--silence-time", "5",
                                              "--stats",    "--meters"};
  std::string error;
  const std::optional<CliOptions> options = ParseCliOptions(args, error);
  ASSERT_TRUE(options) << error;
  SharedText text;
  std::ostream err(&text);
  std::ostringstream out;
  std::atomic<bool> interrupted{false};
  std::future<int> run = std::async(std::launch::async, [&] { return RunCli(*options, out, err, interrupted); });
  const std::string alarm = "Silence on input for 5 s.\n";
  const bool alarmed = test::WaitUntil([&] { return text.Text().find(alarm) != std::string::npos; }, kBound);
  interrupted = true;
  ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(run.get(), kExitStopped);
  const std::string lines = text.Text();
  ASSERT_TRUE(alarmed) << lines;
  EXPECT_EQ(lines.find(alarm), lines.rfind(alarm)) << "the alarm came twice: " << lines;
  EXPECT_EQ(lines.find("Sound is back"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" dB, S \xE2\x80\x94 LUFS\n"), std::string::npos) << lines;

  // The end: the stream's Stats line, then the programme's, then Disconnected.
  const std::string ending = "\n" + std::string(kDisconnectedText) + "\n";
  ASSERT_TRUE(lines.ends_with(ending)) << lines;
  const std::string head = lines.substr(0, lines.size() - ending.size());
  const std::string programme = head.substr(head.rfind('\n') + 1);
  const std::string stats = head.substr(0, head.rfind('\n'));
  EXPECT_TRUE(stats.substr(stats.rfind('\n') + 1).starts_with("Stats: ")) << lines;
  const std::string unknown = "\xE2\x80\x94";
  EXPECT_TRUE(programme.starts_with("Loudness: momentary " + unknown + " LUFS, short-term " + unknown +
                                    " LUFS, integrated " + unknown + " LUFS, range " + unknown + " LU, sample peak " +
                                    unknown + " / " + unknown + " dBFS, silence alarm, "))
      << programme;
  EXPECT_TRUE(programme.ends_with(", 0 clipping alarms")) << programme;
}

}  // namespace
}  // namespace qv
