// Watches the programme for dead air and for a clipping input: the loudness meter (or, with
// loudness off, the blocks' peaks) judged block by block on the session's thread, in audio
// time, so a stream that reconnects or a machine that stalls for a moment counts the audio
// it measured, not the clock on the wall.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/pcm_format.h"
#include "encoder/loudness_meter.h"
#include "session/session_event.h"

namespace qv {

// The silence alarm's threshold: LUFS of the short-term loudness, or dBFS of both peaks with
// loudness off. Below -90 a 16-bit input's own noise would never count as silence; above -10
// music would.
inline constexpr int kDefaultSilenceThreshold = -50;
inline constexpr int kMinSilenceThreshold = -90;
inline constexpr int kMaxSilenceThreshold = -10;
// How long the programme stays below it before the alarm, in seconds.
inline constexpr int kDefaultSilenceSeconds = 30;
inline constexpr int kMinSilenceSeconds = 5;
inline constexpr int kMaxSilenceSeconds = 3600;
// Sound must hold this long before the alarm ends: a lone word in the dead air is no recovery.
inline constexpr std::chrono::milliseconds kSoundBackAfter{2000};
// A block whose peak reaches this counts as clipped; more than kClippingBlocks of them within
// kClippingWindow raise the clipping alarm, at most once per kClippingRepeat.
inline constexpr double kClippingDb = -0.1;
inline constexpr size_t kClippingBlocks = 10;
inline constexpr std::chrono::milliseconds kClippingWindow{10000};
inline constexpr std::chrono::milliseconds kClippingRepeat{60000};

// What the operator set for the watch.
struct AlarmConfig {
  // Measure loudness (EBU R128). Off: nothing is measured but the blocks' peaks, and silence is
  // judged by them.
  bool loudness = true;
  // The peaks as true peaks (4x oversampled, dBTP) rather than sample peaks: the oversampling
  // costs about a third of an encode, so it is off unless asked for.
  bool truePeak = false;
  int silenceThreshold = kDefaultSilenceThreshold;
  int silenceSeconds = kDefaultSilenceSeconds;
  bool silenceAlarm = true;
  bool clippingAlarm = true;
  // The commands run when the silence alarm goes off and when sound is back, as the operator
  // typed them (split into words without a shell when run); "" for none.
  std::string onSilence;
  std::string onSound;

  friend bool operator==(const AlarmConfig&, const AlarmConfig&) = default;
};

// The programme as the statistics show it.
struct ProgrammeStatus {
  // nullopt while loudness is off (or its meter could not be made).
  std::optional<LoudnessReading> loudness;
  // The silence alarm stands.
  bool silent = false;
  // How long the programme has been below the threshold, alarm or not; 0 while it is not.
  std::chrono::milliseconds silentFor{0};
  // Clipping alarms raised since ENCODE.
  uint64_t clippingAlarms = 0;
  // Audio measured since ENCODE.
  std::chrono::milliseconds measured{0};
  // The capture's channels: a reading's peaks past them are no channel, not one still silent.
  uint16_t channels = 0;
};

struct ProgrammeAlarm {
  AlarmKind kind = AlarmKind::Silence;
  std::chrono::milliseconds length{0};  // as Notification::alarmLength
};

// The rules alone, fed with judged stretches of audio; no meter, no clock.
class SilenceRule {
 public:
  explicit SilenceRule(std::chrono::milliseconds alarmAfter) : alarmAfter_(alarmAfter) {}
  // The programme from `start` to `end` (audio time) was below the threshold or not. Stretches
  // come in order and may overlap (the short-term windows do); a silent run is the union of its
  // quiet stretches and ends at the end of the first loud one after them.
  std::optional<ProgrammeAlarm> Judge(std::chrono::milliseconds start, std::chrono::milliseconds end, bool quiet);
  bool alarmed() const { return alarmed_; }
  std::chrono::milliseconds silentFor() const { return inRun_ ? lastEnd_ - runStart_ : std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds alarmAfter_;
  bool inRun_ = false;
  bool alarmed_ = false;
  std::chrono::milliseconds runStart_{0};
  std::chrono::milliseconds lastEnd_{0};
  // While alarmed: when the first loud stretch after the silence ended.
  std::optional<std::chrono::milliseconds> soundSince_;
};

class ClippingRule {
 public:
  // A block ending at `end` peaked at `peakDb` (its loudest channel).
  std::optional<ProgrammeAlarm> Judge(std::chrono::milliseconds end, double peakDb);
  uint64_t alarms() const { return alarms_; }

 private:
  std::deque<std::chrono::milliseconds> clipped_;  // ends of the clipped blocks in the window
  std::optional<std::chrono::milliseconds> lastAlarm_;
  uint64_t alarms_ = 0;
};

// The meter and the rules together, for one stream from ENCODE to STOP.
class ProgrammeWatch {
 public:
  // `format` is the capture's (16-bit, 1 or 2 channels). Loudness that cannot be measured
  // (its meter not made) falls back to the peaks.
  ProgrammeWatch(const AlarmConfig& config, const PcmFormat& format);
  // One captured block; the alarms it raised, in order.
  std::vector<ProgrammeAlarm> Add(std::span<const uint8_t> pcm);
  ProgrammeStatus Status() const;

 private:
  // The loudest channel's peak of a block of 16-bit little-endian PCM, in dBFS; nullopt for
  // digital silence.
  std::optional<double> BlockPeakDb(std::span<const uint8_t> pcm) const;
  std::chrono::milliseconds AudioTime(uint64_t frames) const;

  AlarmConfig config_;
  PcmFormat format_;
  std::unique_ptr<LoudnessMeter> meter_;
  std::optional<LoudnessReading> reading_;
  SilenceRule silence_;
  ClippingRule clipping_;
  uint64_t frames_ = 0;
  uint64_t judgedSteps_ = 0;
};

}  // namespace qv
