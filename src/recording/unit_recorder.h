// The stream's own archive: every unit the stream sends also goes to a local .aac file, so the
// recording holds exactly what listeners heard. The HTTP family's units are ADTS frames already
// and are written as they are; the RTP family's raw access units get an ADTS header each.
//
// The stream's thread only copies each unit into a bounded queue; a writer thread of the
// recorder's own makes folders, opens files and writes. Whatever goes wrong on the disk stops
// the recording, never the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "encoder/adts_header.h"
#include "encoder/encoder_preset.h"
#include "recording/recording_path.h"

namespace qv {

inline constexpr int kDefaultSplitMinutes = 60;

struct RecordingConfig {
  // "~/" at the start is the home folder, "{name}" the stream name made safe for a path, and
  // strftime codes are filled in from the local time at which a file begins. Empty: the
  // default. A pattern without a leading '/' or "~/" is relative to the working folder.
  std::string pattern{kDefaultRecordingPattern};
  std::string streamName;
  // "{output}": the output whose units these are (its name made safe for a path, as the
  // stream name is); a stream with one output has none, which reads as "main".
  std::string outputName;
  // A new file every this many minutes from Begin on (at most a year); 0 = one file for the
  // whole stream.
  int splitMinutes = kDefaultSplitMinutes;
  // kOutputAdts: the units are ADTS frames. kOutputRawAccessUnits: raw access units, written
  // with an ADTS header made from audioConfig, the hex AudioSpecificConfig the encoder
  // publishes (AacEncoder::ConfigString).
  OutputFormat unitFormat = kOutputAdts;
  std::string audioConfig;
};

class UnitRecorder {
 public:
  using Clock = std::chrono::system_clock;
  // One text, at most once per recording, when the recording stops by a failure. Runs on the
  // writer thread (on the caller's for a failure of Begin or End itself); it should only post.
  using StatusHandler = std::function<void(const std::string& text)>;
  // The path of each new file once it is open ("Recording to ..."). Writer thread; only posts.
  using FileHandler = std::function<void(const std::string& path)>;

  // Queue bound: ten seconds of the highest preset (320 kbps = 40000 bytes/s, so 400000
  // bytes; with the ADTS headers and the queue's 4-byte length of each of about 430 units,
  // under 405000), rounded up to 512 KiB for the encoder's bit reservoir peaks. A disk that
  // cannot take that much in that time is not keeping up with the stream, and the recording
  // stops rather than let the stream's memory grow.
  static constexpr size_t kQueueBytes = 512 * 1024;
  // How long End waits for the writer to put the queue on disk and close the file.
  static constexpr int kEndWaitMs = 2000;
  // How often an idle writer looks again without being woken (all its waits are bounded).
  static constexpr int kWriterIdleWaitMs = 1000;
  // Numbered names tried after the pattern's own before giving up.
  static constexpr int kMaxNumberedNames = 999;

  explicit UnitRecorder(StatusHandler onStatus, FileHandler onFile = {});
  ~UnitRecorder();  // Ends.
  UnitRecorder(const UnitRecorder&) = delete;
  UnitRecorder& operator=(const UnitRecorder&) = delete;

  // Begin, Append and End come from one thread at a time (the stream's).
  //
  // Starts a recording at the stream's start, now (a running one is ended first). Nothing
  // touches the disk until the first unit. False, with a status text, when the units cannot be
  // recorded (raw units with a configuration ADTS cannot describe; no writer thread).
  bool Begin(const RecordingConfig& config) { return Begin(config, Clock::now()); }
  bool Begin(const RecordingConfig& config, Clock::time_point now);
  // Queues a copy of one unit the stream has sent; never blocks on the disk and never fails
  // the caller. The first unit after Begin and the first at or after each split point start a
  // new file. A unit sent at a time before the current file's period (the clock was set back)
  // starts the period again from then.
  void Append(std::span<const uint8_t> unit) { Append(unit, Clock::now()); }
  void Append(std::span<const uint8_t> unit, Clock::time_point now);
  // Writes what is queued, closes the file and ends the writer, waiting at most kEndWaitMs: a
  // writer stuck on the disk is left behind with a status text (once its stuck call returns it
  // writes and reports nothing more, and ends). Safe to call more than once and without Begin.
  void End();

  // The file being written; empty before the first unit, after a failure and after End.
  // Any thread.
  std::string CurrentPath() const;

 private:
  class Writer;
  struct PathBox;

  void Report(const std::string& text) const;

  StatusHandler onStatus_;
  FileHandler onFile_;
  // Written by the writer, read by CurrentPath; outlives every writer of this recorder.
  std::shared_ptr<PathBox> path_;
  std::shared_ptr<Writer> writer_;  // shared with its thread, which may outlive an End
  std::thread thread_;
  std::optional<AdtsHeader> header_;  // set when the units get an ADTS header on the way in
  bool needFile_ = false;
  Clock::duration split_{};
  Clock::time_point nextSplit_{};
};

}  // namespace qv
