#include "platform/tcp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "set_later.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LoopbackListener;

// A socket connected to a listener, and the listener's side of it.
struct Connected {
  explicit Connected(int sendBufferBytes = 0) {
    if (!socket.Open(true, sendBufferBytes)) return;
    socket.Connect(std::string("127.0.0.1"), listener.port());
    peer = listener.Accept(2000);
    const auto deadline = Clock::now() + 2s;
    while (!socket.IsWritable(1) && Clock::now() < deadline) {
    }
  }
  LoopbackListener listener;
  TcpSocket socket;
  UniqueFd peer;
};

TEST(ResolveIpv4, DottedFirstThenNameLookUp) {
  const auto dotted = ResolveIpv4("127.0.0.1");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->s_addr, htonl(INADDR_LOOPBACK));
  const auto byName = ResolveIpv4("localhost");
  ASSERT_TRUE(byName);
  EXPECT_EQ(ntohl(byName->s_addr) >> 24, 127u);
  // An empty label: the C library refuses the name before it asks any name server, so the
  // test sends no query off this machine.
  EXPECT_FALSE(ResolveIpv4("no-such-host..invalid"));
  EXPECT_FALSE(ResolveIpv4(""));
}

// How a look-up ended, for the operator: found, no such name, or a stop that came first.
TEST(ResolveIpv4, SaysHowTheLookUpEnded) {
  EXPECT_EQ(ResolveIpv4Address("127.0.0.1").status, ResolveStatus::Resolved);
  EXPECT_EQ(ResolveIpv4Address("localhost").status, ResolveStatus::Resolved);
  const ResolveResult empty = ResolveIpv4Address("");
  EXPECT_EQ(empty.status, ResolveStatus::NotFound);
  EXPECT_FALSE(empty.address);
  Event stop(Event::Mode::ManualReset);
  stop.Set();
  Event* stops[] = {&stop};
  // A name from the hosts file, so no name server is asked; the stop set before the wait is
  // seen first.
  EXPECT_EQ(ResolveIpv4Address("localhost", 5000, stops).status, ResolveStatus::Stopped);
}

TEST(TcpSocket, RefusedConnectNeverReadsAsWritable) {
  TcpSocket socket;
  ASSERT_TRUE(socket.Open(true, 16000));
  const test::RefusingPort closed;
  const TcpSocket::ConnectStatus status = socket.Connect(std::string("127.0.0.1"), closed.port());
  ASSERT_NE(status, TcpSocket::ConnectStatus::Connected);
  EXPECT_EQ(socket.resolveStatus(), ResolveStatus::Resolved);
  // Linux reports the refused connect as writable with an error; the error is handed out once,
  // so later polls must still say no, and the error it was is kept for the operator.
  const auto until = Clock::now() + 300ms;
  int checks = 0;
  while (Clock::now() < until) {
    EXPECT_FALSE(socket.IsWritable(1));
    ++checks;
  }
  EXPECT_GT(checks, 5);
  EXPECT_EQ(socket.connectError(), ECONNREFUSED);
  // A new socket starts without it.
  ASSERT_TRUE(socket.Open(true, 16000));
  EXPECT_EQ(socket.connectError(), 0);
}

TEST(TcpSocket, CompletedConnectReadsAsWritable) {
  Connected c;
  ASSERT_TRUE(c.peer.valid());
  EXPECT_TRUE(c.socket.IsWritable(1));
}

TEST(TcpSocket, OpenSetsNoLingerAndTheSendBuffer) {
  TcpSocket socket;
  ASSERT_TRUE(socket.Open(true, 16000));
  linger l{1, 1};
  socklen_t length = sizeof l;
  ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &l, &length), 0);
  EXPECT_EQ(l.l_onoff, 0);
  int size = 0;
  length = sizeof size;
  ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
  EXPECT_EQ(size, 32000);  // Linux doubles the asked size for its bookkeeping
}

TEST(TcpSocket, CloseShutsDownSoThePeerSeesAnOrderlyEnd) {
  Connected c;
  ASSERT_TRUE(c.peer.valid());
  const std::string text = "last words";
  const auto r = c.socket.SendAll({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 1000, {});
  EXPECT_EQ(r.status, TcpSocket::IoStatus::Done);
  c.socket.Close();
  EXPECT_FALSE(c.socket.IsOpen());
  const test::ReadOutcome got = test::ReadUntilEof(c.peer.get(), 2000);
  EXPECT_EQ(got.bytes, text);
  EXPECT_TRUE(got.eof);
  EXPECT_FALSE(got.reset);
}

// A peer that never reads: the send fills both buffers and then waits.
TEST(TcpSocket, SendToAStalledPeerEndsAtItsTimeOutOrAtAStop) {
  struct Row {
    const char* name;
    int timeoutMs;
    int stopAfterMs;  // < 0: no stop
    TcpSocket::IoStatus status;
    std::chrono::milliseconds atLeast, atMost;
  };
  const Row rows[] = {
      {"time-out", 300, -1, TcpSocket::IoStatus::TimedOut, 290ms, 1000ms},
      {"stop", 10000, 200, TcpSocket::IoStatus::Stopped, 190ms, 1000ms},
  };
  const std::vector<uint8_t> unit(8 << 20, 0x5A);
  for (const Row& row : rows) {
    Connected c(16000);
    ASSERT_TRUE(c.peer.valid()) << row.name;
    Event stop(Event::Mode::AutoReset);
    Event* stops[] = {&stop};
    test::SetLater setter =
        row.stopAfterMs >= 0 ? test::SetLater(stop, std::chrono::milliseconds(row.stopAfterMs)) : test::SetLater();
    const auto t0 = Clock::now();
    const auto r = c.socket.SendAll(unit, row.timeoutMs, stops);
    const auto took = Clock::now() - t0;
    setter.Join();
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_GT(r.bytes, 0u) << row.name;
    EXPECT_LT(r.bytes, unit.size()) << row.name;
    EXPECT_GE(took, row.atLeast) << row.name;
    EXPECT_LE(took, row.atMost) << row.name;
  }
}

TEST(TcpSocket, ReceiveExactEndsOnDataCloseStopOrTimeOut) {
  const std::span<Event* const> none;
  {
    Connected c;
    ASSERT_TRUE(test::WriteAll(c.peer.get(), "abc"));
    uint8_t buffer[3] = {};
    const auto r = c.socket.ReceiveExact(buffer, 1000, none);
    EXPECT_EQ(r.status, TcpSocket::IoStatus::Done);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  }
  {
    Connected c;
    ASSERT_TRUE(test::WriteAll(c.peer.get(), "ab"));
    ::shutdown(c.peer.get(), SHUT_WR);
    uint8_t buffer[3] = {};
    const auto r = c.socket.ReceiveExact(buffer, 1000, none);
    EXPECT_EQ(r.status, TcpSocket::IoStatus::Closed);
    EXPECT_EQ(r.bytes, 2u);
  }
  {
    Connected c;
    Event stop(Event::Mode::AutoReset);
    Event other(Event::Mode::ManualReset);
    Event* stops[] = {&other, &stop};
    stop.Set();
    uint8_t buffer[1] = {};
    const auto r = c.socket.ReceiveExact(buffer, 5000, stops);
    EXPECT_EQ(r.status, TcpSocket::IoStatus::Stopped);
    EXPECT_EQ(r.stopIndex, 1u);
    EXPECT_FALSE(stop.IsSet());  // auto-reset: the wait consumed it
  }
  {
    Connected c;
    uint8_t buffer[1] = {};
    const auto t0 = Clock::now();
    const auto r = c.socket.ReceiveExact(buffer, 200, none);
    EXPECT_EQ(r.status, TcpSocket::IoStatus::TimedOut);
    EXPECT_GE(Clock::now() - t0, 190ms);
  }
}

}  // namespace
}  // namespace qv
