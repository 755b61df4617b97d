// The source clients against a real Icecast2 server started for each test on free loopback
// ports: logins, refusals, the stream reaching a listener, and titles reaching the status page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adts.h"
#include "http/icecast_sender.h"
#include "http/shoutcast_sender.h"
#include "icecast_server.h"
#include "media_tools.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSampleRate = 32000;
constexpr int kChannels = 2;
constexpr int kKbps = 48;
constexpr int kSendBufferBytes = kKbps * 16 / 8 * 1000;  // 16 s of the stream, as the session sizes it
constexpr int kStatusWaitMs = 5000;  // Icecast shows a change about a second later

bool ConnectAndWait(SocketSender& sender, int port) {
  if (sender.Connect("127.0.0.1", port, kSendBufferBytes) == TcpSocket::ConnectStatus::Failed) return false;
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    if (sender.IsWritable()) return true;
  }
  return false;
}

// Sends the frames in a loop at their real-time pace, as the encoder would, until told to end.
class Feeder {
 public:
  Feeder(SocketSender& sender, const std::vector<test::AdtsFrame>& frames)
      : thread_([this, &sender, &frames] {
          const auto frameTime = std::chrono::microseconds(1024 * 1000000LL / kSampleRate);
          auto due = Clock::now();
          for (size_t i = 0; !done_; ++i) {
            const test::AdtsFrame& frame = frames[i % frames.size()];
            if (sender.Send(frame) != static_cast<int>(frame.size())) ++failures_;
            ++sent_;
            due += frameTime;
            std::this_thread::sleep_until(due);
          }
        }) {}
  ~Feeder() { Finish(); }
  void Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int failures() const { return failures_; }
  int sent() const { return sent_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> failures_{0};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

class IcecastLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::IcecastServer::Unavailable(); !why.empty()) GTEST_FAIL() << why;
    ASSERT_TRUE(server_.Start()) << server_.ErrorLog();
    frames_ = test::SplitAdts(test::EncodeAdtsTone(5, kSampleRate, kChannels, kKbps));
    ASSERT_GT(frames_.size(), 100u);
  }

  // Waits until the status page shows `expected` for the field, then reports what it saw.
  void ExpectField(const std::string& mount, const std::string& field, const std::string& expected) {
    EXPECT_EQ(server_.WaitForSourceField(mount, field, expected, kStatusWaitMs).value_or("<absent>"), expected)
        << field << "\n" << server_.FetchStatusJson().value_or("<no status>");
  }

  test::IcecastServer server_;
  std::vector<test::AdtsFrame> frames_;
  Event sessionStop_{Event::Mode::AutoReset};
};

TEST_F(IcecastLive, IcecastSourceStreamsWithItsHeadersAndAUtf8Title) {
  IcecastSender sender("live.aac", sessionStop_);
  ASSERT_TRUE(ConnectAndWait(sender, server_.port()));
  EXPECT_EQ(sender.Login(server_.sourcePassword()), SocketSender::Reply::Accepted);
  ASSERT_EQ(sender.SendHeaders("QV Test Stream", "Tone for tests", "http://127.0.0.1/", kKbps, "Test Genre", 0,
                               kSampleRate, kChannels),
            SocketSender::Reply::Accepted);
  Feeder feeder(sender, frames_);

  ExpectField("/live.aac", "server_name", "QV Test Stream");
  ExpectField("/live.aac", "server_description", "Tone for tests");
  ExpectField("/live.aac", "genre", "Test Genre");
  ExpectField("/live.aac", "bitrate", "48");
  ExpectField("/live.aac", "audio_info", "ice-bitrate=48;ice-samplerate=32000;ice-channels=2");
  ExpectField("/live.aac", "server_type", "audio/aac");

  const std::string title = "Caf\xC3\xA9 Z\xC3\xBCrich & \"Friends\" <Live>";
  sender.SetTitle(title);
  // Quotes and angle brackets are substituted on the way: " becomes `, < and > become ( and ).
  ExpectField("/live.aac", "title", "Caf\xC3\xA9 Z\xC3\xBCrich & `Friends` (Live)");

  const std::vector<uint8_t> heard = server_.Listen("/live.aac", 8192, 3000);
  EXPECT_TRUE(test::ContainsAdtsFrames(heard)) << heard.size() << " bytes heard";

  feeder.Finish();
  EXPECT_EQ(feeder.failures(), 0) << "of " << feeder.sent();
  sender.Close();
  sender.Stop();
}

TEST_F(IcecastLive, IcecastRefusesAWrongPasswordAndABusyMount) {
  IcecastSender owner("busy.aac", sessionStop_);
  ASSERT_TRUE(ConnectAndWait(owner, server_.port()));
  ASSERT_EQ(owner.Login(server_.sourcePassword()), SocketSender::Reply::Accepted);
  ASSERT_EQ(owner.SendHeaders("Owner", "", "", kKbps, "", 0, kSampleRate, kChannels),
            SocketSender::Reply::Accepted);
  ASSERT_EQ(owner.Send(frames_[0]), static_cast<int>(frames_[0].size()));

  const struct {
    const char* name;
    const char* mount;
    std::string password;
  } rows[] = {
      {"wrong password", "free.aac", "not-the-password"},
      {"mount in use", "busy.aac", server_.sourcePassword()},
  };
  for (const auto& row : rows) {
    IcecastSender sender(row.mount, sessionStop_);
    ASSERT_TRUE(ConnectAndWait(sender, server_.port())) << row.name;
    EXPECT_EQ(sender.Login(row.password), SocketSender::Reply::Accepted) << row.name;
    const auto t0 = Clock::now();
    EXPECT_EQ(sender.SendHeaders("Second", "", "", kKbps, "", 0, kSampleRate, kChannels), SocketSender::Reply::Refused)
        << row.name;
    EXPECT_LT(Clock::now() - t0, 3s) << row.name;
  }
}

TEST_F(IcecastLive, ShoutcastSourceOnPortPlusOneStreamsAndRetitles) {
  const std::string mount = test::IcecastServer::shoutcastMount();
  ShoutcastSender sender(sessionStop_);
  ASSERT_TRUE(ConnectAndWait(sender, server_.port()));  // goes to port + 1
  EXPECT_EQ(sender.Login(server_.sourcePassword()), SocketSender::Reply::Accepted);
  ASSERT_EQ(sender.SendHeaders("QV Shout", "not sent", "http://127.0.0.1/", kKbps, "Shout Genre", 0, kSampleRate,
                               kChannels),
            SocketSender::Reply::Accepted);
  Feeder feeder(sender, frames_);

  ExpectField(mount, "server_name", "QV Shout");
  ExpectField(mount, "genre", "Shout Genre");
  ExpectField(mount, "bitrate", "48");

  // The update goes to the base port, with the version on its request line.
  sender.SetTitle("Song A - Don't Stop");
  ExpectField(mount, "title", "Song A - Don`t Stop");

  const std::vector<uint8_t> heard = server_.Listen(mount, 8192, 3000);
  EXPECT_TRUE(test::ContainsAdtsFrames(heard)) << heard.size() << " bytes heard";

  feeder.Finish();
  EXPECT_EQ(feeder.failures(), 0) << "of " << feeder.sent();
  sender.Close();
  sender.Stop();
}

TEST_F(IcecastLive, ShoutcastWrongPasswordGetsNoReply) {
  ShoutcastSender sender(sessionStop_);
  ASSERT_TRUE(ConnectAndWait(sender, server_.port()));
  const auto t0 = Clock::now();
  // The server closes without a word: no complete reply.
  EXPECT_EQ(sender.Login("not-the-password"), SocketSender::Reply::Incomplete);
  EXPECT_LT(Clock::now() - t0, 3s);
}

}  // namespace
}  // namespace qv
