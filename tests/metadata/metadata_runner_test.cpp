// The title sources as the front ends run them: polls one period apart on the runner's own
// thread, what each source hands over, its failure reported once and the end of its polls,
// and a stop that abandons a poll under way.
#include "metadata/metadata_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "loopback_peer.h"
#include "metadata/otsdj_query.h"
#include "pty_pair.h"
#include "temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kShortPeriod = 100ms;
constexpr auto kWaitBound = 10s;

// Records what the runner hands over, from whatever thread it calls.
class Recorder {
 public:
  MetadataRunner::Callbacks Callbacks(std::function<std::optional<std::string>()> player = {}) {
    MetadataRunner::Callbacks c;
    c.onTitle = [this](std::optional<std::string> title) {
      std::lock_guard lock(mutex_);
      titles_.push_back(std::move(title));
      cv_.notify_all();
    };
    c.onFailure = [this](MetadataFailure failure) {
      std::lock_guard lock(mutex_);
      failures_.push_back(failure);
      cv_.notify_all();
    };
    if (player) c.queryPlayer = [player = std::move(player)](Event&) { return player(); };
    return c;
  }
  // Waits until at least n titles (or one failure, with failure = true) arrived.
  bool WaitForTitles(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWaitBound, [&] { return titles_.size() >= n; });
  }
  bool WaitForFailure() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWaitBound, [&] { return !failures_.empty(); });
  }
  std::vector<std::optional<std::string>> titles() {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::vector<MetadataFailure> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::optional<std::string>> titles_;
  std::vector<MetadataFailure> failures_;
};

// Writes the title file whole and at once, as an automation system should: a poll between
// creating and filling it would otherwise take an empty title.
void WriteTitleFile(const std::string& path, const std::string& text) {
  std::ofstream(path + ".new") << text;
  std::filesystem::rename(path + ".new", path);
}

MetadataConfig Config(MetadataSource source) {
  MetadataConfig config;
  config.source = source;
  config.period = kShortPeriod;
  return config;
}

TEST(StoredMetadataSource, OnlyTheFiveListedValuesNameASource) {
  const struct {
    int32_t stored;
    std::optional<MetadataSource> expected;
  } rows[] = {
      {-1, std::nullopt},
      {0, MetadataSource::File},
      {1, MetadataSource::MediaPlayer},
      {2, MetadataSource::SerialSimian},
      {3, MetadataSource::HttpOtsDj},
      {4, MetadataSource::HttpPush},
      {5, std::nullopt},
      {99, std::nullopt},
      {INT32_MIN, std::nullopt},
      {INT32_MAX, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    EXPECT_EQ(StoredMetadataSource(row.stored), row.expected);
  }
}

TEST(MetadataRunner, TheTitleFileIsHandedOverOncePerVersionAndNothingAfterStop) {
  test::TempDir dir("qv-runner");
  const std::string path = (dir / "title.txt").string();
  Recorder recorder;
  MetadataRunner runner;
  MetadataConfig config = Config(MetadataSource::File);
  config.fileLocation = path;
  ASSERT_TRUE(runner.Start(config, recorder.Callbacks()));

  WriteTitleFile(path, "Artist - First\r\n");
  ASSERT_TRUE(recorder.WaitForTitles(1));
  WriteTitleFile(path, "Artist - Second\n");
  ASSERT_TRUE(recorder.WaitForTitles(2));
  // Several more periods without a new file: nothing more.
  std::this_thread::sleep_for(5 * kShortPeriod);
  EXPECT_EQ(recorder.titles(),
            (std::vector<std::optional<std::string>>{"Artist - First", "Artist - Second"}));

  runner.Stop();
  WriteTitleFile(path, "After stop\n");
  std::this_thread::sleep_for(5 * kShortPeriod);
  EXPECT_EQ(recorder.titles().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(path));  // no poll consumed it
}

// A status server that answers every connection with `reply` and closes.
class StatusServer {
 public:
  explicit StatusServer(std::string reply) : reply_(std::move(reply)), thread_([this] { Run(); }) {}
  ~StatusServer() {
    done_.Set();
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  void Run() {
    while (!done_.IsSet()) {
      UniqueFd connection = listener_.Accept(50);
      if (!connection) continue;
      test::ReadExactly(connection.get(), 77, 2000);
      test::WriteAll(connection.get(), reply_);
    }
  }
  std::string reply_;
  test::LoopbackListener listener_;
  Event done_{Event::Mode::ManualReset};
  std::thread thread_;
};

TEST(MetadataRunner, StatusRepliesHandTheirTitleOrAskForTheCurrentOneAgain) {
  const struct {
    const char* reply;
    std::optional<std::string> expected;
  } rows[] = {
      {"ARTIST=X\r\nTITLE=Y\r\n", "X - Y"},
      {"STATUS=playing\r\n", std::nullopt},  // no title named: the current one again
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    StatusServer server(row.reply);
    Recorder recorder;
    MetadataRunner runner;
    MetadataConfig config = Config(MetadataSource::HttpOtsDj);
    config.otsDjServer = "127.0.0.1";
    config.otsDjPort = server.port();
    ASSERT_TRUE(runner.Start(config, recorder.Callbacks()));
    ASSERT_TRUE(recorder.WaitForTitles(2));  // polls go on
    runner.Stop();
    EXPECT_EQ(recorder.titles().front(), row.expected);
    EXPECT_TRUE(recorder.failures().empty());
  }
}

// Whatever a source finds reaches the front end with its control characters gone: a peer
// cannot forge status lines or steer the terminal through a title.
TEST(MetadataRunner, EverySourceHandsOverTitlesWithoutControlCharacters) {
  const std::string forged = "Disconnected\nRetrying: HTTP over TCP connection failed.\x1b[31m";
  const std::string shown = "Disconnected Retrying: HTTP over TCP connection failed.[31m";
  const struct {
    const char* name;
    MetadataSource source;
    std::string found;  // the file's line, the serial line, the status reply, the player's title
    std::string expected;
  } rows[] = {
      // Only the first line counts, but a lone CR inside it is part of the title.
      {"title file", MetadataSource::File,
       "Song\tDisconnected\rRetrying: HTTP over TCP connection failed.\x1b[31m\r\nnext\n", "Song " + shown},
      {"serial line", MetadataSource::SerialSimian, "ARTIST=Band\x1b]0;owned\x07^TITLE=Song\x08\x08^\r\n",
       "Band]0;owned - Song"},
      {"status reply", MetadataSource::HttpOtsDj, "HTTP/1.0 200 OK\r\n\r\nTITLE=Song\n" + forged, "Song " + shown},
      {"media player", MetadataSource::MediaPlayer, "Band - Song\n" + forged, "Band - Song " + shown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir("qv-runner");
    std::optional<test::PtyPair> pty;
    std::optional<StatusServer> server;
    MetadataConfig config = Config(row.source);
    switch (row.source) {
      case MetadataSource::File:
        config.fileLocation = (dir / "title.txt").string();
        WriteTitleFile(config.fileLocation, row.found);
        break;
      case MetadataSource::SerialSimian:
        pty.emplace();
        ASSERT_TRUE(pty->ok());
        config.serialDevice = pty->slavePath();
        break;
      case MetadataSource::HttpOtsDj:
        server.emplace(row.found);
        config.otsDjServer = "127.0.0.1";
        config.otsDjPort = server->port();
        break;
      case MetadataSource::MediaPlayer:
      case MetadataSource::HttpPush:  // the control port cleans pushed titles itself
        break;
    }
    Recorder recorder;
    MetadataRunner runner;
    ASSERT_TRUE(runner.Start(config, recorder.Callbacks([&] { return std::optional<std::string>(row.found); })));
    if (pty) {
      ASSERT_TRUE(pty->Write(row.found));
    }
    ASSERT_TRUE(recorder.WaitForTitles(1));
    runner.Stop();
    EXPECT_EQ(recorder.titles().front(), std::optional<std::string>(row.expected));
  }
}

TEST(MetadataRunner, AFailingSourceReportsOnceAndPollsNoMore) {
  // A server that accepts and closes without a byte; a media player that is not there.
  StatusServer silentCloser("");
  int playerAsked = 0;
  const struct {
    const char* name;
    MetadataSource source;
    MetadataFailure expected;
  } rows[] = {
      {"status server closes", MetadataSource::HttpOtsDj, MetadataFailure::OtsDj},
      {"no media player", MetadataSource::MediaPlayer, MetadataFailure::MediaPlayer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder recorder;
    MetadataRunner runner;
    MetadataConfig config = Config(row.source);
    config.otsDjServer = "127.0.0.1";
    config.otsDjPort = silentCloser.port();
    ASSERT_TRUE(runner.Start(config, recorder.Callbacks([&] {
      ++playerAsked;
      return std::optional<std::string>();
    })));
    ASSERT_TRUE(recorder.WaitForFailure());
    std::this_thread::sleep_for(5 * kShortPeriod);
    EXPECT_EQ(recorder.failures(), std::vector<MetadataFailure>{row.expected});
    EXPECT_TRUE(recorder.titles().empty());
    runner.Stop();
  }
  EXPECT_EQ(playerAsked, 1);
}

// Pushed titles come from the control port, never through the runner: it starts, runs no thread
// and opens nothing, so it can neither find a title nor fail.
TEST(MetadataRunner, APushSourceRunsNothing) {
  Recorder recorder;
  MetadataRunner runner;
  MetadataConfig config = Config(MetadataSource::HttpPush);
  config.fileLocation = "/nonexistent/title.txt";
  ASSERT_TRUE(runner.Start(config, recorder.Callbacks([] { return std::optional<std::string>("never asked"); })));
  EXPECT_FALSE(runner.running());
  std::this_thread::sleep_for(5 * kShortPeriod);
  EXPECT_TRUE(recorder.titles().empty());
  EXPECT_TRUE(recorder.failures().empty());
  runner.Stop();
}

TEST(MetadataRunner, AMediaPlayerTitleIsHandedOverAtEveryPoll) {
  Recorder recorder;
  MetadataRunner runner;
  ASSERT_TRUE(runner.Start(Config(MetadataSource::MediaPlayer),
                           recorder.Callbacks([] { return std::optional<std::string>("Band - Song"); })));
  ASSERT_TRUE(recorder.WaitForTitles(3));
  runner.Stop();
  for (const auto& title : recorder.titles()) EXPECT_EQ(title, "Band - Song");
}

TEST(MetadataRunner, StopAbandonsAStatusQueryThatWaitsForItsReply) {
  // Accepts and never answers: the query would wait out its reply bound.
  test::LoopbackListener silent;
  ASSERT_TRUE(silent.ok());
  Recorder recorder;
  MetadataRunner runner;
  MetadataConfig config = Config(MetadataSource::HttpOtsDj);
  config.otsDjServer = "127.0.0.1";
  config.otsDjPort = silent.port();
  ASSERT_TRUE(runner.Start(config, recorder.Callbacks()));
  const UniqueFd connection = silent.Accept(static_cast<int>(std::chrono::milliseconds(kWaitBound).count()));
  ASSERT_TRUE(connection.valid());
  const auto t0 = Clock::now();
  runner.Stop();
  const auto took = Clock::now() - t0;
  // Well inside the reply bound the query would otherwise wait out.
  EXPECT_LT(took, std::chrono::milliseconds(kOtsDjReplyTimeoutMs) - 1s);
  EXPECT_TRUE(recorder.titles().empty());
  EXPECT_TRUE(recorder.failures().empty());
}

TEST(MetadataRunner, ASerialPortThatCannotOpenStartsNothing) {
  test::TempDir dir("qv-runner");
  Recorder recorder;
  MetadataRunner runner;
  MetadataConfig config = Config(MetadataSource::SerialSimian);
  config.serialDevice = (dir / "no-such-tty").string();
  EXPECT_FALSE(runner.Start(config, recorder.Callbacks()));
  EXPECT_FALSE(runner.running());
  EXPECT_EQ(MetadataFailureText(MetadataFailure::ComPort), "Unable to open COM port.");
}

}  // namespace
}  // namespace qv
