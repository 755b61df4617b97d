// The listener poller against a scripted status server on loopback: a query at once, then one
// per interval, every result handed over in order, and a Stop that ends a query under way or the
// wait between queries at once.
#include "session/listener_poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "platform/event.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPeerBoundMs = 15000;

// Icecast2's status with our mount and its listener count. (An Icecast2 query is one connection;
// a SHOUTcast one that gets no count asks a second time, which would take the next reply.)
std::string StatusJson(int listeners) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
         "{\"icestats\":{\"source\":{\"listenurl\":\"http://localhost:8000/live.aac\",\"listeners\":" +
         std::to_string(listeners) + "}}}";
}

// A status server: connection i gets replies[i] after its request and is closed;
// connections past the list are held open in silence. Notes when each connection came.
class StatusServer {
 public:
  explicit StatusServer(std::vector<std::string> replies)
      : thread_([this, replies = std::move(replies)] { Run(replies); }) {}
  ~StatusServer() {
    done_.Set();
    thread_.join();
  }

  int port() const { return listener_.port(); }
  std::vector<Clock::time_point> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Waits until n connections came, at most timeout.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (accepted().size() < n) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  void Run(const std::vector<std::string>& replies) {
    std::vector<UniqueFd> held;
    Event* stops[] = {&done_};
    for (size_t i = 0;; ++i) {
      // Accept in slices, so the end of the test is seen within one.
      UniqueFd connection;
      while (!connection) {
        if (done_.IsSet()) return;
        connection = listener_.Accept(50);
      }
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back(Clock::now());
      }
      if (i >= replies.size()) {
        held.push_back(std::move(connection));
        continue;
      }
      std::string request;
      const auto deadline = Clock::now() + std::chrono::milliseconds(kPeerBoundMs);
      while (request.find("\r\n\r\n") == std::string::npos) {
        if (WaitForAny(stops, MsLeft(deadline), connection.get(), SocketInterest::Readable).kind !=
            WaitResult::Kind::Socket) {
          return;
        }
        char buffer[512];
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      test::WriteAll(connection.get(), replies[i]);
      ::shutdown(connection.get(), SHUT_WR);
    }
  }

  test::LoopbackListener listener_;
  Event done_{Event::Mode::ManualReset};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> accepted_;
  std::thread thread_;  // last: starts once everything it uses is there
};

// What the callback got, for the test thread to wait on.
class Results {
 public:
  ListenerPoller::Callback callback() {
    return [this](std::optional<int> count) {
      std::lock_guard lock(mutex_);
      values_.push_back(count);
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
  }
  std::vector<std::optional<int>> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<int>> values_;
};

ListenerQuery Query(int port) { return {ListenerServer::Icecast2, "127.0.0.1", port, "/live.aac", {}}; }

TEST(ListenerPoller, HandsEveryResultOverInOrderOncePerInterval) {
  StatusServer server({StatusJson(3), "HTTP/1.0 404 Not Found\r\n\r\n", StatusJson(5)});
  constexpr auto kInterval = 300ms;
  Results results;
  ListenerPoller poller(static_cast<int>(kInterval.count()));
  ASSERT_TRUE(poller.Start(Query(server.port()), results.callback()));
  ASSERT_TRUE(results.WaitFor(3, 10s));
  poller.Stop();

  const std::vector<std::optional<int>> values = results.values();
  ASSERT_GE(values.size(), 3u);
  EXPECT_EQ(values[0], 3);
  EXPECT_EQ(values[1], std::nullopt);  // a failed query shows the count as unknown
  EXPECT_EQ(values[2], 5);
  // Paced by the interval, not back to back.
  const std::vector<Clock::time_point> accepted = server.accepted();
  ASSERT_GE(accepted.size(), 3u);
  EXPECT_GE(accepted[1] - accepted[0], kInterval - 50ms);
  EXPECT_GE(accepted[2] - accepted[1], kInterval - 50ms);
}

TEST(ListenerPoller, QueriesAtOnceAndStopEndsTheWaitBetweenQueries) {
  StatusServer server({StatusJson(4), StatusJson(6)});
  Results results;
  ListenerPoller poller(ListenerPoller::kDefaultIntervalMs);
  ASSERT_TRUE(poller.Start(Query(server.port()), results.callback()));
  EXPECT_FALSE(poller.Start(Query(server.port()), results.callback()));  // one thread at a time
  // Long before the 30-s interval: the first query does not wait for it.
  ASSERT_TRUE(results.WaitFor(1, 5s));
  EXPECT_EQ(results.values(), std::vector<std::optional<int>>{4});

  auto t0 = Clock::now();
  poller.Stop();
  EXPECT_LE(Clock::now() - t0, 2s);
  EXPECT_FALSE(poller.running());
  EXPECT_EQ(server.accepted().size(), 1u);

  // Once stopped it may start again, with a query at once.
  ASSERT_TRUE(poller.Start(Query(server.port()), results.callback()));
  ASSERT_TRUE(results.WaitFor(2, 5s));
  t0 = Clock::now();
  poller.Stop();
  EXPECT_LE(Clock::now() - t0, 2s);
  EXPECT_EQ(results.values(), (std::vector<std::optional<int>>{4, 6}));
}

TEST(ListenerPoller, StopEndsAQueryUnderWayAtOnceAndHandsNothingOver) {
  StatusServer server({});  // accepts and never answers
  Results results;
  ListenerPoller poller(ListenerPoller::kDefaultIntervalMs);
  ASSERT_TRUE(poller.Start(Query(server.port()), results.callback()));
  ASSERT_TRUE(server.WaitForConnections(1, 5s));

  const auto t0 = Clock::now();
  poller.Stop();
  // Well inside the query's own 5-s bound.
  EXPECT_LE(Clock::now() - t0, std::chrono::milliseconds(kListenerQueryTimeoutMs) / 2);
  EXPECT_TRUE(results.values().empty());

  // A poller that goes out of scope stops the same way.
  {
    ListenerPoller scoped(ListenerPoller::kDefaultIntervalMs);
    ASSERT_TRUE(scoped.Start(Query(server.port()), results.callback()));
    ASSERT_TRUE(server.WaitForConnections(2, 5s));
  }
  EXPECT_TRUE(results.values().empty());
}

}  // namespace
}  // namespace qv
