#include "session/programme_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "tone.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A stretch of programme: a 1 kHz tone at `dbfs` in both channels, or digital silence.
struct Piece {
  double seconds;
  std::optional<double> dbfs;
};

struct Heard {
  ProgrammeAlarm alarm;
  milliseconds at;  // audio time at the end of the block that raised it
};

// Feeds the pieces in capture blocks of `blockFrames` and notes every alarm with its time.
std::vector<Heard> Play(ProgrammeWatch& watch, int rate, const std::vector<Piece>& pieces, size_t blockFrames = 1024) {
  std::vector<int16_t> pcm;
  for (const Piece& p : pieces) {
    const std::vector<int16_t> part =
        p.dbfs ? test::TonePcm(rate, 2, p.seconds, std::pow(10.0, *p.dbfs / 20.0), 1000.0)
               : std::vector<int16_t>(static_cast<size_t>(p.seconds * rate) * 2, 0);
    pcm.insert(pcm.end(), part.begin(), part.end());
  }
  const std::vector<uint8_t> bytes = test::PcmBytes(pcm);
  std::vector<Heard> heard;
  const size_t blockBytes = blockFrames * 4;
  uint64_t frames = 0;
  for (size_t at = 0; at < bytes.size(); at += blockBytes) {
    const size_t n = std::min(blockBytes, bytes.size() - at);
    frames += n / 4;
    for (const ProgrammeAlarm& a : watch.Add({bytes.data() + at, n})) {
      heard.push_back({a, milliseconds(frames * 1000 / static_cast<uint64_t>(rate))});
    }
  }
  return heard;
}

// Tone, dead air, tone: the alarm comes when the silence has lasted its time, the all-clear two
// seconds after the tone is back and says how long the silence was, whether silence is judged by
// the short-term loudness or by the peaks, and whatever the block size. A programme that is only
// quiet (-40 dBFS, about -43 LUFS) raises nothing; one under the threshold (-60 dBFS) does, as
// digital silence would.
TEST(ProgrammeWatch, SilenceAlarmAndSoundBack) {
  struct Case {
    const char* name;
    bool loudness;
    size_t blockFrames;
    std::optional<double> gapDbfs;  // what fills the gap: nullopt digital silence
    bool alarms;
  };
  const Case cases[] = {
      {"loudness, digital silence", true, 1024, std::nullopt, true},
      {"loudness, HE-AAC blocks", true, 2048, std::nullopt, true},
      {"loudness, hiss at -60 dBFS", true, 1024, -60.0, true},
      {"loudness, quiet passage at -40 dBFS", true, 1024, -40.0, false},
      {"peaks, digital silence", false, 1024, std::nullopt, true},
      {"peaks, quiet passage at -40 dBFS", false, 1024, -40.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlarmConfig config;
    config.loudness = c.loudness;
    ProgrammeWatch watch(config, PcmFormat{48000, 2, 16});
    const std::vector<Heard> heard = Play(watch, 48000, {{10, -20.0}, {40, c.gapDbfs}, {10, -20.0}}, c.blockFrames);
    if (!c.alarms) {
      EXPECT_TRUE(heard.empty());
      EXPECT_FALSE(watch.Status().silent);
      continue;
    }
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].alarm.kind, AlarmKind::Silence);
    EXPECT_NEAR(heard[0].at.count(), 40000, 250);  // 10 s of tone, then 30 s of silence
    EXPECT_NEAR(heard[0].alarm.length.count(), 30000, 250);
    EXPECT_EQ(heard[1].alarm.kind, AlarmKind::SoundBack);
    EXPECT_NEAR(heard[1].at.count(), 52000, 250);  // the tone back at 50 s, held for 2 s
    EXPECT_NEAR(heard[1].alarm.length.count(), 40000, 250);
    EXPECT_FALSE(watch.Status().silent);
    EXPECT_EQ(watch.Status().silentFor, 0ms);
  }
}

// A word or a jingle in the dead air does not end the alarm unless sound holds for 2 s; a
// silence shorter than the alarm's time raises nothing, and the alarm's time is the operator's.
TEST(ProgrammeWatch, SoundMustHoldAndShortGapsPass) {
  AlarmConfig config;
  config.loudness = false;
  config.silenceSeconds = 5;
  ProgrammeWatch watch(config, PcmFormat{44100, 2, 16});
  const std::vector<Heard> heard =
      Play(watch, 44100, {{3, -20.0}, {4, std::nullopt}, {1, -20.0}, {8, std::nullopt}, {1, -20.0}, {2, std::nullopt}, {3, -20.0}});
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].alarm.kind, AlarmKind::Silence);
  EXPECT_NEAR(heard[0].at.count(), 13000, 100);
  EXPECT_TRUE(heard[0].alarm.length >= 5000ms);
  EXPECT_EQ(heard[1].alarm.kind, AlarmKind::SoundBack);
  // Silence from 8 s, a 1-s blip at 16 s, silence again until 19 s, sound back then.
  EXPECT_NEAR(heard[1].at.count(), 21000, 100);
  EXPECT_NEAR(heard[1].alarm.length.count(), 11000, 100);
}

// A clipping input raises its alarm once more than ten blocks within ten seconds reach
// -0.1 dBFS, then again at most once a minute; loud but unclipped programme never does.
TEST(ProgrammeWatch, ClippingAlarmOncePerMinuteAtMost) {
  for (const bool truePeak : {false, true}) {
    SCOPED_TRACE(truePeak ? "true peak" : "sample peak");
    AlarmConfig config;
    config.truePeak = truePeak;
    {
      ProgrammeWatch watch(config, PcmFormat{48000, 2, 16});
      const std::vector<Heard> heard = Play(watch, 48000, {{90, 3.0}});  // a sine driven 3 dB into the limits
      ASSERT_EQ(heard.size(), 2u);
      EXPECT_EQ(heard[0].alarm.kind, AlarmKind::Clipping);
      EXPECT_LT(heard[0].at.count(), 1000);  // the eleventh clipped block
      EXPECT_NEAR((heard[1].at - heard[0].at).count(), 60000, 100);
      EXPECT_EQ(watch.Status().clippingAlarms, 2u);
    }
    {
      ProgrammeWatch watch(config, PcmFormat{48000, 2, 16});
      EXPECT_TRUE(Play(watch, 48000, {{20, -1.0}}).empty());
    }
  }
  // Ten clipped blocks within ten seconds are not more than ten.
  ClippingRule rule;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(rule.Judge(milliseconds(i * 900), 0.0));
  EXPECT_FALSE(rule.Judge(10000ms, 0.0));  // the first has left the window
  EXPECT_TRUE(rule.Judge(10100ms, 0.0));
}

// The statistics: the loudness while it is measured (before the first block a reading of
// unknown figures, so the statistics never call a measured programme unmeasured), none with
// loudness off; the silent run's length before the alarm stands; the capture's channels.
TEST(ProgrammeWatch, StatusCarriesLoudnessAndTheSilentRun) {
  AlarmConfig config;
  ProgrammeWatch on(config, PcmFormat{48000, 2, 16});
  const ProgrammeStatus before = on.Status();
  ASSERT_TRUE(before.loudness);
  EXPECT_FALSE(before.loudness->momentaryLufs || before.loudness->shortTermLufs || before.loudness->peakDb[0]);
  EXPECT_EQ(before.channels, 2);
  Play(on, 48000, {{5, -23.0}, {12, std::nullopt}});
  const ProgrammeStatus status = on.Status();
  ASSERT_TRUE(status.loudness);
  ASSERT_TRUE(status.loudness->integratedLufs);
  EXPECT_NEAR(*status.loudness->integratedLufs, -23.0, 0.1);
  EXPECT_FALSE(status.silent);
  EXPECT_NEAR(status.silentFor.count(), 12000, 200);
  EXPECT_NEAR(status.measured.count(), 17000, 30);

  config.loudness = false;
  ProgrammeWatch off(config, PcmFormat{48000, 1, 16});
  EXPECT_FALSE(off.Status().loudness);
  Play(off, 48000, {{1, -23.0}});
  EXPECT_FALSE(off.Status().loudness);
  EXPECT_EQ(off.Status().channels, 1);
}

TEST(ProgrammeWatch, AlarmLines) {
  struct Row {
    AlarmKind kind;
    milliseconds length;
    const char* text;
  };
  const Row rows[] = {
      {AlarmKind::Silence, 30000ms, "Silence on input for 30 s."},
      {AlarmKind::Silence, 30999ms, "Silence on input for 30 s."},
      {AlarmKind::SoundBack, 72000ms, "Sound is back after 1 min 12 s."},
      {AlarmKind::SoundBack, 120000ms, "Sound is back after 2 min."},
      {AlarmKind::SoundBack, 3605000ms, "Sound is back after 1 h 5 s."},
      {AlarmKind::SoundBack, 400ms, "Sound is back after 0 s."},
      {AlarmKind::Clipping, 10000ms, "Input clipping."},
  };
  for (const Row& row : rows) EXPECT_EQ(Notification::Alarm(row.kind, row.length).text, row.text);
}

}  // namespace
}  // namespace qv
