#include "rtp/rtsp_connection_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "platform/unique_fd.h"
#include "set_later.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

class RtspConnectionIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(listener_.port(), 0);
    ASSERT_TRUE(socket_.Open(true, 4096));
    ASSERT_NE(socket_.Connect("127.0.0.1", listener_.port()), TcpSocket::ConnectStatus::Failed);
    peer_ = listener_.Accept(2000);
    ASSERT_TRUE(peer_.valid());
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!io_.IsWritable() && Clock::now() < deadline) {
    }
    ASSERT_TRUE(io_.IsWritable());
  }

  // A small receive buffer, so that a peer that does not read soon stalls the sender.
  test::LoopbackListener listener_{0, 4096};
  TcpSocket socket_;
  UniqueFd peer_;
  Event sessionStop_{Event::Mode::ManualReset};
  Event stop_{Event::Mode::ManualReset};
  Event aborted_{Event::Mode::ManualReset};
  RtspConnectionIo io_{socket_, sessionStop_, stop_, aborted_};
  test::SetLater setter_;
};

// The server's answer comes in pieces behind an RTCP frame of its own; the reader steps over
// the frame and waits for the rest.
TEST_F(RtspConnectionIoTest, ReadsAResponseArrivingInPieces) {
  const std::string first = std::string("$\x01\x00\x08", 4) + "RRRRRRRR" + "RTSP/1.0 200 OK\r\nCS";
  const std::string second = "eq: 1\r\n\r\nleft over";
  std::thread peer([&] {
    ::send(peer_.get(), first.data(), first.size(), MSG_NOSIGNAL);
    // The rest only once the reader has taken all of the first piece and waits for more.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int unread = 1;
    while (::ioctl(socket_.fd(), FIONREAD, &unread) == 0 && unread > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::send(peer_.get(), second.data(), second.size(), MSG_NOSIGNAL);
  });
  RtspResponseBuffer buffer;
  std::string lastError;
  EXPECT_EQ(buffer.Read(io_.Receiver(), lastError), 28u);
  peer.join();
  EXPECT_EQ(buffer.text(), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
  std::vector<uint8_t> rest(9);
  EXPECT_EQ(io_.ReceiveExact(rest), 9);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "left over");
  EXPECT_EQ(io_.ReceiveExact({}), 0);
  EXPECT_FALSE(aborted_.IsSet());
}

// A server that never answers: either stop event ends the wait at once and marks the stream
// aborted.
TEST_F(RtspConnectionIoTest, StopEndsTheWaitForASilentServer) {
  for (Event* event : {&sessionStop_, &stop_}) {
    setter_ = test::SetLater(*event, std::chrono::milliseconds(200));
    const auto start = Clock::now();
    RtspResponseBuffer buffer;
    std::string lastError;
    EXPECT_EQ(buffer.Read(io_.Receiver(), lastError), 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(lastError, kErrorReadDollar);
    EXPECT_TRUE(aborted_.IsSet());
    setter_.Join();
    event->Reset();
    aborted_.Reset();
  }
}

// A server that stops in the middle of its answer: the read fails once the receive time-out
// the connection was made with has passed (here far below the program's 10 s), as a failure
// and not a stop.
TEST_F(RtspConnectionIoTest, SilentServerFailsTheReadAtTheReceiveTimeOut) {
  constexpr int kShortTimeoutMs = 200;
  RtspConnectionIo io(socket_, sessionStop_, stop_, aborted_, kShortTimeoutMs);
  const std::string partial = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
  ASSERT_EQ(::send(peer_.get(), partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  RtspResponseBuffer buffer;
  std::string lastError;
  const auto start = Clock::now();
  EXPECT_EQ(buffer.Read(io.Receiver(), lastError), 0u);
  const auto took = Clock::now() - start;
  EXPECT_EQ(lastError, kErrorResponseTruncated);
  EXPECT_GE(took, std::chrono::milliseconds(kShortTimeoutMs));
  EXPECT_LT(took, std::chrono::milliseconds(RtspConnectionIo::kReceiveTimeoutMs));
  EXPECT_FALSE(aborted_.IsSet());
}

TEST_F(RtspConnectionIoTest, ClosedConnectionIsAFailureNotAStop) {
  const std::string partial = "RTSP/1.0 200 OK\r\n";
  ::send(peer_.get(), partial.data(), partial.size(), MSG_NOSIGNAL);
  peer_.reset();
  RtspResponseBuffer buffer;
  std::string lastError;
  EXPECT_EQ(buffer.Read(io_.Receiver(), lastError), 0u);
  EXPECT_EQ(lastError, kErrorResponseTruncated);
  EXPECT_FALSE(aborted_.IsSet());
}

// A unit cut short by a time-out breaks the framing: nothing is sent behind it, so the
// server never sees the next unit glued to half of the last one.
TEST_F(RtspConnectionIoTest, NothingFollowsAUnitCutShort) {
  const std::string marker = "$\x00\x00\x0cMARKERMARKER";
  const std::vector<uint8_t> big(16 << 20, 0x11);
  EXPECT_EQ(io_.SendAll(big, 300), -1);
  EXPECT_EQ(io_.SendAll(marker), -1);
  EXPECT_FALSE(aborted_.IsSet());
  stop_.Set();
  EXPECT_EQ(io_.SendAll(marker), 0);  // a stop under way: nothing sent, nothing broken anew
  EXPECT_TRUE(aborted_.IsSet());
  socket_.Close();
  const std::string received = test::ReadUntilEof(peer_.get(), 20000).bytes;
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), big.size());
  EXPECT_EQ(received.find("MARKER"), std::string::npos);
}

TEST_F(RtspConnectionIoTest, StopDuringASendReturnsZeroAndMarksAborted) {
  const std::vector<uint8_t> big(16 << 20, 0x22);
  setter_ = test::SetLater(stop_, std::chrono::milliseconds(200));
  const auto start = Clock::now();
  EXPECT_EQ(io_.SendAll(big), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(aborted_.IsSet());
  const std::string small = "TEARDOWN";
  EXPECT_EQ(io_.SendAll(small), 0);
}

TEST_F(RtspConnectionIoTest, WholeUnitsGoOut) {
  const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  EXPECT_EQ(io_.SendAll(request), static_cast<int>(request.size()));
  socket_.Close();
  EXPECT_EQ(test::ReadUntilEof(peer_.get(), 2000).bytes, request);
}

}  // namespace
}  // namespace qv
