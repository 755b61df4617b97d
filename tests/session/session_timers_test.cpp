// The timers the sessions run on. The front ends make their sessions through the factory without
// timers of their own, so what it makes with none is what the programs wait: a connect gets
// 20 s, polled every second; a server's answer 10 s; a refused HTTP step and a lost input 1 s,
// a failed RTSP push or multicast stream and a sender that could not be made 10 s; the
// listener count is read every 30 s. Tests that go through the retries pass shorter timers,
// which must reach every session.
#include <gtest/gtest.h>

#include "recording_observer.h"
#include "session/session_factory.h"
#include "short_timers.h"

namespace qv {
namespace {

constexpr int kSessionTypes[] = {kStreamShoutcast, kStreamIcecast2, kStreamRtspUnicast, kStreamRtpMulticast,
                                 kStreamServeOnly};

TEST(SessionTimers, TheFactorysSessionsWaitWhatTheProgramsWait) {
  test::RecordingObserver observer;
  for (const int type : kSessionTypes) {
    SCOPED_TRACE("stream type " + std::to_string(type));
    const std::unique_ptr<EncoderSession> session = CreateSession(type, observer);
    ASSERT_TRUE(session);
    const SessionTimers& t = session->timers();
    EXPECT_EQ(t.connectTimeoutMs, 20000);
    EXPECT_EQ(t.connectPollMs, 1000);
    EXPECT_EQ(t.replyTimeoutMs, 10000);
    EXPECT_EQ(t.httpRetryPauseMs, 1000);
    EXPECT_EQ(t.pushFailurePauseMs, 10000);
    EXPECT_EQ(t.multicastFailurePauseMs, 10000);
    EXPECT_EQ(t.inputRetryPauseMs, 1000);
    EXPECT_EQ(t.resourceRetryPauseMs, 10000);
    EXPECT_EQ(t.listenerPollMs, 30000);
  }
}

TEST(SessionTimers, TimersGivenToTheFactoryReachEverySession) {
  test::RecordingObserver observer;
  const SessionTimers shortened = test::ShortTimers();
  ASSERT_NE(shortened, SessionTimers{});
  for (const int type : kSessionTypes) {
    SCOPED_TRACE("stream type " + std::to_string(type));
    const std::unique_ptr<EncoderSession> session = CreateSession(type, observer, shortened);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->timers(), shortened);
  }
}

}  // namespace
}  // namespace qv
