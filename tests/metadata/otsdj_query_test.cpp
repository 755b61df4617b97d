// The automation server's status query against scripted loopback peers: the request bytes, the
// replies it turns into titles, and every bound and stop of its waits.
#include "metadata/otsdj_query.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "platform/event.h"
#include "scripted_reply_peer.h"
#include "set_later.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Segment = test::ReplySegment;

// The query's request is whole at its known length.
class ScriptedServer : public test::ScriptedReplyPeer {
 public:
  ScriptedServer(std::vector<Segment> segments, bool closeAfter)
      : ScriptedReplyPeer(std::move(segments), closeAfter,
                          [](const std::string& received) { return received.size() >= kOtsDjRequest.size(); }) {}
};

struct QueryRow {
  const char* name;
  std::vector<Segment> segments;
  bool closeAfter;
  int expectedCode;
  std::optional<std::string> expectedTitle;
  std::chrono::milliseconds atLeast, atMost;
};
void PrintTo(const QueryRow& row, std::ostream* os) { *os << row.name; }

class OtsDjQueryTest : public ::testing::TestWithParam<QueryRow> {};

TEST_P(OtsDjQueryTest, SendsTheRequestAndReadsTheReply) {
  const QueryRow& row = GetParam();
  ScriptedServer server(row.segments, row.closeAfter);
  ASSERT_NE(server.port(), 0);
  Event stop(Event::Mode::ManualReset);

  const auto t0 = Clock::now();
  const OtsDjResult result = QueryOtsDjTitle("127.0.0.1", server.port(), stop);
  const auto took = Clock::now() - t0;
  server.Finish();

  EXPECT_EQ(result.code, row.expectedCode);
  EXPECT_EQ(result.title, row.expectedTitle);
  EXPECT_GE(took, row.atLeast);
  EXPECT_LE(took, row.atMost);
  // The request byte for byte, and nothing after it.
  EXPECT_EQ(server.received(), std::string(kOtsDjRequest));
}

// A reply that fills the whole receive limit with the title line first; an artist line follows
// past the limit, where it must not be read.
std::string ReplyOverTheLimit() {
  std::string reply = "TITLE=Y\r\nX-Pad: ";
  reply += std::string(kOtsDjReplyMaxBytes - reply.size() - 2, 'p') + "\r\n";
  return reply + "ARTIST=X\r\n";
}

// Rows that end by the server's close or the size limit must not wait for the time-out; those
// that wait for it must not end before it.
constexpr auto kPrompt = 4000ms;
constexpr auto kBound = std::chrono::milliseconds(kOtsDjReplyTimeoutMs) - 100ms;
constexpr auto kBoundAndMargin = std::chrono::milliseconds(kOtsDjReplyTimeoutMs) + 3000ms;

INSTANTIATE_TEST_SUITE_P(
    Replies, OtsDjQueryTest,
    ::testing::Values(
        QueryRow{"artist_and_title", {{0, "ARTIST=X\r\nTITLE=Y\r\n"}}, true, 0, "X - Y", 0ms, kPrompt},
        QueryRow{"http_head_and_unknown_artist",
                 {{0, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nARTIST=[Unknown]\r\nTITLE=Y\r\n"}},
                 true, 0, "Y", 0ms, kPrompt},
        QueryRow{"two_segments", {{0, "ARTIST=X\r\n"}, {200, "TITLE=Y\r\n"}}, true, 0, "X - Y", 190ms, kPrompt},
        QueryRow{"names_no_song", {{0, "STATUS=STOPPED\r\n"}}, true, 0, std::nullopt, 0ms, kPrompt},
        QueryRow{"closed_without_data", {}, true, -7, std::nullopt, 0ms, kPrompt},
        QueryRow{"limit_ends_the_reply", {{0, ReplyOverTheLimit()}}, false, 0, "Y", 0ms, kPrompt},
        QueryRow{"silent_after_part_of_reply", {{0, "ARTIST=X\r\nTITLE=Y\r\n"}}, false, 0, "X - Y", kBound,
                 kBoundAndMargin},
        QueryRow{"silent", {}, false, -6, std::nullopt, kBound, kBoundAndMargin}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(OtsDjQuery, StopAbandonsTheReplyWaitAtOnce) {
  ScriptedServer server({}, /*closeAfter=*/false);
  Event stop(Event::Mode::ManualReset);
  test::SetLater stopper(stop, 300ms);
  const auto t0 = Clock::now();
  const OtsDjResult result = QueryOtsDjTitle("127.0.0.1", server.port(), stop);
  const auto took = Clock::now() - t0;
  stopper.Join();
  EXPECT_EQ(result.code, -8);
  EXPECT_EQ(result.title, std::nullopt);
  EXPECT_GE(took, 290ms);
  EXPECT_LE(took, 3000ms);

  // Already set: nothing is waited for.
  EXPECT_EQ(QueryOtsDjTitle("127.0.0.1", server.port(), stop).code, -8);
}

TEST(OtsDjQuery, ConnectFailures) {
  Event stop(Event::Mode::ManualReset);
  const test::RefusingPort refusing;
  EXPECT_EQ(QueryOtsDjTitle("127.0.0.1", refusing.port(), stop).code, -3);
  // An empty label: refused before any name server is asked, so no query leaves the machine.
  EXPECT_EQ(QueryOtsDjTitle("otsdj..invalid", refusing.port(), stop).code, -2);
  EXPECT_EQ(QueryOtsDjTitle("", refusing.port(), stop).code, -2);
}

TEST(OtsDjQuery, ConnectThatNeverCompletesIsBoundedAndStoppable) {
  // Backlog 0 with one connection queued and never accepted: further connects hang.
  test::LoopbackListener full(0, 0, /*backlog=*/0);
  ASSERT_TRUE(full.ok());
  UniqueFd queued;
  ASSERT_TRUE(test::ConnectLoopback(queued, full.port(), 2000));

  Event stop(Event::Mode::ManualReset);
  auto t0 = Clock::now();
  EXPECT_EQ(QueryOtsDjTitle("127.0.0.1", full.port(), stop).code, -3);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(kOtsDjConnectTimeoutMs) - 100ms);
  EXPECT_LE(took, std::chrono::milliseconds(kOtsDjConnectTimeoutMs) + 3000ms);

  test::SetLater stopper(stop, 300ms);
  t0 = Clock::now();
  EXPECT_EQ(QueryOtsDjTitle("127.0.0.1", full.port(), stop).code, -8);
  took = Clock::now() - t0;
  stopper.Join();
  EXPECT_LE(took, 3000ms);
}

}  // namespace
}  // namespace qv
