// The programme watch end to end: the headless front end streams a test input to a real
// Icecast2 server while the input goes silent and comes back, and the operator's notifier
// commands run as they would on a station's server.
//
// 1. Tone, 40 s of digital silence, tone: the silence alarm comes 30 s into the silence, the
//    on-silence command runs once (it writes its environment to a file), the all-clear comes
//    within 3 s of the tone's return, the on-sound command runs once, and a listener gets the
//    stream all the while, silence included.
// 2. Commands that misbehave and a clipping input: a full-scale square wave gives one clipping
//    line; an on-silence command that never ends is stopped after 10 s and an on-sound command
//    that does not exist is a status line; the stream goes on through both.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "mount_listener.h"
#include "preset_index.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPreset = "AAC Stereo 128-kbps 48-kHz";
constexpr int kRate = 48000;
constexpr double kFramesPerSecond = kRate / 1024.0;
constexpr int kConnectWaitMs = 15000;
constexpr int kCliExitMs = 12000;
constexpr const char* kStation = "Alarm Test FM";
constexpr const char* kSilenceLine = "Silence on input for 30 s.";
constexpr const char* kSoundBackPrefix = "Sound is back after ";
// How far the alarm may be from its time: the listener's first frame stands for the audio's
// start, up to a quarter of a second late (Icecast2's 4-KiB blocks), and the log is polled.
constexpr double kAlarmTolerance = 2.0;
// Icecast2 hands a listener whole 4-KiB blocks; in digital silence the encoder's frames are
// a few bytes each, so a block takes seconds to fill. A listener that goes without data for
// longer than this has lost the stream.
constexpr auto kMaxListenerGap = 12s;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The pieces of a test input: a 1 kHz tone at half scale, digital silence, or a full-scale
// square wave, in both channels at the preset's rate.
enum class Kind { Tone, Silence, Square };
std::vector<int16_t> Input(const std::vector<std::pair<Kind, int>>& pieces) {
  std::vector<int16_t> pcm;
  for (const auto& [kind, seconds] : pieces) {
    const size_t frames = static_cast<size_t>(seconds) * kRate;
    if (kind == Kind::Tone) {
      const std::vector<int16_t> tone = TonePcm(kRate, 2, seconds, kToneAmplitude, kToneHz);
      pcm.insert(pcm.end(), tone.begin(), tone.end());
      continue;
    }
    for (size_t f = 0; f < frames; ++f) {
      const int16_t v = kind == Kind::Silence ? 0 : ((f / 24) % 2 == 0 ? 32767 : -32768);  // 1 kHz
      pcm.push_back(v);
      pcm.push_back(v);
    }
  }
  return pcm;
}

// When `needle` first shows in the log (polled), or nullopt after waitMs.
std::optional<Clock::time_point> WhenLogged(const fs::path& log, const std::string& needle, int waitMs,
                                            ChildProcess* cli) {
  if (!WaitForText(log, needle, 1, waitMs, cli)) return std::nullopt;
  return Clock::now();
}

class AlarmsE2e : public IcecastE2eTest {
 protected:
  // A notifier as an operator would write one: a script that appends what it was told to a file.
  fs::path WriteNotifier() {
    const fs::path script = work_ / "notifier.sh";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "echo \"$1 event=$QV_EVENT seconds=$QV_SECONDS station=$QV_STATION outputs=$QV_OUTPUTS "
        << "password=${QUORVALET_PASSWORD:-unset}\" >> '" << (work_ / "events.txt").string() << "'\n";
    out.close();
    ::chmod(script.c_str(), 0755);
    return script;
  }

  std::unique_ptr<ChildProcess> StartStream(IcecastServer& server, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--preset", std::to_string(PresetIndex(kPreset)), "--destination", "icecast",
                                     "--url", "127.0.0.1", "--port", std::to_string(server.port()), "--filename",
                                     "live.aac", "--name", kStation};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartCli("cli", args, server.sourcePassword());
  }

  void StopCli(ChildProcess& cli) {
    ASSERT_TRUE(cli.Signal(SIGTERM));
    const auto exit = cli.WaitExit(kCliExitMs);
    ASSERT_TRUE(exit.has_value()) << LogText("cli");
    EXPECT_EQ(*exit, 0) << LogText("cli");
  }
};

TEST_F(AlarmsE2e, SilenceRaisesTheAlarmRunsTheCommandsOnceAndTheListenerHearsThroughout) {
  ASSERT_TRUE(sound_.UseFileInput("alarm_input.raw", Input({{Kind::Tone, 10}, {Kind::Silence, 40}, {Kind::Tone, 40}})));
  const fs::path notifier = WriteNotifier();
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  auto cli = StartStream(server, {"--on-silence", "'" + notifier.string() + "' silence", "--on-sound",
                                  "'" + notifier.string() + "' sound"});
  ASSERT_TRUE(cli);
  const auto connected = WhenLogged(Log("cli"), "Connected: ", kConnectWaitMs, cli.get());
  ASSERT_TRUE(connected) << LogText("cli");
  MountListener listener;
  ASSERT_TRUE(listener.Start(server.port(), "/live.aac"));

  // The silence begins 10 s into the audio, its alarm is due 30 s later; the tone is back 40 s
  // after the silence began, and the all-clear follows within 3 s. The audio's start is when the
  // listener's first frame came: the capture's first block may take up to 2 s after "Connected".
  const auto silence = WhenLogged(Log("cli"), kSilenceLine, 50000, cli.get());
  ASSERT_TRUE(silence) << LogText("cli");
  const auto back = WhenLogged(Log("cli"), kSoundBackPrefix, 20000, cli.get());
  ASSERT_TRUE(back) << LogText("cli");
  const std::string log = LogText("cli");
  EXPECT_NE(log.find("Sound is back after 40 s."), std::string::npos) << log;
  ASSERT_GT(listener.Frames(), 0u);
  const Clock::time_point audioStart = listener.FrameTimes().front();
  const double alarmAt = Seconds(*silence - audioStart) - 10.0;
  const double backAfterTone = Seconds(*back - audioStart) - 50.0;
  EXPECT_NEAR(alarmAt, 30.0, kAlarmTolerance) << log;
  EXPECT_GE(backAfterTone, 2.0 - kAlarmTolerance) << log;
  EXPECT_LE(backAfterTone, 3.0) << log;

  // The on-sound command had its moment; the listener a few more seconds of tone.
  std::this_thread::sleep_for(3s);
  const auto listenedUntil = Clock::now();
  listener.Stop();
  StopCli(*cli);

  const std::string events = ReadTextFile(work_ / "events.txt");
  EXPECT_EQ(events,
            std::string("silence event=silence seconds=30 station=") + kStation + " outputs=1 password=unset\n" +
                "sound event=sound seconds=40 station=" + kStation + " outputs=1 password=unset\n")
      << "the commands ran once each, without the server password in their environment";
  const std::string finalLog = LogText("cli");
  EXPECT_EQ(CountOf(finalLog, kSilenceLine), 1) << finalLog;
  EXPECT_EQ(CountOf(finalLog, kSoundBackPrefix), 1) << finalLog;
  EXPECT_EQ(CountOf(finalLog, "Retrying"), 0) << "the stream never stopped: " << finalLog;

  // The listener got the stream the whole time: frames kept coming through the silence, and as
  // many as the audio's length holds.
  const std::vector<Clock::time_point> frames = listener.FrameTimes();
  ASSERT_GT(frames.size(), 100u);
  Clock::duration longest{0};
  for (size_t i = 1; i < frames.size(); ++i) longest = std::max(longest, frames[i] - frames[i - 1]);
  longest = std::max(longest, listenedUntil - frames.back());
  const double listened = Seconds(listenedUntil - *connected);
  EXPECT_LE(Seconds(longest), Seconds(kMaxListenerGap)) << "the listener went without the stream";
  EXPECT_GE(static_cast<double>(frames.size()), (listened - Seconds(kMaxListenerGap)) * kFramesPerSecond);
  EXPECT_EQ(listener.breaks(), 0);
  std::printf("[ measured ] silence alarm %.1f s into the silence, all-clear %.1f s after the tone came back; "
              "listener: %zu frames over %.1f s (%.0f expected), longest gap %.1f s\n",
              alarmAt, backAfterTone, frames.size(), listened, listened * kFramesPerSecond, Seconds(longest));
}

TEST_F(AlarmsE2e, ClippingIsToldOnceAndCommandsThatHangOrAreMissingLeaveTheStreamAlone) {
  ASSERT_TRUE(sound_.UseFileInput("clip_input.raw",
                                  Input({{Kind::Square, 4}, {Kind::Silence, 10}, {Kind::Tone, 40}})));
  const fs::path pidFile = work_ / "hang.pid";
  const fs::path hang = work_ / "hang.sh";
  {
    std::ofstream out(hang);
    out << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\nexec sleep 100000\n";
  }
  ::chmod(hang.c_str(), 0755);
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  auto cli = StartStream(server, {"--silence-time", "5", "--on-silence", hang.string(), "--on-sound",
                                  "/nonexistent/notifier --now"});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WhenLogged(Log("cli"), "Connected: ", kConnectWaitMs, cli.get())) << LogText("cli");
  ASSERT_TRUE(WhenLogged(Log("cli"), "Input clipping.", 5000, cli.get())) << LogText("cli");

  // Silence from 4 s, its alarm at 9 s: the command starts and hangs.
  const auto silence = WhenLogged(Log("cli"), "Silence on input for 5 s.", 15000, cli.get());
  ASSERT_TRUE(silence) << LogText("cli");
  ASSERT_TRUE(WaitForText(pidFile, "\n", 1, 5000)) << "the on-silence command did not start";
  const pid_t hung = static_cast<pid_t>(std::atoi(ReadTextFile(pidFile).c_str()));
  ASSERT_GT(hung, 0);

  // 10 s later it is stopped; the on-sound command, queued behind it since the tone came back
  // at 16 s, then cannot start.
  const auto stopped = WhenLogged(Log("cli"), "The on-silence command ran for 10 s and was stopped.", 15000, cli.get());
  ASSERT_TRUE(stopped) << LogText("cli");
  EXPECT_NEAR(Seconds(*stopped - *silence), 10.0, 1.5);
  EXPECT_EQ(::kill(hung, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the hung command's process is still there";
  ASSERT_TRUE(WhenLogged(Log("cli"), "The on-sound command could not start: /nonexistent/notifier: No such file or directory.",
                         5000, cli.get()))
      << LogText("cli");

  EXPECT_TRUE(cli->running()) << LogText("cli");
  StopCli(*cli);
  const std::string log = LogText("cli");
  EXPECT_EQ(CountOf(log, "Input clipping."), 1) << log;
  EXPECT_EQ(CountOf(log, "Sound is back after "), 1) << log;
  EXPECT_EQ(CountOf(log, "Retrying"), 0) << log;
  EXPECT_EQ(CountOf(log, "Disconnected"), 1) << "only the stop's: " << log;
}

}  // namespace
}  // namespace qv::test
