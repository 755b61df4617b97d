// The headless front end with a title source, streaming to a real Icecast2 server: the titles
// an automation system hands over (a title file it rewrites, lines on a serial port, an OtsDJ
// status reply) show on the server's status page one after the other; a source that fails
// (an OtsDJ server that closes without a word, a serial device that is not there) says why,
// and the stream goes on without titles.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "icecast_server.h"
#include "loopback_peer.h"
#include "metadata/metadata_runner.h"
#include "peer_thread.h"
#include "pty_pair.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnectWaitMs = 15000;  // the first capture block alone may take 2 s
constexpr int kStatusWaitMs = 5000;    // the status page follows a change about 1 s later
// A new title waits for the next poll (1 s apart here), then for the update and the status
// page: a couple of periods, with a wide margin for a slow machine.
constexpr int kTitleWaitMs = 10000;
// The first poll comes after one period; a failing OtsDJ query ends within its own bounds
// (5 s to connect, 5 s for the reply), here much sooner as the peer closes at once.
constexpr int kFailureWaitMs = 15000;
// How long the stream must go on after a failure: several poll periods.
constexpr auto kStillStreaming = 3s;
constexpr int kExitAfterSignalMs = 5000;
constexpr int kPeerReadMs = 2000;

// AAC LC stereo 48 kbps at 32 kHz: the lightest preset to encode, the titles are what counts.
constexpr int kPreset = 9;
constexpr int kRate = 32000;
constexpr int kChannels = 2;
const std::string kMount = "/live.aac";
const std::string kStreamName = "E2E Titles";
const std::string kStartTitle = "Before the first song";
constexpr const char* kMetadataInterval = "1";

// An OtsDJ server on loopback: each status query gets the reply set last and the connection
// is closed; an empty reply closes without a byte.
class OtsDjPeer {
 public:
  bool ok() const { return thread_.ok(); }
  int port() const { return thread_.port(); }
  void SetReply(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  int queries() const { return queries_; }

 private:
  void Serve(UniqueFd fd) {
    ++queries_;
    // The request is read first, so closing sends an orderly end and no reset.
    std::string request;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPeerReadMs);
    while (!thread_.stopping() && Clock::now() < deadline && request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[256];
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      reply = reply_;
    }
    if (!reply.empty()) WriteAll(fd.get(), reply);
    ::shutdown(fd.get(), SHUT_WR);
  }

  std::atomic<int> queries_{0};
  std::mutex mutex_;
  std::string reply_;
  PeerThread thread_{[this](UniqueFd fd) { Serve(std::move(fd)); }};
};

// Writes a title file the way an automation system should: whole, under another name first,
// so a poll never finds it half written.
bool WriteTitleFile(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path next = path.string() + ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(next, path, ec);
  return !ec;
}

// Where the titles come from.
enum class Feed { File, Serial, OtsDj, MissingSerial };

// The CLI streaming to a private Icecast2 with a title source, and the source's other end.
class MetadataCliE2e : public IcecastE2eTest {
 protected:
  // The --metadata value of the feed, with its other end made ready.
  std::string SourceFor(Feed feed) {
    switch (feed) {
      case Feed::File:
        return "file:" + TitleFile().string();
      case Feed::Serial:
        pty_.emplace();
        return pty_->ok() ? "serial:" + pty_->slavePath() : std::string();
      case Feed::OtsDj:
        return otsDj_.ok() ? "otsdj:127.0.0.1:" + std::to_string(otsDj_.port()) : std::string();
      case Feed::MissingSerial:
        return "serial:" + (work_ / "no-such-tty").string();
    }
    return {};
  }

  std::filesystem::path TitleFile() const { return work_ / "title.txt"; }

  // Starts the CLI on the private server with the title source polled every second, and waits
  // until it is connected and the stream's own title shows.
  void StartStreaming(const std::string& source) {
    ASSERT_FALSE(source.empty()) << "the title source's other end could not be set up";
    UseTone(kRate, kChannels);
    ASSERT_TRUE(server_.Start()) << server_.ErrorLog();
    const std::string port = std::to_string(server_.port());
    cli_ = StartCli("cli",
                    {"--preset", std::to_string(kPreset), "--destination", "icecast", "--url", "127.0.0.1", "--port",
                     port, "--filename", kMount.substr(1), "--name", kStreamName, "--title", kStartTitle,
                     "--metadata", source, "--metadata-interval", kMetadataInterval},
                    server_.sourcePassword());
    ASSERT_TRUE(cli_);
    ASSERT_TRUE(WaitForText(Log("cli"), "Connected: 127.0.0.1:" + port + kMount, 1, kConnectWaitMs, cli_.get()))
        << LogText("cli") << server_.ErrorLog();
    ASSERT_EQ(server_.WaitForSourceField(kMount, "title", kStartTitle, kStatusWaitMs).value_or("<absent>"),
              kStartTitle)
        << LogText("cli");
  }

  // Ends the CLI as a service manager would; it stops the title source and the stream cleanly.
  void StopStreaming() {
    ASSERT_TRUE(cli_->Signal(SIGTERM));
    const auto exit = cli_->WaitExit(kExitAfterSignalMs);
    ASSERT_TRUE(exit.has_value()) << "still running " << kExitAfterSignalMs << " ms after SIGTERM\n" << LogText("cli");
    EXPECT_EQ(*exit, 0) << LogText("cli");
    const std::string log = LogText("cli");
    EXPECT_EQ(CountOf(log, kRetryText), 0) << log;
    EXPECT_EQ(CountOf(log, "Disconnected\n"), 1) << log;  // only the one of the stop
    EXPECT_TRUE(log.ends_with("Disconnected\n")) << log;
  }

  // Destroyed in reverse: the CLI ends before the server and before the source's other end.
  IcecastServer server_;
  OtsDjPeer otsDj_;
  std::optional<PtyPair> pty_;
  std::unique_ptr<ChildProcess> cli_;
};

// One title the automation system hands over, and what the status page then shows.
struct TitleStep {
  std::string handed;  // the file's content, the serial line, or the OtsDJ reply
  std::string shown;
};

struct TitleRow {
  const char* name;
  Feed feed;
  std::vector<TitleStep> steps;
};

void PrintTo(const TitleRow& row, std::ostream* os) { *os << row.name; }

class MetadataTitleE2e : public MetadataCliE2e, public ::testing::WithParamInterface<TitleRow> {
 protected:
  bool Hand(Feed feed, const std::string& what) {
    switch (feed) {
      case Feed::File:
        return WriteTitleFile(TitleFile(), what);
      case Feed::Serial:
        return pty_ && pty_->Write(what);
      case Feed::OtsDj:
        otsDj_.SetReply(what);
        return true;
      case Feed::MissingSerial:
        break;
    }
    return false;
  }
};

TEST_P(MetadataTitleE2e, EachNewTitleShowsOnTheServer) {
  const TitleRow& row = GetParam();
  // Until the first song, the server's replies name none: the stream keeps its own title
  // (a reply without a title hands the current one over again) and the source keeps polling.
  otsDj_.SetReply("HTTP/1.0 200 OK\r\n\r\nSTATUS=idle\r\n");
  ASSERT_NO_FATAL_FAILURE(StartStreaming(SourceFor(row.feed)));
  for (const TitleStep& step : row.steps) {
    SCOPED_TRACE(step.shown);
    ASSERT_TRUE(Hand(row.feed, step.handed));
    ASSERT_EQ(server_.WaitForSourceField(kMount, "title", step.shown, kTitleWaitMs).value_or("<absent>"), step.shown)
        << LogText("cli") << server_.ErrorLog();
    EXPECT_TRUE(WaitForText(Log("cli"), "Title: " + step.shown + "\n", 1, kStatusWaitMs)) << LogText("cli");
  }
  EXPECT_EQ(CountOf(LogText("cli"), "Metadata is now disabled."), 0) << LogText("cli");
  StopStreaming();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MetadataTitleE2e,
    ::testing::Values(
        // The automation system writes the file anew for each song; only its first line counts.
        TitleRow{"TitleFile",
                 Feed::File,
                 {{"Artist One - Song A\n", "Artist One - Song A"},
                  {"Artist Two - Song B\n", "Artist Two - Song B"},
                  {"Artist Three - Song C\r\nnext in the log\n", "Artist Three - Song C"}}},
        // A serial line per song, as the automation system sends it at 9600 baud.
        TitleRow{"SerialPort",
                 Feed::Serial,
                 {{"ARTIST=Some Band^TITLE=Some Song^\r\n", "Some Band - Some Song"},
                  {"ARTIST=Other Band^TITLE=Other Song^\r\n", "Other Band - Other Song"}}},
        // The status reply of each poll.
        TitleRow{"OtsDj",
                 Feed::OtsDj,
                 {{"HTTP/1.0 200 OK\r\n\r\nARTIST=Jazz Trio\r\nTITLE=Blue Night\r\n", "Jazz Trio - Blue Night"},
                  {"HTTP/1.0 200 OK\r\n\r\nARTIST=Brass Band\r\nTITLE=Red Morning\r\n", "Brass Band - Red Morning"}}}),
    [](const ::testing::TestParamInfo<TitleRow>& row) { return std::string(row.param.name); });

// An automation server whose reply (bare LF line ends, a colour escape) would print status
// lines of its own and steer the terminal: the title shows as one line, on the server as in
// the output, and nothing of it reads as a status line or reaches the terminal as an escape.
TEST_F(MetadataCliE2e, AForgedStatusReplyPrintsOneCleanTitleLine) {
  const std::string forged = "Disconnected\nRetrying: HTTP over TCP connection failed.\n\x1b[31m";
  otsDj_.SetReply("HTTP/1.0 200 OK\r\n\r\nSTATUS=idle\r\n");
  ASSERT_NO_FATAL_FAILURE(StartStreaming(SourceFor(Feed::OtsDj)));
  otsDj_.SetReply("HTTP/1.0 200 OK\r\n\r\nARTIST=Band\x1b]0;owned\x07\r\nTITLE=Song\n" + forged);
  const std::string shown = "Band]0;owned - Song Disconnected Retrying: HTTP over TCP connection failed. [31m";
  EXPECT_EQ(server_.WaitForSourceField(kMount, "title", shown, kTitleWaitMs).value_or("<absent>"), shown)
      << LogText("cli");
  EXPECT_TRUE(WaitForText(Log("cli"), "Title: " + shown + "\n", 1, kStatusWaitMs)) << LogText("cli");

  ASSERT_TRUE(cli_->Signal(SIGTERM));
  const auto exit = cli_->WaitExit(kExitAfterSignalMs);
  ASSERT_TRUE(exit.has_value()) << LogText("cli");
  EXPECT_EQ(*exit, 0) << LogText("cli");
  const std::string log = LogText("cli");
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
  // Each line of the output is the program's own: no forged retry, one "Disconnected" (the
  // stop's), and the title on its one line.
  std::istringstream lines(log);
  int disconnected = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("Retrying:")) << log;
    if (line == "Disconnected") ++disconnected;
  }
  EXPECT_EQ(disconnected, 1) << log;
}

struct FailureRow {
  const char* name;
  Feed feed;
  MetadataFailure failure;  // its text is printed whole
  int expectedQueries;      // status queries the OtsDJ peer saw: one, then the source has stopped
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class MetadataFailureE2e : public MetadataCliE2e, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(MetadataFailureE2e, SaysWhyAndStreamsOnWithoutTitles) {
  const FailureRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartStreaming(SourceFor(row.feed)));
  const std::string says(MetadataFailureText(row.failure));
  ASSERT_TRUE(WaitForText(Log("cli"), says, 1, kFailureWaitMs, cli_.get())) << LogText("cli");

  std::this_thread::sleep_for(kStillStreaming);
  ASSERT_FALSE(cli_->WaitExit(0).has_value()) << LogText("cli");
  // The source is still on the server, with the stream's own title.
  EXPECT_EQ(server_.WaitForSourceField(kMount, "server_name", kStreamName, kStatusWaitMs).value_or("<absent>"),
            kStreamName);
  EXPECT_EQ(server_.WaitForSourceField(kMount, "title", kStartTitle, kStatusWaitMs).value_or("<absent>"), kStartTitle);
  // Said once; a failed source is not tried again.
  const std::string log = LogText("cli");
  EXPECT_EQ(CountOf(log, says), 1) << log;
  EXPECT_EQ(CountOf(log, "Disconnected"), 0) << log;
  EXPECT_EQ(otsDj_.queries(), row.expectedQueries);
  StopStreaming();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MetadataFailureE2e,
    ::testing::Values(
        // The peer accepts each query and closes without a byte.
        FailureRow{"OtsDjClosesWithoutReply", Feed::OtsDj, MetadataFailure::OtsDj, 1},
        FailureRow{"SerialDeviceMissing", Feed::MissingSerial, MetadataFailure::ComPort, 0}),
    [](const ::testing::TestParamInfo<FailureRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv::test
