// The listener count: the status pages read byte for byte, the query against scripted loopback
// peers (its request, replies in pieces, every bound and the stop), and a real Icecast2 server
// with a real listener coming and going, asked in clear text and over TLS.
#include "http/listener_count.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "adts.h"
#include "http/icecast_sender.h"
#include "http/shoutcast_sender.h"
#include "icecast_server.h"
#include "loopback_peer.h"
#include "media_tools.h"
#include "platform/event.h"
#include "scripted_reply_peer.h"
#include "set_later.h"
#include "temp_dir.h"
#include "test_certificates.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The closing line the tests expect at the end of the request's header block. The builder test and
// the scripted-peer test both compare whole requests against it, so a new user agent is entered
// here once.
const std::string kUserAgentLine = "User-Agent: Mozilla/5.0 (compatible; Talvo QUORVALET-PC)\r\n";

// ---------------------------------------------------------------------------------------------
// Pure text

TEST(ListenerCountText, RequestsByteForByte) {
  // The port belongs in the Host line even when it is 80, as the last case shows. Asking in
  // HTTP/1.0 with no keep-alive header leaves the server to close after its reply, and the query
  // takes that close as the end of the reply.
  EXPECT_EQ(BuildListenerRequest(ListenerServer::Icecast2, "radio.example.net", 8000),
            "GET /status-json.xsl HTTP/1.0\r\nHost: radio.example.net:8000\r\n" + kUserAgentLine + "\r\n");
  EXPECT_EQ(BuildListenerRequest(ListenerServer::ShoutcastV1, "10.0.0.7", 8010),
            "GET /7.html HTTP/1.0\r\nHost: 10.0.0.7:8010\r\n" + kUserAgentLine + "\r\n");
  // A host typed with a line break cannot add a header of its own.
  EXPECT_EQ(BuildListenerRequest(ListenerServer::Icecast2, "evil\r\nX-Injected: 1", 80),
            "GET /status-json.xsl HTTP/1.0\r\nHost: evilX-Injected: 1:80\r\n" + kUserAgentLine + "\r\n");
}

// An empty body and no body are different answers: a 200 with nothing after its blank line gives
// "", while an unusable head gives nullopt. The status has to be exactly 200, so "2000" fails
// where a prefix compare would pass it. A missing reason phrase is accepted, and so is ICY in
// place of the HTTP version.
TEST(ListenerCountText, ReplyBodyOnlyForAComplete200) {
  const struct {
    const char* reply;
    std::optional<std::string_view> body;
  } rows[] = {
      {"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}", "{\"a\":1}"},
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.0 200\r\n\r\nbody", "body"},
      {"ICY 200 OK\r\ncontent-type: text/html\r\n\r\n<html>", "<html>"},
      {"HTTP/1.0 404 File Not Found\r\n\r\nnot here", std::nullopt},
      {"HTTP/1.0 401 Authentication Required\r\n\r\n", std::nullopt},
      {"HTTP/1.0 2000 OK\r\n\r\nx", std::nullopt},
      {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n", std::nullopt},  // cut before the blank line
      {"<html><body>1,1,3,32,1,64,Song</body></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(HttpReplyBody(row.reply), row.body) << row.reply;
}

// An Icecast 2.4 status with the source fields it lists, for `sources` (one object, an array,
// or nothing).
std::string IcecastStatus(const std::string& sources) {
  std::string json =
      "{\"icestats\":{\"admin\":\"icemaster@localhost\",\"host\":\"localhost\",\"location\":\"Earth\","
      "\"server_id\":\"Icecast 2.4.4\",\"server_start\":\"Mon, 01 Jan 2024 10:00:00 +0000\","
      "\"server_start_iso8601\":\"2024-01-01T10:00:00+0000\"";
  // Nothing on the air is written by leaving the key out, not as null or an empty array. The text
  // goes in unchecked, so a row can also pass an object that lacks the usual fields.
  if (!sources.empty()) json += ",\"source\":" + sources;
  return json + "}}";
}

// `listeners` is raw JSON text rather than a number, so a row can pass a quoted 5, null, -1 or
// 1.5; an empty string leaves the field out. The peak of 9 is a count no row expects, so a parser
// that picked up the wrong field would show.
std::string Source(const std::string& listenUrl, const std::string& listeners) {
  std::string json = "{\"audio_info\":\"ice-bitrate=48;ice-samplerate=32000;ice-channels=2\",\"bitrate\":48,"
                     "\"genre\":\"Test\",\"listener_peak\":9,";
  if (!listeners.empty()) json += "\"listeners\":" + listeners + ",";
  // The null at the end makes the parser step over a value type it has no use for.
  json += "\"listenurl\":\"" + listenUrl +
          "\",\"server_description\":\"Tone\",\"server_name\":\"QV\",\"server_type\":\"audio/aac\","
          "\"stream_start\":\"Mon, 01 Jan 2024 10:00:05 +0000\",\"dummy\":null}";
  return json;
}

// A mount matches on the whole path of listenurl: the host and port are ignored and the leading
// slash is optional, but "/live" and "/live.aac.1" both miss "/live.aac". The count must be a
// whole number from 0 up that fits an int; 4294967296 is 2^32, which would wrap to 0 if it were
// cut to 32 bits. The document is judged as a whole too: the cut-short row loses just its three
// closing braces, long after the count, and still gives nothing.
TEST(ListenerCountText, IcecastStatusJson) {
  const std::string one = IcecastStatus(Source("http://localhost:8000/live.aac", "1"));
  // Three mounts with three different counts, 2, 7 and 0, so the number returned tells which entry
  // was matched.
  const std::string several =
      IcecastStatus("[" + Source("http://localhost:8000/a.aac", "2") + "," +
                    Source("http://localhost:8000/live.aac", "7") + "," + Source("http://localhost:8000/b.aac", "0") + "]");
  const struct {
    const char* name;
    std::string json;
    const char* mount;
    // nullopt means that no count could be read. It must stay apart from 0, which is a mount on
    // the air with nobody listening.
    std::optional<int> expected;
  } rows[] = {
      {"single source object", one, "/live.aac", 1},
      {"mount without its slash", one, "live.aac", 1},
      {"another host name in listenurl", IcecastStatus(Source("http://radio.example.net:8443/live.aac", "12")),
       "/live.aac", 12},
      {"array: the middle mount", several, "/live.aac", 7},
      {"array: the first mount", several, "/a.aac", 2},
      {"array: a mount with nobody listening", several, "b.aac", 0},
      {"no source on the air", IcecastStatus(""), "/live.aac", std::nullopt},
      {"wrong mount", one, "/other.aac", std::nullopt},
      {"a mount that is a prefix of the listed one", one, "/live", std::nullopt},
      {"a mount longer than the listed one", one, "/live.aac.1", std::nullopt},
      {"empty mount", one, "", std::nullopt},
      {"listeners missing", IcecastStatus(Source("http://localhost:8000/live.aac", "")), "/live.aac", std::nullopt},
      {"listeners quoted", IcecastStatus(Source("http://localhost:8000/live.aac", "\"5\"")), "/live.aac", 5},
      {"listeners null", IcecastStatus(Source("http://localhost:8000/live.aac", "null")), "/live.aac", std::nullopt},
      {"listeners negative", IcecastStatus(Source("http://localhost:8000/live.aac", "-1")), "/live.aac", std::nullopt},
      {"listeners fractional", IcecastStatus(Source("http://localhost:8000/live.aac", "1.5")), "/live.aac",
       std::nullopt},
      {"listeners past int", IcecastStatus(Source("http://localhost:8000/live.aac", "4294967296")), "/live.aac",
       std::nullopt},
      {"listeners a word", IcecastStatus(Source("http://localhost:8000/live.aac", "\"many\"")), "/live.aac",
       std::nullopt},
      {"listenurl missing", IcecastStatus("{\"listeners\":3}"), "/live.aac", std::nullopt},
      {"malformed: cut short", one.substr(0, one.size() - 3), "/live.aac", std::nullopt},
      {"malformed: trailing garbage", one + "}", "/live.aac", std::nullopt},
      {"malformed: an HTML error page", "<html><body>Error</body></html>", "/live.aac", std::nullopt},
      {"empty", "", "/live.aac", std::nullopt},
      {"icestats not an object", "{\"icestats\":[1,2]}", "/live.aac", std::nullopt},
      {"top level not an object", "[" + one + "]", "/live.aac", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseIcecastListeners(row.json, row.mount), row.expected) << row.name;
}

// The count is the first comma-separated field after the body tag, whatever the tag's case or
// attributes. It needs a comma behind it, which is why "5" alone and "404 Not Found" give nothing.
// Nine digits are the most it may have: 123456789 passes, while 1234567890 is refused although it
// would still fit a 32-bit int. Commas in the song title come later and do no harm.
TEST(ListenerCountText, ShoutcastSevenHtml) {
  const struct {
    const char* page;
    std::optional<int> expected;
  } rows[] = {
      {"<html><body>1,1,3,32,1,64,Song</body></html>", 1},
      {"<HTML><BODY>12,1,15,100,10,128,Artist - Title</BODY></HTML>", 12},
      {"<html><meta http-equiv=\"Pragma\" content=\"no-cache\"></head><body>0,0,4,32,0,64,</body></html>", 0},
      {"<html><Body bgcolor=\"#000000\">4,1,4,32,4,64,A, B and C</body></html>", 4},
      {"<html><body> 7 ,1,7,32,7,64,x</body></html>", 7},
      {"<html><body>123456789,1,1,1,1,64,x</body></html>", 123456789},
      {"<html><body>1234567890,1,1,1,1,64,x</body></html>", std::nullopt},  // past any real count
      {"<html><body>,1,3,32,1,64,Song</body></html>", std::nullopt},
      {"<html><body>x1,1,3,32,1,64,Song</body></html>", std::nullopt},
      {"<html><body>-1,1,3,32,1,64,Song</body></html>", std::nullopt},
      {"<html><body>404 Not Found</body></html>", std::nullopt},
      {"<html><body>5</body></html>", std::nullopt},
      {"1,1,3,32,1,64,Song", std::nullopt},
      {"<html><body", std::nullopt},
      {"\x01\xff garbage <bod>1,2,3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseShoutcastListeners(row.page), row.expected) << row.page;
}

// ---------------------------------------------------------------------------------------------
// The query against scripted peers

using Segment = test::ReplySegment;

// The query's request is whole at its blank line.
class ScriptedServer : public test::ScriptedReplyPeer {
 public:
  // A GET carries no body, so the blank line is the whole test for a finished request, however
  // many pieces it arrived in.
  ScriptedServer(std::vector<Segment> segments, bool closeAfter)
      : ScriptedReplyPeer(std::move(segments), closeAfter,
                          [](const std::string& received) { return received.find("\r\n\r\n") != std::string::npos; }) {}
};

// One scripted exchange. A segment is a delay in milliseconds and the text sent after it, so two
// delays of 100 put about 200 ms into the query. The time limits matter as much as the count: they
// tell a reply that ended the wait from a wait that ran out.
struct FetchRow {
  const char* name;
  ListenerServer server;
  std::vector<Segment> segments;
  bool closeAfter;
  std::optional<int> expected;
  std::chrono::milliseconds atLeast, atMost;
};
// GoogleTest finds this overload through the row's namespace, so it has to stay beside FetchRow. A
// failure then shows the row's name instead of a dump of the object.
void PrintTo(const FetchRow& row, std::ostream* os) { *os << row.name; }

class ListenerCountFetch : public ::testing::TestWithParam<FetchRow> {};

TEST_P(ListenerCountFetch, SendsTheRequestAndReadsTheReply) {
  const FetchRow& row = GetParam();
  ScriptedServer server(row.segments, row.closeAfter);
  ASSERT_NE(server.port(), 0);
  Event stop(Event::Mode::ManualReset);
  // The empty last field leaves the TLS options unset, which makes this a query in clear text.
  const ListenerQuery query{row.server, "127.0.0.1", server.port(), "/live.aac", {}};

  const auto t0 = Clock::now();
  const std::optional<int> count = QueryListenerCount(query, stop);
  // Taken before Finish, so the time the peer needs to wind down is not charged to the query.
  const auto took = Clock::now() - t0;
  server.Finish();

  EXPECT_EQ(count, row.expected);
  EXPECT_GE(took, row.atLeast);
  EXPECT_LE(took, row.atMost);
  const std::string path = row.server == ListenerServer::Icecast2 ? "/status-json.xsl" : "/7.html";
  // Checked for the failing rows as well: a server that stays silent or closes without a word must
  // still have been sent the full request, and nothing beyond it.
  EXPECT_EQ(server.received(), "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                   "\r\n" + kUserAgentLine + "\r\n");
}

// The head is 66 bytes long, blank line included. The row that cuts this text at 9 and 69
// therefore splits it just before the status code and again three bytes into the JSON.
const std::string kJsonReply = "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" +
                               IcecastStatus(Source("http://localhost:8000/live.aac", "2"));

// Rows that end by the server's close must not wait for the bound; those that wait for it must
// not end before it.
constexpr auto kPrompt = 3000ms;
// Both limits are derived from the query's own time-out and move with it. The lower one catches a
// query that gives up early, with 100 ms of tolerance; the upper one catches a query that
// overruns.
constexpr auto kBound = std::chrono::milliseconds(kListenerQueryTimeoutMs) - 100ms;
constexpr auto kBoundAndMargin = std::chrono::milliseconds(kListenerQueryTimeoutMs) + 3000ms;

// In the SHOUTcast row the pieces break inside the blank line and again between the count and its
// comma, so neither the head nor the count is whole in a single piece. The row past the limit
// leaves the connection open: the size limit has to end that read, since no close will.
INSTANTIATE_TEST_SUITE_P(
    Replies, ListenerCountFetch,
    ::testing::Values(
        FetchRow{"icecast_json_whole", ListenerServer::Icecast2, {{0, kJsonReply}}, true, 2, 0ms, kPrompt},
        FetchRow{"icecast_json_in_pieces",
                 ListenerServer::Icecast2,
                 {{0, kJsonReply.substr(0, 9)}, {100, kJsonReply.substr(9, 60)}, {100, kJsonReply.substr(69)}},
                 true,
                 2,
                 190ms,
                 kPrompt},
        FetchRow{"shoutcast_in_pieces",
                 ListenerServer::ShoutcastV1,
                 {{0, "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\n"},
                  {100, "\r\n<html><body>3"},
                  {100, ",1,3,32,3,64,Song</body></html>"}},
                 true,
                 3,
                 190ms,
                 kPrompt},
        // (A SHOUTcast query that gets no count asks again as Icecast2; the test against a real
        // server covers that.)
        FetchRow{"not_found", ListenerServer::Icecast2, {{0, "HTTP/1.0 404 Not Found\r\n\r\n" + kJsonReply}}, true,
                 std::nullopt, 0ms, kPrompt},
        FetchRow{"reply_past_the_limit", ListenerServer::Icecast2,
                 {{0, "HTTP/1.0 200 OK\r\n\r\n" + std::string(kListenerReplyMaxBytes, ' ') + kJsonReply}}, false,
                 std::nullopt, 0ms, kPrompt},
        FetchRow{"closed_without_reply", ListenerServer::Icecast2, {}, true, std::nullopt, 0ms, kPrompt},
        FetchRow{"silent", ListenerServer::Icecast2, {}, false, std::nullopt, kBound, kBoundAndMargin},
        // Without the close nothing tells that the reply is whole.
        FetchRow{"whole_reply_but_no_close", ListenerServer::ShoutcastV1,
                 {{0, "HTTP/1.0 200 OK\r\n\r\n<html><body>3,1,3,32,3,64,x</body></html>"}}, false, std::nullopt,
                 kBound, kBoundAndMargin}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ListenerCountFetchStop, StopEndsTheReplyWaitAtOnce) {
  ScriptedServer server({}, /*closeAfter=*/false);
  // Manual reset matters here: the event stays set after the first query has seen it, and the
  // second half of the test relies on finding it already set.
  Event stop(Event::Mode::ManualReset);
  test::SetLater stopper(stop, 300ms);
  const auto t0 = Clock::now();
  EXPECT_EQ(QueryListenerCount({ListenerServer::Icecast2, "127.0.0.1", server.port(), "/live.aac", {}}, stop),
            std::nullopt);
  const auto took = Clock::now() - t0;
  stopper.Join();
  // Shows that the stop interrupted the wait for a reply and not the connect. The lower time limit
  // below shows that the query really was waiting until the stop came.
  EXPECT_TRUE(server.accepted());
  EXPECT_GE(took, 290ms);
  EXPECT_LE(took, 2000ms);

  // Already set: no connection is even made.
  ScriptedServer untouched({}, false);
  EXPECT_EQ(QueryListenerCount({ListenerServer::Icecast2, "127.0.0.1", untouched.port(), "/live.aac", {}}, stop),
            std::nullopt);
  untouched.Finish();
  EXPECT_FALSE(untouched.accepted());
}

TEST(ListenerCountFetchStop, ConnectThatNeverCompletesIsBoundedAndStoppable) {
  // Backlog 0 with one connection queued and never accepted: further connects hang.
  test::LoopbackListener full(0, 0, /*backlog=*/0);
  ASSERT_TRUE(full.ok());
  UniqueFd queued;
  // This connection takes the one place in the queue and must stay open to the end of the test;
  // otherwise the queries below could connect.
  ASSERT_TRUE(test::ConnectLoopback(queued, full.port(), 2000));
  const ListenerQuery query{ListenerServer::ShoutcastV1, "127.0.0.1", full.port(), "", {}};

  Event stop(Event::Mode::ManualReset);
  const int shortBoundMs = 1500;
  auto t0 = Clock::now();
  // The third argument replaces the default bound. It has to cover the connect too, because this
  // query never gets as far as sending its request.
  EXPECT_EQ(QueryListenerCount(query, stop, shortBoundMs), std::nullopt);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(shortBoundMs) - 100ms);
  EXPECT_LE(took, std::chrono::milliseconds(shortBoundMs) + 3000ms);

  test::SetLater stopper(stop, 300ms);
  t0 = Clock::now();
  // Runs under the default bound again, so the stop set after 300 ms is what has to end the
  // hanging connect.
  EXPECT_EQ(QueryListenerCount(query, stop), std::nullopt);
  took = Clock::now() - t0;
  stopper.Join();
  EXPECT_LE(took, 2000ms);
}

// A refused connection and an empty host both end without a count. The two queries share one limit
// of 2 s, so neither may sit out its time-out.
TEST(ListenerCountFetchStop, NoServerNoCount) {
  Event stop(Event::Mode::ManualReset);
  const test::RefusingPort refusing;
  const auto t0 = Clock::now();
  EXPECT_EQ(QueryListenerCount({ListenerServer::Icecast2, "127.0.0.1", refusing.port(), "/live.aac", {}}, stop),
            std::nullopt);
  EXPECT_EQ(QueryListenerCount({ListenerServer::ShoutcastV1, "", refusing.port(), "", {}}, stop), std::nullopt);
  EXPECT_LE(Clock::now() - t0, 2000ms);
}

// ---------------------------------------------------------------------------------------------
// A real Icecast2 server

constexpr int kSampleRate = 32000;
constexpr int kChannels = 2;
constexpr int kKbps = 48;
// 48 kbit/s for 16 s is 768 kbit, or 96 kB: the result is 96000 bytes.
constexpr int kSendBufferBytes = kKbps * 16 / 8 * 1000;  // 16 s of the stream, as the session sizes it
constexpr auto kCountWait = 10s;                         // Icecast shows a change within a moment

// Sends the frames in a loop at their real-time pace, as the encoder would, until destroyed.
class Feeder {
 public:
  // The thread keeps references to the sender and the frames, so both must outlive this object.
  // The tests see to that by closing the sender only after the block that holds the feeder. The
  // frames must not be empty, since the index is taken modulo their number.
  Feeder(SocketSender& sender, const std::vector<test::AdtsFrame>& frames)
      : thread_([this, &sender, &frames] {
          // An AAC frame holds 1024 samples, so at 32000 Hz one is due every 32000 microseconds,
          // or 32 ms.
          const auto frameTime = std::chrono::microseconds(1024 * 1000000LL / kSampleRate);
          // The due time advances by a fixed step from the start instead of being counted from
          // now. Time spent in Send therefore does not add up, and a late frame is followed by
          // quicker ones until the pace is regained.
          auto due = Clock::now();
          for (size_t i = 0; !done_; ++i) {
            sender.Send(frames[i % frames.size()]);
            due += frameTime;
            std::this_thread::sleep_until(due);
          }
        }) {}
  ~Feeder() {
    // The flag is read once per frame, so the join waits for the current send and the sleep after
    // it, normally about 32 ms.
    done_ = true;
    thread_.join();
  }

 private:
  // Declared ahead of the thread on purpose: members are initialised in this order, and the thread
  // reads the flag as soon as it starts.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A player on the mount: a raw HTTP GET, then reading whatever comes until it leaves.
class RawListener {
 public:
  // A failed connect or write returns before the thread is started, and ok() reports failure by
  // the thread's absence. The reader runs on this object's members, which is why thread_ is
  // declared last.
  RawListener(int port, const std::string& mount) {
    if (!test::ConnectLoopback(fd_, port, 3000)) return;
    if (!test::WriteAll(fd_.get(), "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return;
    thread_ = std::thread([this] {
      Event* stops[] = {&leave_};
      const auto deadline = Clock::now() + 120s;  // far past any test; the test ends it
      // Goes round only when the socket has something to read; a set leave_ or the deadline ends
      // the loop and with it the thread.
      while (WaitForAny(stops, MsLeft(deadline), fd_.get(), SocketInterest::Readable).kind ==
             WaitResult::Kind::Socket) {
        char buffer[4096];
        // Must not block, because a blocked recv would not notice leave_. When nothing is there
        // after all (EAGAIN) or a signal interrupts, the loop waits again; a close by the server
        // or another error ends the reading.
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (n > 0) heard_ += static_cast<size_t>(n);
      }
    });
  }
  ~RawListener() { Leave(); }

  // True from a successful start until Leave, which joins the thread. It does not say that the
  // server accepted the mount; heard() shows whether data arrives.
  bool ok() const { return thread_.joinable(); }
  size_t heard() const { return heard_; }
  // The order matters: the reader uses fd_ until it is joined, so the socket is given up last. A
  // second call does no harm, which the destructor relies on after a test has left by hand.
  void Leave() {
    leave_.Set();
    if (thread_.joinable()) thread_.join();
    fd_ = UniqueFd();
  }

 private:
  UniqueFd fd_;
  Event leave_{Event::Mode::ManualReset};
  std::atomic<size_t> heard_{0};
  std::thread thread_;
};

// Connects the source on the server's plain port (a SHOUTcast sender on the one above), logs
// in and sends the stream's headers.
bool GoOnTheAir(SocketSender& sender, const test::IcecastServer& server) {
  // The connect does not block, so a connection still in progress is a normal result here and just
  // an outright failure ends the attempt.
  if (sender.Connect("127.0.0.1", server.port(), kSendBufferBytes) == TcpSocket::ConnectStatus::Failed) return false;
  const auto connectDeadline = Clock::now() + 3s;
  // Polls until the connect has completed, for 3 s at most. When the time runs out the login is
  // still tried, and its result decides.
  while (!sender.IsWritable() && Clock::now() < connectDeadline) {
  }
  // The headers go out only after an accepted login. Where a wrong password shows depends on the
  // sender: the SHOUTcast one reads the server's answer in Login, while the Icecast one sends
  // nothing there and learns it from the reply to its headers.
  return sender.Login(server.sourcePassword()) == SocketSender::Reply::Accepted &&
         sender.SendHeaders("QV Test", "", "", kKbps, "", false, kSampleRate, kChannels) ==
             SocketSender::Reply::Accepted;
}

// Queries until the count equals `expected` or the wait is over; the last count seen.
std::optional<int> WaitForCount(const ListenerQuery& query, std::optional<int> expected) {
  // Never set; the query needs a stop event, and here the deadline ends the waiting.
  Event stop(Event::Mode::ManualReset);
  const auto deadline = Clock::now() + kCountWait;
  for (;;) {
    const std::optional<int> count = QueryListenerCount(query, stop);
    // The deadline is looked at after a query, so at least one is made and the last may run past
    // kCountWait. Returning the last count, matched or not, lets the caller's EXPECT_EQ show what
    // the server reported.
    if (count == expected || Clock::now() >= deadline) return count;
    std::this_thread::sleep_for(200ms);
  }
}

TEST(ListenerCountIcecast, CountsAListenerComingAndGoing) {
  // Without a usable Icecast the test fails rather than being skipped, and the reason is printed.
  if (const std::string why = test::IcecastServer::Unavailable(); !why.empty()) GTEST_FAIL() << why;
  test::IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const ListenerQuery query{ListenerServer::Icecast2, "127.0.0.1", server.port(), "/live.aac", {}};
  Event stop(Event::Mode::ManualReset);

  // No source on the air yet: nothing to count.
  EXPECT_EQ(QueryListenerCount(query, stop), std::nullopt);

  const std::vector<test::AdtsFrame> frames = test::SplitAdts(test::EncodeAdtsTone(5, kSampleRate, kChannels, kKbps));
  // At 32 ms a frame, 100 frames are 3.2 s of sound, which the feeder then repeats for as long as
  // the test needs.
  ASSERT_GT(frames.size(), 100u);
  Event sessionStop(Event::Mode::AutoReset);
  // The sender takes the mount without its slash and adds it in its request, so this is the
  // "/live.aac" that the query and the listener name.
  IcecastSender sender("live.aac", sessionStop);
  ASSERT_TRUE(GoOnTheAir(sender, server));
  {
    // The feeder's block keeps the source on the air during the checks. Waiting for 0 first shows
    // that the mount is listed with nobody on it, which is not the nullopt seen before the source
    // connected.
    Feeder feeder(sender, frames);
    EXPECT_EQ(WaitForCount(query, 0), 0) << server.FetchStatusJson().value_or("<no status>");

    RawListener listener(server.port(), "/live.aac");
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(WaitForCount(query, 1), 1) << server.FetchStatusJson().value_or("<no status>");
    // The same status read for a mount that is not on the air.
    EXPECT_EQ(QueryListenerCount({ListenerServer::Icecast2, "127.0.0.1", server.port(), "/other.aac", {}}, stop),
              std::nullopt);
    // A real listener: the stream reaches it.
    const auto heardDeadline = Clock::now() + 5s;
    while (listener.heard() == 0 && Clock::now() < heardDeadline) std::this_thread::sleep_for(20ms);
    EXPECT_GT(listener.heard(), 0u);

    // Leaves while the source is still sending, so the count has to fall back to 0 and not
    // disappear with the mount.
    listener.Leave();
    EXPECT_EQ(WaitForCount(query, 0), 0) << server.FetchStatusJson().value_or("<no status>");
  }
  sender.Close();
  sender.Stop();
}

// A SHOUTcast source on an Icecast2 server's SHOUTcast port: that server has no /7.html, so the
// count comes from its status under the SHOUTcast mount.
TEST(ListenerCountIcecast, ShoutcastSourceOnIcecastIsCountedUnderItsShoutcastMount) {
  if (const std::string why = test::IcecastServer::Unavailable(); !why.empty()) GTEST_FAIL() << why;
  test::IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  // The test server's configuration and the program each name this mount. If they differed, the
  // query would look for a source the server lists under another name.
  ASSERT_EQ(test::IcecastServer::shoutcastMount(), kIcecastShoutcastMount);
  // The query gets the server's plain port and no mount. The sender below is given the same port
  // and adds the one itself, while the status is answered on the plain port.
  const ListenerQuery query{ListenerServer::ShoutcastV1, "127.0.0.1", server.port(), "", {}};

  const std::vector<test::AdtsFrame> frames = test::SplitAdts(test::EncodeAdtsTone(5, kSampleRate, kChannels, kKbps));
  Event sessionStop(Event::Mode::AutoReset);
  ShoutcastSender sender(sessionStop);
  // The sender connects one port above the one it is given, as SHOUTcast sources do.
  ASSERT_TRUE(GoOnTheAir(sender, server));
  {
    Feeder feeder(sender, frames);
    RawListener listener(server.port(), std::string(kIcecastShoutcastMount));
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(WaitForCount(query, 1), 1) << server.FetchStatusJson().value_or("<no status>");
  }
  sender.Close();
  sender.Stop();
}

// A server reached over TLS is asked over TLS, its certificate checked as the stream's is: the
// count comes through with the authority that signed it, and not without.
TEST(ListenerCountIcecast, AskedOverTlsWithTheCertificateChecked) {
  if (const std::string why = test::IcecastServer::Unavailable(); !why.empty()) GTEST_FAIL() << why;
  const std::optional<test::PemCertificate> authority = test::MakeTestAuthority("Listener Count Test Authority");
  ASSERT_TRUE(authority);
  // Signed by the authority above and made out to "localhost", which is why the query further down
  // asks for that name and not for 127.0.0.1.
  const std::optional<test::PemCertificate> certificate = test::MakeServerCertificate({"localhost"}, &*authority);
  ASSERT_TRUE(certificate);
  test::TempDir work;
  const std::string caFile = (work.path() / "ca.pem").string();
  ASSERT_TRUE(test::WritePemFile(caFile, authority->certificate));
  test::IcecastServer server;
  // Set before Start, so the server comes up with its TLS port. The source and the listener still
  // use the plain port; just the query goes over TLS.
  ASSERT_TRUE(server.UseTls(certificate->Combined()));
  ASSERT_TRUE(server.Start()) << server.ErrorLog();

  const std::vector<test::AdtsFrame> frames = test::SplitAdts(test::EncodeAdtsTone(5, kSampleRate, kChannels, kKbps));
  Event sessionStop(Event::Mode::AutoReset);
  IcecastSender sender("live.aac", sessionStop);
  ASSERT_TRUE(GoOnTheAir(sender, server));
  {
    Feeder feeder(sender, frames);
    RawListener listener(server.port(), "/live.aac");
    ASSERT_TRUE(listener.ok());
    ListenerQuery query{ListenerServer::Icecast2, "localhost", server.tlsPort(), "/live.aac", TlsOptions{caFile, false}};
    // This count has to come first: it proves that the source and the listener are in place, so
    // the missing counts below can be put down to the TLS settings.
    EXPECT_EQ(WaitForCount(query, 1), 1) << server.FetchStatusJson().value_or("<no status>");

    Event stop(Event::Mode::ManualReset);
    // Each row changes nothing but the TLS options of a query that has just worked. Unset options
    // mean clear text; default ones mean TLS without the test authority's file, so the
    // certificate's signer is unknown.
    const struct {
      const char* what;
      std::optional<TlsOptions> tls;
    } refused[] = {
        {"clear text to the TLS socket", std::nullopt},
        {"an authority the system does not know", TlsOptions{}},
    };
    for (const auto& row : refused) {
      query.tls = row.tls;
      EXPECT_EQ(QueryListenerCount(query, stop), std::nullopt) << row.what;
    }
  }
  sender.Close();
  sender.Stop();
}

}  // namespace
}  // namespace qv
