// One sound input, several outputs: a private sound server gives paced input, each output's
// connection is a scripted one that the test can break and refuse, and every unit it takes is
// kept with the time it arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "preset_index.h"
#include "recording_observer.h"
#include "session/encoder_session.h"
#include "session/stream_request.h"
#include "sound_server.h"
#include "tone.h"
#include "wait_until.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecordingObserver;

// What one output's connections got, across its reconnects.
struct Received {
  std::mutex lock;
  std::vector<Clock::time_point> at;
  std::vector<std::vector<uint8_t>> units;
  std::vector<std::string> titles;
  std::atomic<int> connects{0};
  // While set, the next Send breaks the connection and new connects are refused.
  std::atomic<bool> down{false};
  // While set, a connect waits until the output is halted (a server that never answers).
  std::atomic<bool> hang{false};
};

class KeepingSink : public StreamSink {
 public:
  explicit KeepingSink(Received& r) : r_(r) {}
  void Close() override {}
  int Send(std::span<const uint8_t> unit) override {
    if (r_.down) return -1;
    std::lock_guard lock(r_.lock);
    r_.at.push_back(Clock::now());
    r_.units.emplace_back(unit.begin(), unit.end());
    return static_cast<int>(unit.size());
  }
  void SendReport() override {}
  void SetTitle(const std::string& title) override {
    std::lock_guard lock(r_.lock);
    r_.titles.push_back(title);
  }
  void Stop() override {}

 private:
  Received& r_;
};

class KeepingKind : public OutputKind {
 public:
  explicit KeepingKind(Received& r) : r_(r) {}
  ConnectResult Connect(Output& output) override {
    ++r_.connects;
    if (r_.hang) {
      WaitForEvent(output.stopEvent(), 60000);
      return ConnectOutcome::GiveUp;
    }
    if (r_.down) {
      // A refused connect: a short pause (cut by a halt), the retry line, another attempt.
      if (WaitForEvent(output.stopEvent(), 50)) return ConnectOutcome::GiveUp;
      NotifyConnectionLost(output, {});
      return ConnectOutcome::RetryArranged;
    }
    output.AdoptSink(std::make_unique<KeepingSink>(r_));
    return {ConnectOutcome::Connected, "scripted"};
  }
  void NotifyConnectionLost(Output& output, std::string why) override {
    output.Notify(Notification::Lost(StreamFamily::Http, LostCause::Connection, std::move(why)));
  }

 private:
  Received& r_;
};

// The longest time between two units received after `from`.
Clock::duration LongestGap(Received& r, Clock::time_point from, Clock::time_point to) {
  std::lock_guard lock(r.lock);
  Clock::time_point last = from;
  Clock::duration longest{0};
  for (const Clock::time_point t : r.at) {
    if (t < from || t > to) continue;
    longest = std::max(longest, t - last);
    last = t;
  }
  return std::max(longest, to - last);
}

size_t UnitCount(Received& r) {
  std::lock_guard lock(r.lock);
  return r.units.size();
}

using test::WaitUntil;

class SeveralOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.Error();
    // 30 s of a 1 kHz tone at half scale, stereo 48 kHz: longer than any test reads.
    ASSERT_TRUE(server_.UseFileInput("tone.raw", test::TonePcm(48000, 2, 30, 0.5, 1000)));
  }

  // Output 1 ("main") and the further ones, by preset text; every output a scripted one.
  // A further output named "partner" pushes RTSP; the others are Icecast2 outputs.
  StreamParams Params(const std::vector<std::pair<std::string, std::string>>& outputs) {
    StreamRequest request;
    request.destination = Destination::Icecast2;
    request.presetIndex = test::PresetIndex(outputs.front().second);
    request.deviceKey = "alsa:qvtest";
    request.metersOn = true;
    request.title = "First title";
    for (size_t i = 1; i < outputs.size(); ++i) {
      OutputRequest o;
      o.name = outputs[i].first;
      o.destination = outputs[i].first == "partner" ? Destination::RtspPush : Destination::Icecast2;
      o.url = "http://127.0.0.1";
      o.port = 8000;
      o.presetIndex = test::PresetIndex(outputs[i].second);
      request.outputs.push_back(o);
    }
    return *BuildStreamParams(request);
  }

  SessionSeams Seams() {
    return SessionSeams{[this](const StreamParams& p) {
      return std::make_unique<KeepingKind>(received_[p.outputName.empty() ? "main" : p.outputName]);
    }, {}, {}};
  }

  test::SoundServer server_;
  std::map<std::string, Received> received_;
};

constexpr const char* kLc128 = "AAC Stereo 128-kbps 48-kHz";
constexpr const char* kHeV2 = "aacPlus Stereo v2 32-kbps 44.1-kHz";

// The units `b` got are those `a` got from some point on, each passed through `as`.
void ExpectSameUnits(Received& a, Received& b, const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>& as) {
  std::scoped_lock lock(a.lock, b.lock);
  ASSERT_GT(b.units.size(), 50u);
  std::vector<std::vector<uint8_t>> seen;
  for (const auto& unit : a.units) seen.push_back(as(unit));
  const auto first = std::find(seen.begin(), seen.end(), b.units.front());
  ASSERT_NE(first, seen.end());
  const size_t offset = static_cast<size_t>(first - seen.begin());
  for (size_t i = 0; i + offset < seen.size() && i < b.units.size() && i < 100; ++i) {
    EXPECT_EQ(seen[i + offset], b.units[i]) << i;
  }
}

// One output that fails again and again costs the others nothing: no gap, no retry line, the
// same units; outputs of one preset share its encoder's units, byte for byte, an RTP output's
// being the HTTP ones' frames less their ADTS headers.
TEST_F(SeveralOutputsTest, AnOutputThatFailsAndComesBackTouchesNoOther) {
  for (const char* name : {"main", "backup", "mobile", "partner"}) received_[name];
  RecordingObserver observer(false);
  EncoderSession session(observer, {}, Seams());
  ASSERT_TRUE(session.StartSession(
      Params({{"main", kLc128}, {"backup", kLc128}, {"mobile", kHeV2}, {"partner", kLc128}})));
  ASSERT_TRUE(observer.WaitFor(test::IsStep(SessionStep::Connected), 4, 10s));
  ASSERT_TRUE(WaitUntil([&] { return UnitCount(received_["main"]) > 20; }, 5s));
  const auto from = Clock::now();

  Received& mobile = received_["mobile"];
  mobile.down = true;
  ASSERT_TRUE(observer.WaitFor(SessionEvent::ConnectionLost, 3, 10s)) << "the broken send and two refusals";
  std::this_thread::sleep_for(500ms);
  mobile.down = false;
  ASSERT_TRUE(observer.WaitFor(test::IsStep(SessionStep::Connected), 5, 10s));
  const size_t mobileBack = UnitCount(mobile);
  std::this_thread::sleep_for(1s);
  const auto to = Clock::now();

  // Every retry line was mobile's, tagged with its name; the others connected once.
  for (const Notification& n : observer.All()) {
    if (n.event == SessionEvent::ConnectionLost) {
      EXPECT_EQ(n.output, 2u);
      EXPECT_EQ(n.outputName, "mobile");
    }
    if (n.event == SessionEvent::SessionStatus && n.step == SessionStep::Connected) {
      EXPECT_EQ(n.outputName, std::vector<std::string>({"main", "backup", "mobile", "partner"})[n.output]);
    }
  }
  EXPECT_EQ(received_["main"].connects, 1);
  EXPECT_EQ(received_["backup"].connects, 1);
  EXPECT_GE(mobile.connects, 3);
  EXPECT_GT(UnitCount(mobile), mobileBack) << "mobile streams again";
  // An HTTP output sends its units in batches of at most a quarter of a second; an output held
  // up by another's failure would miss a second or more (a connect's pause, a retry's wait).
  EXPECT_LT(LongestGap(received_["main"], from, to), 500ms);
  EXPECT_LT(LongestGap(received_["backup"], from, to), 500ms);

  // main, backup and partner share one encoder: the same units from the moment each was on
  // the air, partner's without the 7-byte ADTS header.
  ExpectSameUnits(received_["main"], received_["backup"], [](const std::vector<uint8_t>& u) { return u; });
  ExpectSameUnits(received_["main"], received_["partner"], [](const std::vector<uint8_t>& u) {
    EXPECT_EQ(u.at(0), 0xFF);
    return std::vector<uint8_t>(u.begin() + 7, u.end());
  });
  EXPECT_EQ(received_["partner"].connects, 1);
  const auto stopAt = Clock::now();
  session.StopSession();
  EXPECT_LT(Clock::now() - stopAt, 2s);
  EXPECT_EQ(observer.Count(SessionEvent::SessionError), 0u);
}

// A further output whose server never answers neither holds up the others nor the STOP; the
// titles go to the outputs that take them, the newest one winning.
TEST_F(SeveralOutputsTest, AHangingOutputHoldsUpNobodyAndTitlesGoWhereTheyAreTaken) {
  for (const char* name : {"main", "silent", "hanging"}) received_[name];
  received_["hanging"].hang = true;
  RecordingObserver observer(false);
  StreamParams params = Params({{"main", kLc128}, {"silent", kHeV2}, {"hanging", kHeV2}});
  params.furtherOutputs[0].sendTitles = false;
  EncoderSession session(observer, {}, Seams());
  ASSERT_TRUE(session.StartSession(params));
  ASSERT_TRUE(observer.WaitFor(test::IsStep(SessionStep::Connected), 2, 10s));
  ASSERT_TRUE(WaitUntil([&] { return UnitCount(received_["silent"]) > 10; }, 5s));
  session.SetSessionTitle("Second title");
  session.SetSessionTitle("Third title");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(received_["main"].lock);
        return !received_["main"].titles.empty() && received_["main"].titles.back() == "Third title";
      },
      5s));
  {
    std::lock_guard lock(received_["main"].lock);
    // The dialog's title at the connect, then the newest one (the one between may be skipped).
    EXPECT_EQ(received_["main"].titles.front(), "First title");
  }
  {
    std::lock_guard lock(received_["silent"].lock);
    EXPECT_TRUE(received_["silent"].titles.empty());
  }
  const std::vector<OutputStatus> outputs = session.ReadOutputs();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_TRUE(outputs[0].connected && outputs[1].connected);
  EXPECT_FALSE(outputs[2].connected);
  EXPECT_GT(outputs[1].stats.unitsSent, 10u);
  EXPECT_EQ(SumOfStats(outputs).unitsSent,
            outputs[0].stats.unitsSent + outputs[1].stats.unitsSent + outputs[2].stats.unitsSent);

  const auto stopAt = Clock::now();
  session.StopSession();
  EXPECT_LT(Clock::now() - stopAt, 2s) << "the hanging connect ends with the stop";
  EXPECT_TRUE(session.HasEnded());
}

// A lost sound input stops every output; each says it waits, and all come back together.
TEST_F(SeveralOutputsTest, ALostInputStopsEveryOutputAndAllResume) {
  for (const char* name : {"main", "mobile"}) received_[name];
  RecordingObserver observer(false);
  SessionTimers timers;
  timers.inputRetryPauseMs = 200;
  EncoderSession session(observer, timers, Seams());
  ASSERT_TRUE(session.StartSession(Params({{"main", kLc128}, {"mobile", kHeV2}})));
  ASSERT_TRUE(observer.WaitFor(test::IsStep(SessionStep::Connected), 2, 10s));
  ASSERT_TRUE(WaitUntil([&] { return UnitCount(received_["mobile"]) > 10; }, 5s));

  server_.KillServer();  // the sound server goes, and the input with it
  ASSERT_TRUE(observer.WaitFor(SessionEvent::InputLost, 4, 15s));
  size_t perOutput[2] = {0, 0};
  for (const Notification& n : observer.All()) {
    if (n.event == SessionEvent::InputLost) ++perOutput[n.output];
  }
  EXPECT_GE(perOutput[0], 1u);
  EXPECT_GE(perOutput[1], 1u);
  EXPECT_FALSE(session.connected());

  ASSERT_TRUE(server_.Resume()) << server_.Error();
  ASSERT_TRUE(observer.WaitFor(test::IsStep(SessionStep::Connected), 4, 20s));
  EXPECT_EQ(received_["main"].connects, 2);
  EXPECT_EQ(received_["mobile"].connects, 2);
  session.StopSession();
  EXPECT_EQ(observer.Count(SessionEvent::SessionError), 0u);
}

// The programme is measured once, on the captured input, from ENCODE to STOP: a connection that
// drops and comes back (the capture closed and opened again with it) neither restarts the
// integrated loudness nor loses the audio measured before it.
TEST_F(SeveralOutputsTest, TheProgrammeCountsFromEncodeThroughAReconnect) {
  received_["main"];
  RecordingObserver observer(false);
  EncoderSession session(observer, {}, Seams());
  ASSERT_TRUE(session.StartSession(Params({{"main", kLc128}})));
  ASSERT_TRUE(observer.WaitFor(test::IsStep(SessionStep::Connected), 1, 10s));
  ASSERT_TRUE(WaitUntil([&] { return session.ReadProgramme().measured > 4s; }, 10s));
  const ProgrammeStatus before = session.ReadProgramme();

  received_["main"].down = true;
  ASSERT_TRUE(observer.WaitFor(SessionEvent::ConnectionLost, 1, 5s));
  received_["main"].down = false;
  ASSERT_TRUE(observer.WaitFor(test::IsStep(SessionStep::Connected), 2, 10s));
  ASSERT_TRUE(WaitUntil([&] { return session.ReadProgramme().measured > before.measured + 2s; }, 10s));
  const ProgrammeStatus after = session.ReadProgramme();
  session.StopSession();

  ASSERT_TRUE(before.loudness && after.loudness);
  ASSERT_TRUE(before.loudness->integratedLufs && after.loudness->integratedLufs);
  // A 1 kHz sine peaking at half scale (-6.02 dBFS) in both channels reads its own level.
  EXPECT_NEAR(*after.loudness->integratedLufs, -6.02, 0.1);
  EXPECT_GE(after.loudness->steps, before.loudness->steps + 20) << "the steps counted on from the first connection";
  EXPECT_FALSE(after.silent);
  EXPECT_EQ(observer.Count(SessionEvent::Alarm), 0u) << "a reconnect is no silence";
}

}  // namespace
}  // namespace qv
