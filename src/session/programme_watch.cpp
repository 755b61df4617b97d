/*
 * Turns captured PCM blocks into silence, sound-back and clipping alarms. Add advances a frame
 * count, measures the block through the meter or by its raw peak, and feeds the two rules, which
 * keep their own state between calls. Time comes from counted audio, so blocks must arrive in
 * capture order. Status reads what the last Add left and changes nothing.
 */
#include "session/programme_watch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv {

namespace {

using std::chrono::milliseconds;

// The short-term loudness' window, in the meter's steps.
constexpr uint64_t kShortTermSteps = LoudnessMeter::kShortTermSteps;
constexpr milliseconds kStep = LoudnessMeter::kStep;

}  // namespace

std::optional<ProgrammeAlarm> SilenceRule::Judge(milliseconds start, milliseconds end, bool quiet) {
  if (quiet) {
    if (!inRun_) {
      inRun_ = true;
      runStart_ = start;
    }
    lastEnd_ = end;
    // A loud moment inside the silence ends nothing unless it holds.
    soundSince_.reset();
    // The length runs from the start of the first quiet stretch. With a 30 s limit and a run
    // starting at 10 s, the stretch ending at 40 s raises the alarm; alarmed_ then keeps later
    // ones from repeating it.
    if (!alarmed_ && end - runStart_ >= alarmAfter_) {
      alarmed_ = true;
      return ProgrammeAlarm{AlarmKind::Silence, end - runStart_};
    }
    return std::nullopt;
  }
  if (!inRun_) return std::nullopt;
  // Before the alarm, one loud stretch is enough to drop the run, and the next quiet one starts
  // counting afresh.
  if (!alarmed_) {
    inRun_ = false;
    return std::nullopt;
  }
  if (!soundSince_) soundSince_ = end;
  if (end - *soundSince_ < kSoundBackAfter) return std::nullopt;
  // The holding time is not counted as silence: a run from 10 s whose first loud stretch ends at
  // 50 s is closed at 52 s and reported as 40 s.
  const milliseconds silentFor = *soundSince_ - runStart_;
  inRun_ = false;
  alarmed_ = false;
  soundSince_.reset();
  return ProgrammeAlarm{AlarmKind::SoundBack, silentFor};
}

std::optional<ProgrammeAlarm> ClippingRule::Judge(milliseconds end, double peakDb) {
  while (!clipped_.empty() && end - clipped_.front() >= kClippingWindow) clipped_.pop_front();
  if (peakDb < kClippingDb) return std::nullopt;
  clipped_.push_back(end);
  // The eleventh clipped block in the window is the first that can raise an alarm.
  if (clipped_.size() <= kClippingBlocks) return std::nullopt;
  // Blocks held back here stay in the window, so clipping that goes on can alarm as soon as the
  // repeat time is over.
  if (lastAlarm_ && end - *lastAlarm_ < kClippingRepeat) return std::nullopt;
  lastAlarm_ = end;
  ++alarms_;
  clipped_.clear();
  return ProgrammeAlarm{AlarmKind::Clipping, kClippingWindow};
}

ProgrammeWatch::ProgrammeWatch(const AlarmConfig& config, const PcmFormat& format)
    : config_(config),
      format_(format),
      meter_(config.loudness ? LoudnessMeter::Create(format, config.truePeak) : nullptr),
      silence_(std::chrono::seconds(std::clamp(config.silenceSeconds, kMinSilenceSeconds, kMaxSilenceSeconds))) {
  // Measured but nothing heard yet: every figure unknown, which is not the same as loudness off.
  if (meter_) reading_ = meter_->Read();
}

// Converts the running total, not each block, so rounding does not add up: at 44100 Hz ten blocks
// of 1024 frames end at 232 ms, not at ten times 23.
milliseconds ProgrammeWatch::AudioTime(uint64_t frames) const {
  return format_.sampleRate == 0 ? milliseconds{0} : milliseconds(frames * 1000 / format_.sampleRate);
}

std::optional<double> ProgrammeWatch::BlockPeakDb(std::span<const uint8_t> pcm) const {
  int peak = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const int sample = static_cast<int16_t>(static_cast<uint16_t>(pcm[i] | (pcm[i + 1] << 8)));
    peak = std::max(peak, std::abs(sample));
  }
  // The logarithm of zero is no usable level, hence nullopt. A peak of 16384 gives about -6.0
  // dBFS, and -32768 gives exactly 0.
  return peak > 0 ? std::optional<double>(20.0 * std::log10(peak / 32768.0)) : std::nullopt;
}

std::vector<ProgrammeAlarm> ProgrammeWatch::Add(std::span<const uint8_t> pcm) {
  std::vector<ProgrammeAlarm> alarms;
  const size_t frameBytes = format_.frameBytes();
  if (frameBytes == 0) return alarms;
  const milliseconds start = AudioTime(frames_);
  frames_ += pcm.size() / frameBytes;
  const milliseconds end = AudioTime(frames_);
  const double threshold = std::clamp(config_.silenceThreshold, kMinSilenceThreshold, kMaxSilenceThreshold);

  std::optional<double> peakDb;
  if (meter_) {
    meter_->Add(pcm);
    reading_ = meter_->Read();
    for (const auto& channel : reading_->lastAddPeakDb) {
      if (channel && (!peakDb || *channel > *peakDb)) peakDb = channel;
    }
  } else {
    peakDb = BlockPeakDb(pcm);
  }

  if (config_.silenceAlarm) {
    std::optional<ProgrammeAlarm> alarm;
    if (meter_) {
      // Each short-term window once, as its last step ends; the first three seconds have none.
      if (reading_->steps != judgedSteps_ && reading_->steps >= kShortTermSteps) {
        judgedSteps_ = reading_->steps;
        const milliseconds windowEnd = kStep * static_cast<int64_t>(reading_->steps);
        // Once a full window has been measured, a missing loudness means silence. A value equal to
        // the threshold counts as sound.
        const bool quiet = !reading_->shortTermLufs || *reading_->shortTermLufs < threshold;
        alarm = silence_.Judge(windowEnd - kStep * static_cast<int64_t>(kShortTermSteps), windowEnd, quiet);
      }
    } else {
      alarm = silence_.Judge(start, end, !peakDb || *peakDb < threshold);
    }
    if (alarm) alarms.push_back(*alarm);
  }
  // A block without a peak cannot clip; expired entries wait for the rule's next call.
  if (config_.clippingAlarm && peakDb) {
    if (const auto alarm = clipping_.Judge(end, *peakDb)) alarms.push_back(*alarm);
  }
  return alarms;
}

ProgrammeStatus ProgrammeWatch::Status() const {
  ProgrammeStatus status;
  status.loudness = reading_;
  status.silent = silence_.alarmed();
  status.silentFor = silence_.silentFor();
  status.clippingAlarms = clipping_.alarms();
  status.measured = AudioTime(frames_);
  status.channels = format_.channels;
  return status;
}

}  // namespace qv
