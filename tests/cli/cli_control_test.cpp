// The headless front end's control port, as a client on this machine sees it during a run: the
// set-up errors that end the run before it streams, /status.json with the run's status lines
// and figures, a title pushed with POST /title that goes to the stream (and on to a scripted
// SHOUTcast server) with --metadata push, and 409 Conflict without it.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "cli/cli_control.h"
#include "control_client.h"
#include "loopback_peer.h"
#include "scoped_variable.h"
#include "settings/control_token.h"
#include "wait_until.h"
#include "shared_text.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// How long a step of a run may take on a slow machine: the connection, the first audio, an
// answer. Only ever a bound, never the time something must take.
constexpr auto kBound = 30s;
constexpr int kBoundMs = 30000;

using test::SharedText;

// A headless run on its own thread, its status lines readable while it streams.
class HeadlessRun {
 public:
  explicit HeadlessRun(std::vector<std::string> args) : args_(std::move(args)) {
    std::vector<std::string_view> views(args_.begin(), args_.end());
    std::string error;
    options_ = ParseCliOptions(views, error);
    EXPECT_TRUE(options_) << error;
    if (options_) result_ = std::async(std::launch::async, [this] { return RunCli(*options_, out_, err_, stop_); });
  }
  ~HeadlessRun() { Stop(); }

  bool WaitFor(const std::string& line) const {
    return test::WaitUntil([&] { return text_.Has(line); }, kBound);
  }
  std::string Text() const { return text_.Text(); }
  // Interrupts it, as Ctrl-C does; its exit status.
  int Stop() {
    if (!result_.valid()) return -1;
    stop_ = true;
    if (result_.wait_for(kBound) != std::future_status::ready) return -2;
    status_ = result_.get();
    return status_;
  }

 private:
  std::vector<std::string> args_;
  std::optional<CliOptions> options_;
  SharedText text_;
  std::ostream err_{&text_};
  std::ostringstream out_;
  std::atomic<bool> stop_{false};
  std::future<int> result_;
  int status_ = -1;
};

nlohmann::json Status(int port) {
  const test::HttpReply reply = test::GetFromControlPort(port, "/status.json");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// A settings file nobody has written: the defaults, with the options over them.
class CliControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    settings_ = (dir_.path() + "/none.conf").toStdString();
  }
  std::string File(const char* name, const std::string& text) const {
    const std::string path = (dir_.path() + "/" + name).toStdString();
    std::ofstream(path) << text;
    return path;
  }

  QTemporaryDir dir_;
  std::string settings_;
  const test::ScopedVariable noToken_{kControlTokenEnvironment, nullptr};
};

// Each ends the run with status 2 before a connection is made or the sound input opened.
TEST_F(CliControlTest, AControlPortThatCannotStartEndsTheRunBeforeItStreams) {
  test::LoopbackListener busy;
  ASSERT_TRUE(busy.ok());
  const std::string token = File("token", "s3cret-token\n");
  const std::string missing = (dir_.path() + "/no-token").toStdString();
  const std::string busyPort = std::to_string(busy.port());
  const struct {
    const char* what;
    std::vector<std::string> control;
    std::string message;  // the whole line
  } rows[] = {
      {"beyond this machine without a token", {"--control", "0.0.0.0:8080"},
       "The control port listens beyond this machine only with a token: set --control-token-file or "
       "QUORVALET_CONTROL_TOKEN."},
      {"a port in use", {"--control", "127.0.0.1:" + busyPort},
       "The control port cannot listen on http://127.0.0.1:" + busyPort +
           "/: the port is in use. Give another with --control."},
      {"an address of no interface here", {"--control", "192.0.2.1:8080", "--control-token-file", token},
       "The control port cannot listen on 192.0.2.1: it is no IPv4 or IPv6 address of this machine. Give one with "
       "--control ADDR:PORT (an IPv6 address in brackets, [::1]:8080)."},
      {"no address at all", {"--control", "radio.lan:8080", "--control-token-file", token},
       "The control port cannot listen on radio.lan: it is no IPv4 or IPv6 address of this machine. Give one with "
       "--control ADDR:PORT (an IPv6 address in brackets, [::1]:8080)."},
      {"a token file that cannot be read", {"--control", "8080", "--control-token-file", missing},
       "Cannot read the control token file " + missing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A server that would see the stream's connection, were one made.
    test::ListenerPair server;
    ASSERT_TRUE(server.ok());
    std::vector<std::string> args = {"--settings", settings_, "--destination", "shoutcast", "--url", "127.0.0.1",
                                     "--port", std::to_string(server.base.port()), "--device", "alsa:null"};
    args.insert(args.end(), row.control.begin(), row.control.end());
    HeadlessRun run(args);
    EXPECT_EQ(run.Stop(), kExitUsage);
    EXPECT_EQ(run.Text(), row.message + "\n");
    EXPECT_FALSE(server.next.Accept(0)) << "the stream connected";
  }
}

// Serving RTSP players only: no destination takes titles, so none is taken, with or without
// --metadata push; the status shows the run as the window's status box would.
TEST_F(CliControlTest, WithoutPushedTitlesTheStatusShowsTheRunAndATitleIsRefused) {
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "--metadata push, but the destination takes no titles" : "no title source");
    const int servePort = test::FreeLoopbackPort();
    const int controlPort = test::FreeLoopbackPort();
    ASSERT_NE(servePort, 0);
    ASSERT_NE(controlPort, 0);
    std::vector<std::string> args = {"--settings", settings_, "--destination", "none", "--serve-rtsp",
                                     std::to_string(servePort), "--device", "alsa:null", "--control",
                                     "127.0.0.1:" + std::to_string(controlPort)};
    if (push) args.insert(args.end(), {"--metadata", "push"});
    HeadlessRun run(args);
    ASSERT_TRUE(run.WaitFor("Control: http://127.0.0.1:" + std::to_string(controlPort) + "/\n")) << run.Text();
    ASSERT_TRUE(run.WaitFor("\nConnected\n")) << run.Text();

    const nlohmann::json status = Status(controlPort);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["streaming"], true);
    const std::vector<std::string> lines = status["status"];
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Connected");
    EXPECT_TRUE(lines[1].starts_with("Encoding (Days, HH:MM:SS) : 0, 00:")) << lines[1];
    EXPECT_NE(lines[2].find("rtsp://127.0.0.1:" + std::to_string(servePort) + "/live"), std::string::npos)
        << lines[2];
    ASSERT_EQ(status["outputs"].size(), 1u);
    EXPECT_EQ(status["outputs"][0]["name"], "main");

    EXPECT_EQ(test::PushTitleToControlPort(controlPort, "Band+-+Song").status, 409);
    EXPECT_EQ(Status(controlPort)["title"], "");
    EXPECT_EQ(run.Stop(), kExitStopped);
    EXPECT_EQ(run.Text().find("Title:"), std::string::npos) << run.Text();
  }
}

// With --metadata push a pushed title goes where every title source's goes: the session says it
// sent it, the status names it, and the SHOUTcast server gets its title update.
TEST_F(CliControlTest, APushedTitleGoesToTheStream) {
  test::ListenerPair server;
  ASSERT_TRUE(server.ok());
  const int controlPort = test::FreeLoopbackPort();
  ASSERT_NE(controlPort, 0);
  const test::ScopedVariable password(kPasswordEnvironment, "pw");
  HeadlessRun run({"--settings", settings_, "--destination", "shoutcast", "--url", "127.0.0.1", "--port",
           std::to_string(server.base.port()), "--device", "alsa:null", "--title", "Before the first song",
           "--metadata", "push", "--control", std::to_string(controlPort)});

  // The source connection: the password, then audio once the server took it.
  const UniqueFd source = server.next.Accept(kBoundMs);
  ASSERT_TRUE(source) << run.Text();
  EXPECT_EQ(test::ReadExactly(source.get(), 4, kBoundMs), "pw\r\n");
  ASSERT_TRUE(test::WriteAll(source.get(), "OK2\r\nicy-caps:11\r\n\r\n"));
  ASSERT_TRUE(run.WaitFor("\nConnected: 127.0.0.1:" + std::to_string(server.base.port()) + "\n")) << run.Text();

  // Each title update comes on a connection of its own to the server's base port.
  auto nextUpdate = [&server] {
    const UniqueFd update = server.base.Accept(kBoundMs);
    if (!update) return std::string();
    std::string request;
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      const std::string more = test::ReadExactly(update.get(), 1, kBoundMs);
      if (more.empty()) break;
      request += more;
    }
    test::WriteAll(update.get(), "HTTP/1.0 200 OK\r\n\r\n");
    return request.substr(0, request.find("\r\n"));
  };
  const std::string first = nextUpdate();
  EXPECT_NE(first.find("song=Before"), std::string::npos) << first;

  EXPECT_EQ(test::PushTitleToControlPort(controlPort, "Band+-+Song%C3%A4").status, 204);
  ASSERT_TRUE(run.WaitFor("\nTitle: Band - Song\xC3\xA4\n")) << run.Text();
  const std::string pushed = nextUpdate();
  EXPECT_NE(pushed.find("song=Band"), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("Song"), std::string::npos) << pushed;

  const nlohmann::json status = Status(controlPort);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["title"], "Band - Song\xC3\xA4");
  EXPECT_EQ(status["streaming"], true);
  EXPECT_EQ(status["status"][0], "Connected");
  EXPECT_EQ(status["outputs"][0]["connected"], true);

  EXPECT_EQ(run.Stop(), kExitStopped);
  // Gone with the run.
  UniqueFd after;
  EXPECT_FALSE(test::ConnectLoopback(after, controlPort, 1000));
}

// HTTP push without the control port could never get a title: the run says so and streams on.
TEST_F(CliControlTest, PushWithoutTheControlPortSaysThatNoTitlesCome) {
  test::ListenerPair server;
  ASSERT_TRUE(server.ok());
  const test::ScopedVariable password(kPasswordEnvironment, "pw");
  HeadlessRun run({"--settings", settings_, "--destination", "shoutcast", "--url", "127.0.0.1", "--port",
                   std::to_string(server.base.port()), "--device", "alsa:null", "--metadata", "push", "--no-control"});
  ASSERT_TRUE(run.WaitFor("HTTP push takes its titles from the control port, which is off: no titles come. Give "
                          "--control [ADDR:]PORT.\n"))
      << run.Text();
  EXPECT_TRUE(server.next.Accept(kBoundMs)) << "the stream did not go on: " << run.Text();
  EXPECT_EQ(run.Stop(), kExitStopped);
  EXPECT_EQ(run.Text().find("Control:"), std::string::npos) << run.Text();
}

TEST(CliControl, ThePagesAddressAsItIsPrinted) {
  EXPECT_EQ(ControlUrl("127.0.0.1", 8080), "http://127.0.0.1:8080/");
  EXPECT_EQ(ControlUrl("::1", 9100), "http://[::1]:9100/");
  EXPECT_EQ(ControlUrl("0.0.0.0", 1), "http://0.0.0.0:1/");
}

}  // namespace
}  // namespace qv
