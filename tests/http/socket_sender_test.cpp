// The source clients against scripted loopback peers: the bytes of each conversation, the
// server reply rules, the bounded waits and the shutdown before every close.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_protocol.h"
#include "http/icecast_sender.h"
#include "http/shoutcast_sender.h"
#include "loopback_peer.h"
#include "scripted_reply_peer.h"
#include "set_later.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reply = SocketSender::Reply;
using test::ListenerPair;
using test::LoopbackListener;

constexpr int kSendBuffer16sAt8kbps = 16000;

bool WaitWritable(SocketSender& sender, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (sender.IsWritable()) return true;
  }
  return false;
}

// True when a connection is waiting on the listener within timeoutMs.
bool ConnectionPending(LoopbackListener& listener, int timeoutMs) { return listener.Accept(timeoutMs).valid(); }

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SocketSender, IsWritableOnlyForACompletedConnect) {
  Event sessionStop(Event::Mode::AutoReset);
  const test::RefusingPort closed;
  IcecastSender refused("m", sessionStop);
  EXPECT_EQ(refused.Connect("127.0.0.1", closed.port(), kSendBuffer16sAt8kbps), TcpSocket::ConnectStatus::InProgress);
  EXPECT_FALSE(WaitWritable(refused, 300ms));

  LoopbackListener listener;
  IcecastSender accepted("m", sessionStop);
  EXPECT_NE(accepted.Connect("127.0.0.1", listener.port(), kSendBuffer16sAt8kbps), TcpSocket::ConnectStatus::Failed);
  const UniqueFd peer = listener.Accept(2000);
  ASSERT_TRUE(peer.valid());
  EXPECT_TRUE(WaitWritable(accepted, 2000ms));

  IcecastSender unresolved("m", sessionStop);
  // An empty label: refused before any name server is asked, so no query leaves the machine.
  EXPECT_EQ(unresolved.Connect("no-such-host..invalid", listener.port(), 0), TcpSocket::ConnectStatus::Failed);
  EXPECT_FALSE(unresolved.IsWritable());
}

struct ReplyRow {
  const char* name;
  SourceServer server;
  std::string reply;
  bool closeAfter;   // the peer shuts down after its reply
  int stopAfterMs;   // < 0: the session stop is not set
  Reply expected;
  std::chrono::milliseconds atLeast, atMost;
  // The reply bound the sender is made with: the program's, or one a row shortens.
  int replyTimeoutMs = SocketSender::kReplyTimeoutMs;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const ReplyRow& row, std::ostream* os) { *os << row.name; }

class ReadReplyTest : public ::testing::TestWithParam<ReplyRow> {};

TEST_P(ReadReplyTest, AnswersPerTheReplyText) {
  const ReplyRow& row = GetParam();
  Event sessionStop(Event::Mode::AutoReset);
  LoopbackListener listener;
  std::unique_ptr<SocketSender> made;
  if (row.server == SourceServer::Icecast2) {
    made = std::make_unique<IcecastSender>("live.aac", sessionStop, std::nullopt, row.replyTimeoutMs);
    made->Connect("127.0.0.1", listener.port(), kSendBuffer16sAt8kbps);
  } else {
    // A SHOUTcast source talks to the port above the one given: the listener stands for it.
    made = std::make_unique<ShoutcastSender>(sessionStop, row.replyTimeoutMs);
    made->Connect("127.0.0.1", listener.port() - 1, kSendBuffer16sAt8kbps);
  }
  SocketSender& sender = *made;
  UniqueFd peer = listener.Accept(2000);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(WaitWritable(sender, 2000ms));
  ASSERT_TRUE(test::WriteAll(peer.get(), row.reply));
  if (row.closeAfter) ::shutdown(peer.get(), SHUT_WR);
  test::SetLater stopper =
      row.stopAfterMs >= 0 ? test::SetLater(sessionStop, std::chrono::milliseconds(row.stopAfterMs)) : test::SetLater();
  const auto t0 = Clock::now();
  EXPECT_EQ(sender.ReadReply(), row.expected);
  const auto took = Clock::now() - t0;
  stopper.Join();
  EXPECT_GE(took, row.atLeast);
  EXPECT_LE(took, row.atMost);
}

constexpr size_t kLimit = SocketSender::kReplyBufferBytes;
// A reply of exactly `length` bytes, blank line included.
std::string PaddedOk(size_t length) { return "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(length - 17 - 7 - 4, 'a') + "\r\n\r\n"; }

// What Icecast 2.4.4 answers a wrong password: 298 bytes up to the blank line.
const std::string kIcecast401 =
    "HTTP/1.0 401 Authentication Required\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\n"
    "Date: Sun, 13 Dec 2026 08:28:15 GMT\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "WWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\nCache-Control: no-cache, no-store\r\n"
    "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma: no-cache\r\n\r\nYou need to authenticate\r\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadReplyTest,
    ::testing::Values(
        ReplyRow{"shoutcast_ok2", SourceServer::ShoutcastV1, "OK2\r\nicy-caps:11\r\n\r\n", false, -1, Reply::Accepted,
                 0ms, 1000ms},
        ReplyRow{"http_200", SourceServer::Icecast2, "HTTP/1.0 200 OK\r\n\r\n", false, -1, Reply::Accepted, 0ms,
                 1000ms},
        // Exactly fills the reply buffer, blank line included.
        ReplyRow{"ok_fills_buffer", SourceServer::Icecast2, PaddedOk(kLimit), false, -1, Reply::Accepted, 0ms,
                 1000ms},
        ReplyRow{"icecast_401", SourceServer::Icecast2, kIcecast401, true, -1, Reply::Refused, 0ms, 1000ms},
        ReplyRow{"http_401", SourceServer::Icecast2, "HTTP/1.0 401 Authentication Required\r\nContent-Length: 0\r\n\r\n",
                 true, -1, Reply::Refused, 0ms, 1000ms},
        // A refusal whose realm happens to hold "OK" is still a refusal, for either server.
        ReplyRow{"icecast_401_realm_token", SourceServer::Icecast2,
                 "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"TOKEN\"\r\n\r\n", true, -1,
                 Reply::Refused, 0ms, 1000ms},
        ReplyRow{"shoutcast_401_realm_token", SourceServer::ShoutcastV1,
                 "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"TOKEN\"\r\n\r\n", true, -1,
                 Reply::Refused, 0ms, 1000ms},
        // Each server's success is not the other's.
        ReplyRow{"icecast_gets_ok2", SourceServer::Icecast2, "OK2\r\nicy-caps:11\r\n\r\n", true, -1, Reply::Refused,
                 0ms, 1000ms},
        ReplyRow{"refusal_text", SourceServer::Icecast2, "invalid password\r\n\r\n", false, -1, Reply::Refused, 0ms,
                 1000ms},
        ReplyRow{"closed_before_blank_line", SourceServer::ShoutcastV1, "OK2\r\nicy-caps:11\r\n", true, -1,
                 Reply::Incomplete, 0ms, 1000ms},
        // One byte more than the buffer before the blank line ends: stop at the limit, fail
        // (the peer stays open, so only the limit can end it this fast).
        ReplyRow{"longer_than_buffer", SourceServer::Icecast2, PaddedOk(kLimit + 1), false, -1, Reply::Incomplete, 0ms,
                 1000ms},
        ReplyRow{"endless_line", SourceServer::ShoutcastV1, std::string(4096, 'O'), false, -1, Reply::Incomplete, 0ms,
                 1000ms},
        ReplyRow{"session_stop", SourceServer::Icecast2, "", false, 200, Reply::Incomplete, 190ms, 1500ms},
        // A server that says nothing is given up at the reply bound: 10 s in the program (see
        // below), shortened here.
        ReplyRow{"silent_for_the_reply_bound", SourceServer::Icecast2, "", false, -1, Reply::Incomplete, 990ms, 3000ms,
                 1000}),
    [](const auto& row) { return std::string(row.param.name); });

// The senders as the session makes them (without a bound of their own) give a server's reply
// 10 s as a whole.
TEST(SocketSender, TheProgramsSendersGiveAReplyTenSeconds) {
  Event sessionStop(Event::Mode::ManualReset);
  EXPECT_EQ(ShoutcastSender(sessionStop).replyTimeoutMs(), 10000);
  EXPECT_EQ(IcecastSender("live.aac", sessionStop).replyTimeoutMs(), 10000);
}

// A server that keeps sending header lines, each well within the per-byte limit, but never
// ends its reply: the reply as a whole is given up at the reply time-out (shortened here from
// the program's 10 s), as a reply that did not come, for either server.
TEST(SocketSender, AReplyThatTricklesForEverIsGivenUpAtTheReplyBound) {
  constexpr int kReplyBoundMs = 1000;
  constexpr int kPieceEveryMs = 250;
  const struct {
    SourceServer server;
    const char* statusLine;
  } rows[] = {{SourceServer::Icecast2, "HTTP/1.0 200 OK\r\n"}, {SourceServer::ShoutcastV1, "OK2\r\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.statusLine);
    // About 20 s of header lines, far fewer bytes than the reply buffer holds.
    std::vector<test::ReplySegment> script{{0, row.statusLine}};
    for (int i = 0; i < 80; ++i) script.push_back({kPieceEveryMs, "X-P: " + std::to_string(i % 10) + "\r\n"});
    test::ScriptedReplyPeer peer(std::move(script), /*closeAfter=*/false, [](const std::string&) { return true; });
    Event sessionStop(Event::Mode::ManualReset);
    std::unique_ptr<SocketSender> sender;
    if (row.server == SourceServer::Icecast2) {
      sender = std::make_unique<IcecastSender>("live.aac", sessionStop, std::nullopt, kReplyBoundMs);
      sender->Connect("127.0.0.1", peer.port(), kSendBuffer16sAt8kbps);
    } else {
      sender = std::make_unique<ShoutcastSender>(sessionStop, kReplyBoundMs);
      sender->Connect("127.0.0.1", peer.port() - 1, kSendBuffer16sAt8kbps);
    }
    ASSERT_TRUE(WaitWritable(*sender, 2000ms));
    const auto t0 = Clock::now();
    EXPECT_EQ(sender->ReadReply(), Reply::Incomplete);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(kReplyBoundMs));
    EXPECT_LT(took, 8s) << "the reply bound did not end the read";
    sender->Stop();
  }
}

TEST(ShoutcastSender, ConversationOnPortPlusOneAndTitleOnThePort) {
  ListenerPair ports;
  ASSERT_TRUE(ports.ok());
  Event sessionStop(Event::Mode::AutoReset);
  ShoutcastSender sender(sessionStop);
  sender.Connect("127.0.0.1", ports.base.port(), kSendBuffer16sAt8kbps);
  UniqueFd source = ports.next.Accept(2000);
  ASSERT_TRUE(source.valid());
  ASSERT_TRUE(WaitWritable(sender, 2000ms));

  ASSERT_TRUE(test::WriteAll(source.get(), "OK2\r\nicy-caps:11\r\n\r\n"));
  EXPECT_EQ(sender.Login("p&ss"), Reply::Accepted);
  EXPECT_EQ(test::ReadExactly(source.get(), 6, 1000), "p&ss\r\n");

  EXPECT_EQ(sender.SendHeaders("", "not sent", "http://radio.example/", 32, "Jazz", 1, 44100, 2),
            Reply::Accepted);
  const std::string block =
      "icy-name:Untitled\r\nicy-genre:Jazz\r\nicy-url:http://radio.example/\r\nicy-irc:#Shoutcast\r\n"
      "icy-icq:0\r\nicy-aim:N/A\r\nicy-pub:1\r\ncontent-type:audio/aac\r\nicy-prebuffer:64000\r\nicy-br:32\r\n\r\n";
  EXPECT_EQ(test::ReadExactly(source.get(), block.size(), 1000), block);

  const std::string unit(700, '\xA5');
  EXPECT_EQ(sender.Send(Bytes(unit)), 700);
  EXPECT_EQ(test::ReadExactly(source.get(), unit.size(), 1000), unit);

  // An empty title sends nothing; the next one is the first request to arrive.
  sender.SetTitle("");
  sender.SetTitle("Don't <Stop>");
  UniqueFd title = ports.base.Accept(3000);
  ASSERT_TRUE(title.valid());
  const test::ReadOutcome request = test::ReadUntilEof(title.get(), 3000);
  EXPECT_EQ(request.bytes,
            "GET /admin.cgi?mode=updinfo&pass=p%26ss&song=Don%60t%20%28Stop%29 HTTP/1.0\r\n"
            "User-Agent:ZARIZozor Title Update(Mozilla)\r\n\r\n");
  EXPECT_TRUE(request.eof);
  EXPECT_FALSE(ConnectionPending(ports.base, 300));
  EXPECT_FALSE(ConnectionPending(ports.next, 0));

  sender.Close();
  EXPECT_EQ(sender.Send(Bytes(unit)), -1);
  const test::ReadOutcome end = test::ReadUntilEof(source.get(), 2000);
  EXPECT_TRUE(end.eof);
  EXPECT_TRUE(end.bytes.empty());
  const auto t0 = Clock::now();
  sender.Stop();
  EXPECT_LT(Clock::now() - t0, 1000ms);
}

TEST(ShoutcastSender, RefusedPasswordAndSilentCloseFailTheLogin) {
  const struct {
    const char* reply;
    Reply expected;
  } rows[] = {{"invalid password\r\n\r\n", Reply::Refused}, {"", Reply::Incomplete}};
  for (const auto& row : rows) {
    ListenerPair ports;
    ASSERT_TRUE(ports.ok());
    Event sessionStop(Event::Mode::AutoReset);
    ShoutcastSender sender(sessionStop);
    sender.Connect("127.0.0.1", ports.base.port(), 0);
    UniqueFd source = ports.next.Accept(2000);
    ASSERT_TRUE(source.valid());
    ASSERT_TRUE(WaitWritable(sender, 2000ms));
    ASSERT_TRUE(test::WriteAll(source.get(), row.reply));
    ::shutdown(source.get(), SHUT_WR);
    EXPECT_EQ(sender.Login("pw"), row.expected) << row.reply;
  }
}

TEST(IcecastSender, SourceRequestReplyAndTitleUpdates) {
  LoopbackListener listener;
  Event sessionStop(Event::Mode::AutoReset);
  IcecastSender sender("live.aac", sessionStop);
  sender.Connect("127.0.0.1", listener.port(), kSendBuffer16sAt8kbps);
  UniqueFd source = listener.Accept(2000);
  ASSERT_TRUE(source.valid());
  ASSERT_TRUE(WaitWritable(sender, 2000ms));

  ASSERT_TRUE(test::WriteAll(source.get(), "HTTP/1.0 200 OK\r\n\r\n"));
  EXPECT_EQ(sender.Login(""), Reply::Accepted);
  EXPECT_EQ(sender.SendHeaders("", "Live talk", "http://radio.example/", 48, "Talk", 0, 32000, 2),
            Reply::Accepted);
  // Login sent nothing: the SOURCE request is the first thing on the wire.
  const std::string request =
      "SOURCE /live.aac HTTP/1.0\r\nContent-Type:audio/aac\r\nAuthorization: Basic c291cmNlOg==\r\n"
      "ice-name: \r\nice-description: Live talk\r\nice-genre: Talk\r\nice-url: http://radio.example/\r\n"
      "ice-public: 0\r\nice-bitrate: 48\r\n"
      "ice-audio-info: ice-bitrate=48;ice-samplerate=32000;ice-channels=2\r\n\r\n";
  EXPECT_EQ(test::ReadExactly(source.get(), request.size(), 1000), request);

  // An empty title is sent too: it clears the server's title.
  for (const std::string& title : {std::string(""), std::string("Caf\xC3\xA9")}) {
    sender.SetTitle(title);
    UniqueFd update = listener.Accept(3000);
    ASSERT_TRUE(update.valid());
    const test::ReadOutcome got = test::ReadUntilEof(update.get(), 3000);
    EXPECT_EQ(got.bytes, "GET /admin/metadata?mode=updinfo&mount=/live.aac&song=" + EscapeTitle(title, 400) +
                             "&charset=UTF-8 HTTP/1.0\r\nUser-Agent: Mozilla/3.0 (compatible)\r\n"
                             "Authorization: Basic c291cmNlOg==\r\n\r\n");
    EXPECT_TRUE(got.eof);
  }

  // Stop without Close: the thread's end hook shuts the source connection down.
  const auto t0 = Clock::now();
  sender.Stop();
  EXPECT_LT(Clock::now() - t0, 1000ms);
  const test::ReadOutcome end = test::ReadUntilEof(source.get(), 2000);
  EXPECT_TRUE(end.eof);
  EXPECT_FALSE(end.reset);
}

TEST(IcecastSender, WrongPasswordReplyRefusesTheHeaders) {
  LoopbackListener listener;
  Event sessionStop(Event::Mode::AutoReset);
  IcecastSender sender("live.aac", sessionStop);
  sender.Connect("127.0.0.1", listener.port(), kSendBuffer16sAt8kbps);
  UniqueFd source = listener.Accept(2000);
  ASSERT_TRUE(source.valid());
  ASSERT_TRUE(WaitWritable(sender, 2000ms));
  ASSERT_TRUE(test::WriteAll(source.get(), "HTTP/1.0 401 Authentication Required\r\nContent-Type: text/html\r\n\r\n"));
  EXPECT_EQ(sender.Login("wrong"), Reply::Accepted);
  EXPECT_EQ(sender.SendHeaders("n", "d", "u", 32, "g", 0, 44100, 2), Reply::Refused);
}

// A peer that accepts and never reads. A stop during a pending send ends it at once with 0;
// the half unit left on the connection makes every later send fail instead of framing a new
// unit behind it, and the peer finds nothing but the first unit's bytes before the end.
TEST(SocketSender, StopDuringAStalledSendAndNoUnitBehindAHalfOne) {
  LoopbackListener listener;
  Event sessionStop(Event::Mode::AutoReset);
  IcecastSender sender("live.aac", sessionStop);
  sender.Connect("127.0.0.1", listener.port(), kSendBuffer16sAt8kbps);
  UniqueFd peer = listener.Accept(2000);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(WaitWritable(sender, 2000ms));

  const std::vector<uint8_t> first(4 << 20, 0x11);
  const std::vector<uint8_t> second(1000, 0x22);
  test::SetLater stopper(sessionStop, 300ms);
  const auto t0 = Clock::now();
  EXPECT_EQ(sender.Send(first), 0);
  const auto took = Clock::now() - t0;
  stopper.Join();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);

  EXPECT_EQ(sender.Send(second), -1);
  EXPECT_EQ(sender.Send(second), -1);
  sender.Close();
  const test::ReadOutcome got = test::ReadUntilEof(peer.get(), 5000);
  EXPECT_TRUE(got.eof);
  EXPECT_GT(got.bytes.size(), 0u);
  EXPECT_LT(got.bytes.size(), first.size());
  EXPECT_EQ(got.bytes.find_first_not_of('\x11'), std::string::npos);
}

// The song of a title update request as the peer got it, or empty when there is none.
std::string SongOf(const std::string& request) {
  const size_t at = request.find("&song=");
  if (at == std::string::npos) return {};
  const size_t end = request.find('&', at + 6);
  return request.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// Reads one title request from the next connection on the listener within timeoutMs: its song,
// or nullopt when no connection came.
std::optional<std::string> NextSong(LoopbackListener& listener, int timeoutMs) {
  UniqueFd update = listener.Accept(timeoutMs);
  if (!update.valid()) return std::nullopt;
  return SongOf(test::ReadUntilEof(update.get(), 3000).bytes);
}

// A title equal to the last one that went out is not sent again: polls that find the same
// title change nothing on the server. A new sender (a new connection) announces its first title
// whatever an earlier one sent.
TEST(SocketSender, AnUnchangedTitleIsNotSentAgain) {
  LoopbackListener listener;
  Event sessionStop(Event::Mode::ManualReset);
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    IcecastSender sender("live.aac", sessionStop);
    sender.Connect("127.0.0.1", listener.port(), kSendBuffer16sAt8kbps);
    UniqueFd source = listener.Accept(2000);
    ASSERT_TRUE(source.valid());
    ASSERT_TRUE(WaitWritable(sender, 2000ms));

    sender.SetTitle("Song A");
    EXPECT_EQ(NextSong(listener, 3000), "Song%20A");
    sender.SetTitle("Song A");
    sender.SetTitle("Song A");
    sender.SetTitle("Song B");
    EXPECT_EQ(NextSong(listener, 3000), "Song%20B") << "the unchanged title went out again";
    sender.SetTitle("Song B");
    EXPECT_EQ(NextSong(listener, 500), std::nullopt);
    // Back to an earlier title: a change, so it goes out.
    sender.SetTitle("Song A");
    EXPECT_EQ(NextSong(listener, 3000), "Song%20A");
    sender.Stop();
  }
}

// A server that stalls the title updates (its accept queue is full, so every connect hangs)
// while titles keep coming: once it answers again, it gets the one update already under way
// and then the latest title, not every title it missed, one after the other.
// Waits, bounded, until a connect to 127.0.0.1:port is under way and unanswered: a socket in
// SYN_SENT towards it in the kernel's table.
bool ConnectPendingTo(int port, int timeoutMs) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, to, state;
      fields >> slot >> local >> to >> state;
      if (to == remote && state == "02") return true;  // TCP_SYN_SENT
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(SocketSender, TitlesDoNotPileUpBehindAStalledServer) {
  constexpr int kTitles = 20;
  // Backlog 0: one connection waiting to be accepted fills the queue.
  LoopbackListener listener(0, 0, /*backlog=*/0);
  ASSERT_TRUE(listener.ok());
  Event sessionStop(Event::Mode::ManualReset);
  IcecastSender sender("live.aac", sessionStop);
  sender.Connect("127.0.0.1", listener.port(), kSendBuffer16sAt8kbps);
  UniqueFd source = listener.Accept(2000);
  ASSERT_TRUE(source.valid());
  ASSERT_TRUE(WaitWritable(sender, 2000ms));
  UniqueFd filler;
  ASSERT_TRUE(test::ConnectLoopback(filler, listener.port(), 2000));

  // The first title's connect hangs; the rest arrive while it does.
  sender.SetTitle("Title 0");
  ASSERT_TRUE(ConnectPendingTo(listener.port(), 5000)) << "the first title's connect never started";
  for (int i = 1; i < kTitles; ++i) sender.SetTitle("Title " + std::to_string(i));
  const std::string latest = "Title%20" + std::to_string(kTitles - 1);

  // The server answers again: the queued filler goes, and every title connection is taken at
  // once, as a server would.
  UniqueFd drop = listener.Accept(2000);
  ASSERT_TRUE(drop.valid());
  drop.reset();
  filler.reset();
  std::vector<std::string> songs;
  // The hanging connect is retried by the system after about 1 s and 3 s; the bound is generous.
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline && (songs.empty() || songs.back() != latest)) {
    if (std::optional<std::string> song = NextSong(listener, 100)) songs.push_back(*song);
  }
  // Nothing more follows the latest title.
  while (std::optional<std::string> song = NextSong(listener, 1000)) songs.push_back(*song);
  ASSERT_FALSE(songs.empty());
  EXPECT_EQ(songs.back(), latest);
  EXPECT_LE(songs.size(), 2u) << "titles queued up behind the stall: " << testing::PrintToString(songs);
  sender.Stop();
}

// A sender whose title handler throws, as one that cannot get memory for its request would:
// the handler's failure ends the sender's own thread.
class ThrowingTitleSender final : public SocketSender {
 public:
  explicit ThrowingTitleSender(Event& sessionStop) : SocketSender(sessionStop, SourceServer::Icecast2) { Start(); }
  ~ThrowingTitleSender() override { Stop(); }

  TcpSocket::ConnectStatus Connect(const std::string& host, int port, int sendBufferBytes) override {
    return ConnectTo(host, port, port, sendBufferBytes);
  }
  Reply SendHeaders(const std::string&, const std::string&, const std::string&, int, const std::string&, bool, int,
                    int) override {
    return Reply::Accepted;
  }
  void SetTitle(const std::string& title) override { PostTitle(title); }

 protected:
  Reply ReadLoginReply() override { return Reply::Accepted; }
  Reply ReadHeadersReply() override { return Reply::Accepted; }
  bool OnSenderTitle(const std::string&) override { throw std::bad_alloc(); }
};

// The source connection belongs to the session's thread: when a title handler fails and its
// thread ends, the stream goes on on the same connection, and only the owner's Stop closes it.
TEST(SocketSender, AFailingTitleHandlerLeavesTheSourceConnectionToItsOwner) {
  LoopbackListener listener;
  Event sessionStop(Event::Mode::ManualReset);
  ThrowingTitleSender sender(sessionStop);
  sender.Connect("127.0.0.1", listener.port(), kSendBuffer16sAt8kbps);
  UniqueFd source = listener.Accept(2000);
  ASSERT_TRUE(source.valid());
  ASSERT_TRUE(WaitWritable(sender, 2000ms));

  sender.SetTitle("Song");
  const auto deadline = Clock::now() + 5s;
  while (!sender.HasEnded() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sender.HasEnded()) << "the handler's failure should have ended the sender's thread";

  const std::string unit(700, '\x5A');
  EXPECT_EQ(sender.Send(Bytes(unit)), 700);
  EXPECT_EQ(test::ReadExactly(source.get(), unit.size(), 2000), unit);
  const test::ReadOutcome before = test::ReadUntilEof(source.get(), 200);
  EXPECT_FALSE(before.eof || before.reset) << "the source connection was closed behind the session's back";

  sender.Stop();
  const test::ReadOutcome after = test::ReadUntilEof(source.get(), 2000);
  EXPECT_TRUE(after.eof);
  EXPECT_EQ(sender.Send(Bytes(unit)), -1);
}

}  // namespace
}  // namespace qv
