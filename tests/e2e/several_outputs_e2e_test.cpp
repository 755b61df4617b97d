// One headless run streaming one sound input to three outputs at once, each in a format of its
// own: output 1 ("main") to an Icecast2 server as AAC LC 48 kHz, "b" to a second Icecast2
// server as HE-AAC v2, "c" pushed over RTSP to GStreamer's RTSP server as HE-AAC. A listener on
// each decodes the tone at its own output's rate and channels. Then server b goes away for a
// while and comes back on its port: b retries and returns, and the listeners of main and c
// never notice (their frames keep coming at the pace of the audio, without a gap or a lost
// packet, and neither output prints a line). Then the sound input goes away: every output says
// so, and all three come back once it returns.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "loopback_peer.h"
#include "mount_listener.h"
#include "preset_index.h"
#include "rtsp_receiver.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnectWaitMs = 15000;  // the connect and the first capture block (up to 2 s)
constexpr int kNoticeWaitMs = 5000;    // a retry line after its cause
constexpr int kCliExitMs = 12000;      // above the session's two 5-s STOP bounds
// A reconnect to a server that was away: the attempt that met its closed port waits out the
// 20-s connect time-out and the 1-s retry pause first, then connects as at the start.
constexpr int kComeBackWaitMs = 20000 + 1000 + kConnectWaitMs;
// What a listener must hear before its tone is judged: enough 100-ms blocks for the tone check
// and, in ADTS, more than the 100 frames ExpectAdtsHeard asks for.
constexpr double kHearSeconds = 6.0;
// What a listener gets after the output came back: enough blocks for the tone check.
constexpr double kHearAgainSeconds = 4.0;
constexpr int kHearWaitMs = 20000;
// A listener's first second holds the burst a server hands a new listener and the start of
// the flow; gaps count only after it.
constexpr auto kListenerWarmUp = 1s;
// The longest a listener of an unaffected output may go without a frame. Icecast2 hands its
// listeners whole 4-KiB blocks: at 128 kbps one every 0.26 s.
constexpr auto kMaxGap = 500ms;
// Of the audio's pace, what an unaffected listener must at least get over the outage.
constexpr double kMinPace = 0.8;
// How long server b and then the sound input stay away.
constexpr auto kServerAway = 3s;
constexpr auto kInputAway = 2s;

constexpr const char* kPasswordVariable = "QUORVALET_PASSWORD";
constexpr const char* kSessionBusVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kHttpRetry = "Retrying: HTTP over TCP connection failed.";
constexpr const char* kRtpRetry = "Retrying: RTP over TCP connection failed.";
constexpr const char* kInputLost = "Retrying: sound input lost.";

// One output as the test sets it up and judges it.
struct OutputUnderTest {
  const char* name;     // its status lines begin with "[name] "
  const char* preset;   // as the preset list shows it
  int rate;             // what the decoder gives
  int adtsRate;         // the AAC core's rate in the ADTS header (half the rate with SBR)
  int adtsChannels;     // the ADTS channel configuration (1 for parametric stereo)
  const char* profile;  // what ffprobe reports
  int samplesPerUnit;   // PCM frames at `rate` per ADTS frame or RTP packet
  double UnitsPerSecond() const { return static_cast<double>(rate) / samplesPerUnit; }
  std::string Tag() const { return std::string("[") + name + "] "; }
};

const OutputUnderTest kMain{"main", "AAC Stereo 128-kbps 48-kHz", 48000, 48000, 2, "LC", 1024};
// ffmpeg takes the single channel of parametric stereo for HE-AACv2 with two.
const OutputUnderTest kB{"b", "aacPlus Stereo v2 32-kbps 44.1-kHz", 44100, 22050, 1, "HE-AACv2", 2048};
const OutputUnderTest kC{"c", "aacPlus Stereo 64-kbps 44.1-kHz", 44100, 22050, 2, "HE-AAC", 2048};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a listener of an unaffected output got over a stretch of wall time.
struct Stretch {
  double seconds = 0;
  size_t units = 0;           // frames or packets that came in it
  double expected = 0;        // what the audio's pace gives over it
  double longestGap = 0;      // the longest time in it without one, edges included
};

// `times` seen over [from, to]: the longest quiet time counts the time from `from` to the
// first arrival and from the last one to `to`, so a stream that stopped shows its silence.
Stretch Over(const std::vector<Clock::time_point>& times, Clock::time_point from, Clock::time_point to,
             double unitsPerSecond) {
  Stretch s;
  s.seconds = Seconds(to - from);
  s.expected = s.seconds * unitsPerSecond;
  Clock::time_point last = from;
  for (const Clock::time_point t : times) {
    if (t < from || t > to) continue;
    ++s.units;
    s.longestGap = std::max(s.longestGap, Seconds(t - last));
    last = t;
  }
  s.longestGap = std::max(s.longestGap, Seconds(to - last));
  return s;
}

void ExpectUnbroken(const Stretch& s, const char* who) {
  EXPECT_LE(s.longestGap, Seconds(kMaxGap)) << who << ": the stream stood still";
  EXPECT_GE(static_cast<double>(s.units), s.expected * kMinPace) << who << ": fell behind the audio";
}

std::vector<Clock::time_point> TimesOf(const std::vector<RtpArrival>& arrivals) {
  std::vector<Clock::time_point> times;
  for (const RtpArrival& a : arrivals) times.push_back(a.at);
  return times;
}

// Packets in [from, to] that do not follow the one before by one sequence number and one
// unit's timestamp step (the step of the first pair): a packet lost on the way or a unit that
// never went out.
int IrregularSteps(const std::vector<RtpArrival>& arrivals, Clock::time_point from, Clock::time_point to) {
  int irregular = 0;
  std::optional<uint32_t> step;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i - 1].at < from || arrivals[i].at > to) continue;
    const uint32_t delta = arrivals[i].timestamp - arrivals[i - 1].timestamp;
    if (!step) step = delta;
    if (static_cast<uint16_t>(arrivals[i].sequence - arrivals[i - 1].sequence) != 1 || delta != *step) ++irregular;
  }
  return irregular;
}

size_t ArrivalsSince(const std::vector<RtpArrival>& arrivals, Clock::time_point since) {
  return static_cast<size_t>(std::count_if(arrivals.begin(), arrivals.end(),
                                           [since](const RtpArrival& a) { return a.at >= since; }));
}

// The lines of the log after its first `from` bytes (a line's end) that begin with `tag` and
// then `text`.
int TaggedLinesAfter(const std::string& log, size_t from, const std::string& tag, const std::string& text) {
  const std::string tail = from == 0 ? "\n" + log : log.substr(std::min(from, log.size()) - 1);
  return CountOf(tail, "\n" + tag + text);
}

class SeveralOutputsE2e : public IcecastE2eTest {
 protected:
  void SetUp() override {
    IcecastE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const std::string why = RtspReceiver::Unavailable(RtspReceiver::Kind::GStreamer); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The capture runs at the highest rate among the outputs, stereo.
    UseTone(48000, 2);
  }

  // The three outputs in one settings file, written as the dialog writes it, passwords and all.
  fs::path WriteSettings(const IcecastServer& a, const IcecastServer& b, const RtspReceiver& c) {
    Settings s;
    s.stream.presetIndex = PresetIndex(kMain.preset);
    s.stream.name = "E2E several outputs";
    s.stream.title = "Several outputs";
    s.destination.method = Destination::Icecast2;
    s.destination.url = "127.0.0.1";
    s.destination.port = a.port();
    s.destination.fileName = "live.aac";
    s.destination.password = a.sourcePassword();

    OutputSettings second;
    second.name = kB.name;
    second.destination.method = Destination::Icecast2;
    second.destination.url = "127.0.0.1";
    second.destination.port = b.port();
    second.destination.fileName = "live.aac";
    second.destination.password = b.sourcePassword();
    second.presetIndex = PresetIndex(kB.preset);
    s.outputs.push_back(second);

    OutputSettings third;
    third.name = kC.name;
    third.destination.method = Destination::RtspPush;
    third.destination.url = "127.0.0.1";
    third.destination.port = c.port();
    third.destination.fileName = RtspReceiver::kPath;
    third.presetIndex = PresetIndex(kC.preset);
    s.outputs.push_back(third);

    const fs::path file = work_ / "several.conf";
    EXPECT_TRUE(SettingsStore(file.string()).Save(s)) << file;
    return file;
  }

  static std::string Connected(const OutputUnderTest& o, const std::string& destination) {
    return o.Tag() + "Connected: " + destination + "\n";
  }

  // The stream's bytes checked as ADTS and by ffprobe and the tone, under `tag` for the files.
  Heard ExpectOutputHeard(std::span<const uint8_t> bytes, const OutputUnderTest& o, const std::string& tag) {
    SCOPED_TRACE(tag);
    ExpectAdtsHeard(bytes, o.adtsRate, o.adtsChannels);
    return ExpectHeard(bytes, tag, o.profile, o.rate, 2, 2);
  }

  static void PrintHeard(const char* what, const Heard& heard, size_t bytes) {
    std::printf("[ measured ] %s: %zu bytes; ffprobe %s %s Hz %s ch;", what, bytes,
                heard.probed.Field("profile").c_str(), heard.probed.Field("sample_rate").c_str(),
                heard.probed.Field("channels").c_str());
    PrintTones(heard.tones);
    std::printf("\n");
  }
};

TEST_F(SeveralOutputsE2e, OneServerAwayCostsTheOthersNothingAndALostInputBringsEveryOutputBack) {
  IcecastServer serverA, serverB;
  ASSERT_TRUE(serverA.Start()) << serverA.ErrorLog();
  ASSERT_TRUE(serverB.Start()) << serverB.ErrorLog();
  RtspReceiver receiverC;
  receiverC.NoteRtpArrivals();
  ASSERT_TRUE(receiverC.Start(RtspReceiver::Kind::GStreamer, work_)) << receiverC.Log();
  const fs::path settings = WriteSettings(serverA, serverB, receiverC);
  ASSERT_FALSE(HasFailure());

  // Every password comes from the settings file: nothing from the environment or a keyring.
  ChildProcess cli;
  ASSERT_TRUE(cli.Start({cliPath_, "--settings", settings.string(), "--device", SoundServer::kFileInputPcm}, {},
                        {kPasswordVariable, kSessionBusVariable}, work_ / "cli.out", Log("cli")));
  const std::string connectedA = Connected(kMain, "127.0.0.1:" + std::to_string(serverA.port()) + "/live.aac");
  const std::string connectedB = Connected(kB, "127.0.0.1:" + std::to_string(serverB.port()) + "/live.aac");
  const std::string connectedC = Connected(kC, std::string("127.0.0.1/") + RtspReceiver::kPath);
  for (const std::string& line : {connectedA, connectedB, connectedC}) {
    ASSERT_TRUE(WaitForText(Log("cli"), line, 1, kConnectWaitMs, &cli)) << line << LogText("cli")
                                                                        << receiverC.Log();
  }

  // --- Each listener hears the tone in its own output's format. ---
  MountListener listenerA, listenerB;
  ASSERT_TRUE(listenerA.Start(serverA.port(), "/live.aac"));
  ASSERT_TRUE(listenerB.Start(serverB.port(), "/live.aac"));
  listenerA.WaitForAudio(kHearSeconds, kMain.UnitsPerSecond(), kHearWaitMs);
  listenerB.WaitForAudio(kHearSeconds, kB.UnitsPerSecond(), kHearWaitMs);
  const auto heardDeadline = Clock::now() + std::chrono::milliseconds(kHearWaitMs);
  while (static_cast<double>(receiverC.RtpArrivals().size()) < kHearSeconds * kC.UnitsPerSecond() &&
         Clock::now() < heardDeadline) {
    std::this_thread::sleep_for(50ms);
  }
  {
    const std::vector<uint8_t> a = listenerA.Body();
    const std::vector<uint8_t> b = listenerB.Body();
    const std::vector<uint8_t> c = ReadFileBytes(receiverC.output());
    PrintHeard("main (Icecast2 listener)", ExpectOutputHeard(a, kMain, "a"), a.size());
    PrintHeard("b (Icecast2 listener)", ExpectOutputHeard(b, kB, "b"), b.size());
    PrintHeard("c (what GStreamer's RTSP server received)", ExpectOutputHeard(c, kC, "c"), c.size());
  }
  ASSERT_FALSE(HasFailure()) << LogText("cli") << receiverC.Log();

  // --- Server b goes away and comes back on its port. ---
  const size_t logBeforeOutage = LogText("cli").size();
  serverB.Stop();
  const auto bGone = Clock::now();
  ASSERT_TRUE(WaitForText(Log("cli"), kB.Tag() + kHttpRetry, 1, kNoticeWaitMs, &cli)) << LogText("cli");
  const double noticeSeconds = Seconds(Clock::now() - bGone);
  std::this_thread::sleep_until(bGone + kServerAway);
  ASSERT_TRUE(serverB.Start()) << serverB.ErrorLog();
  const auto bRestarted = Clock::now();
  ASSERT_TRUE(WaitForText(Log("cli"), connectedB, 2, kComeBackWaitMs, &cli)) << LogText("cli");
  const auto bReconnected = Clock::now();
  MountListener listenerB2;
  ASSERT_TRUE(listenerB2.Start(serverB.port(), "/live.aac"));
  listenerB2.WaitForAudio(kHearAgainSeconds, kB.UnitsPerSecond(), kHearWaitMs);
  const auto outageEnd = Clock::now();
  {
    const std::vector<uint8_t> b = listenerB2.Body();
    SCOPED_TRACE("b after its server came back");
    const Heard heard = ExpectHeard(b, "b-again", kB.profile, kB.rate, 2, 2);
    PrintHeard("b after its server came back", heard, b.size());
  }

  // Main and c went on as if nothing happened: frames at the audio's pace, no gap, no packet
  // missing, and not a line of theirs.
  const std::vector<Clock::time_point> framesA = listenerA.FrameTimes();
  const std::vector<RtpArrival> packetsC = receiverC.RtpArrivals();
  ASSERT_FALSE(framesA.empty());
  ASSERT_FALSE(packetsC.empty());
  const Stretch a = Over(framesA, std::max(bGone, framesA.front() + kListenerWarmUp), outageEnd,
                         kMain.UnitsPerSecond());
  const Stretch c = Over(TimesOf(packetsC), std::max(bGone, packetsC.front().at + kListenerWarmUp), outageEnd,
                         kC.UnitsPerSecond());
  ExpectUnbroken(a, "main's Icecast2 listener");
  ExpectUnbroken(c, "c's RTSP server");
  EXPECT_EQ(listenerA.breaks(), 0);
  const int irregularC = IrregularSteps(packetsC, bGone, outageEnd);
  EXPECT_EQ(irregularC, 0) << "packets of c lost or skipped while b was away";
  const std::string outageLog = LogText("cli");
  for (const OutputUnderTest* o : {&kMain, &kC}) {
    for (const char* text : {kHttpRetry, kRtpRetry, "Disconnected", "Connected"}) {
      EXPECT_EQ(TaggedLinesAfter(outageLog, logBeforeOutage, o->Tag(), text), 0)
          << o->name << ": \"" << text << "\" while b was away\n"
          << outageLog;
    }
  }
  const int retriesB = TaggedLinesAfter(outageLog, logBeforeOutage, kB.Tag(), kHttpRetry);
  EXPECT_GE(retriesB, 1) << outageLog;
  std::printf("[ measured ] b away %.1f s: its retry line %.2f s after its server stopped, %d retry lines; b back "
              "%.1f s after its server restarted (%.1f s after it stopped)\n",
              Seconds(bRestarted - bGone), noticeSeconds, retriesB, Seconds(bReconnected - bRestarted),
              Seconds(bReconnected - bGone));
  std::printf("[ measured ] while b was away (%.1f s): main's listener %zu ADTS frames (%.0f expected), longest gap "
              "%.3f s; c's server %zu RTP packets (%.0f expected), longest gap %.3f s, %d packets out of step\n",
              a.seconds, a.units, a.expected, a.longestGap, c.units, c.expected, c.longestGap, irregularC);
  ASSERT_FALSE(HasFailure());

  // --- The sound input goes away and comes back: every output says so and comes back. ---
  listenerA.Stop();
  listenerB.Stop();
  listenerB2.Stop();
  const size_t logBeforeInputLoss = LogText("cli").size();
  sound_.KillServer();
  const auto inputGone = Clock::now();
  for (const OutputUnderTest* o : {&kMain, &kB, &kC}) {
    EXPECT_TRUE(WaitForText(Log("cli"), o->Tag() + kInputLost, 1, kNoticeWaitMs, &cli)) << o->name << LogText("cli");
  }
  const double inputNoticeSeconds = Seconds(Clock::now() - inputGone);
  std::this_thread::sleep_until(inputGone + kInputAway);
  ASSERT_TRUE(sound_.Resume()) << sound_.Error();
  const auto inputBack = Clock::now();
  const std::map<const OutputUnderTest*, std::pair<std::string, int>> connectedAgain = {
      {&kMain, {connectedA, 2}}, {&kB, {connectedB, 3}}, {&kC, {connectedC, 2}}};
  std::map<const OutputUnderTest*, double> backSeconds;
  for (const auto& [o, line] : connectedAgain) {
    EXPECT_TRUE(WaitForText(Log("cli"), line.first, line.second, kConnectWaitMs, &cli)) << line.first
                                                                                        << LogText("cli");
    backSeconds[o] = Seconds(Clock::now() - inputBack);
  }
  MountListener listenerA3, listenerB3;
  ASSERT_TRUE(listenerA3.Start(serverA.port(), "/live.aac"));
  ASSERT_TRUE(listenerB3.Start(serverB.port(), "/live.aac"));
  const size_t framesA3 = listenerA3.WaitForAudio(2.0, kMain.UnitsPerSecond(), kHearWaitMs);
  const size_t framesB3 = listenerB3.WaitForAudio(2.0, kB.UnitsPerSecond(), kHearWaitMs);
  const auto cDeadline = Clock::now() + std::chrono::milliseconds(kHearWaitMs);
  while (static_cast<double>(ArrivalsSince(receiverC.RtpArrivals(), inputBack)) < 2.0 * kC.UnitsPerSecond() &&
         Clock::now() < cDeadline) {
    std::this_thread::sleep_for(50ms);
  }
  const size_t packetsC3 = ArrivalsSince(receiverC.RtpArrivals(), inputBack);
  EXPECT_GE(static_cast<double>(framesA3), 2.0 * kMain.UnitsPerSecond());
  EXPECT_GE(static_cast<double>(framesB3), 2.0 * kB.UnitsPerSecond());
  EXPECT_GE(static_cast<double>(packetsC3), 2.0 * kC.UnitsPerSecond());
  for (const auto& [o, body] : {std::pair{&kMain, listenerA3.Body()}, std::pair{&kB, listenerB3.Body()}}) {
    const AdtsHeader header = FirstAdtsHeader(body);
    EXPECT_EQ(header.sampleRate, o->adtsRate) << o->name;
    EXPECT_EQ(header.channelConfig, o->adtsChannels) << o->name;
  }

  // The same count of input lines for each output (they are said together, once per look at
  // the input), about one a second, and no line that blames a connection.
  const std::string log = LogText("cli");
  std::map<const OutputUnderTest*, int> lostLines;
  for (const OutputUnderTest* o : {&kMain, &kB, &kC}) {
    lostLines[o] = TaggedLinesAfter(log, logBeforeInputLoss, o->Tag(), kInputLost);
    EXPECT_GE(lostLines[o], 1) << o->name << "\n" << log;
    EXPECT_LE(lostLines[o], static_cast<int>(Seconds(inputBack - inputGone)) + 2) << o->name << "\n" << log;
    EXPECT_EQ(lostLines[o], lostLines[&kMain]) << o->name << "\n" << log;
    for (const char* text : {kHttpRetry, kRtpRetry}) {
      EXPECT_EQ(TaggedLinesAfter(log, logBeforeInputLoss, o->Tag(), text), 0) << o->name << "\n" << log;
    }
  }
  EXPECT_EQ(CountOf(log, "Unable to open sound device"), 0) << log;
  std::printf("[ measured ] sound input away %.1f s: noticed by every output within %.2f s; input-lost lines main "
              "%d, b %d, c %d; connected again %.1f / %.1f / %.1f s after it came back; then %zu, %zu ADTS frames "
              "and %zu RTP packets\n",
              Seconds(inputBack - inputGone), inputNoticeSeconds, lostLines[&kMain], lostLines[&kB], lostLines[&kC],
              backSeconds[&kMain], backSeconds[&kB], backSeconds[&kC], framesA3, framesB3, packetsC3);
  listenerA3.Stop();
  listenerB3.Stop();

  ASSERT_TRUE(cli.Signal(SIGTERM));
  EXPECT_EQ(cli.WaitExit(kCliExitMs).value_or(-1), 0) << LogText("cli");
  std::printf("[ measured ] whole run %.1f s\n", Seconds(Clock::now() - cli.started()));
}

}  // namespace
}  // namespace qv::test
