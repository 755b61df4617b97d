// Sound input: the list of capture devices and one open capture stream that hands out
// 16-bit PCM in blocks of exactly the encoder's input block size.
//
// Two back ends share one interface. The sound server (PulseAudio, or PipeWire speaking its
// protocol) gives desktop users their sources by name, monitors of outputs included; ALSA
// reaches cards and PCMs defined in the ALSA configuration when no server runs, or when the
// operator wants a PCM of their own.
//
// Open and Start say why they failed with a CaptureError (capture/capture_error.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_block_ring.h"
#include "capture/capture_error.h"
#include "capture/pcm_format.h"

namespace qv {

class CaptureBackend;

struct SoundDevice {
  std::string name;  // what the list shows: the description
  std::string key;   // stable back-end id: "pulse:<source name>" or "alsa:<pcm name>"

  friend bool operator==(const SoundDevice&, const SoundDevice&) = default;
};

// Sound-server sources first (in the server's order), then ALSA PCMs (hint order). Names are
// unique: entries whose descriptions coincide get their back-end device name in brackets.
// Empty when there is no device at all; the front end then shows its "no device" entry.
//
// ALSA PCMs listed: those of snd_device_name_hint that can capture (IOID not "Output"), minus
// plugin definitions nobody records from directly: type null (it is not paced and would feed
// the encoder as fast as it reads), rate converters, channel up/down mixers, DSP filters,
// encoders to S/PDIF, dmix, and the bridges to OSS and JACK; and minus the output-only
// families of card PCMs (front, rear, side, center_lfe, surround*, iec958, spdif, hdmi, dmix,
// modem, phoneline). "default", hw/plughw/sysdefault/dsnoop of real cards and PCMs a user
// defined with a description hint are kept.
//
// One entry per input: when the sound server answers and its sources are listed, the ALSA
// PCMs that only lead into it are left out. Such a PCM is one whose capture, past the wrappers
// that merely pass it on (plug, asym's capture side), ends in the pulse plugin ("pulse" itself,
// and "default" or "sysdefault" where the ALSA configuration makes them that plugin, as the
// sound server's ALSA package does while a server runs), or in the pipewire plugin when the
// server that answered is PipeWire. Told from the ALSA configuration alone: nothing is opened.
// A plugin that names a server of its own in its definition may lead elsewhere and is kept.
// When no server answers, the pulse plugin's PCMs stay, their names followed by
// kNoServerLabel (" (sound server not running)"), unless the definition gives a fallback PCM
// the plugin opens instead. Leaving entries out moves the indexes of the ALSA entries behind
// them; indexes already depend on the machine and on whether the server runs (its sources come
// first), so a stored index was never more than this machine's current list position.
std::vector<SoundDevice> EnumerateSoundDevices();

// Resolves what an operator typed: a list index, a listed name, or a back end's own device
// name ("alsa:hw:0", "pulse:nullsink.monitor", or a bare ALSA PCM name such as "qvtest").
// nullopt when it matches nothing. A back end's prefixed name is taken as it stands, without
// listing any device (its name is then the bare device name). A bare ALSA PCM name the
// configuration defines resolves too, listed or not ("pulse" and "default" while the server's
// sources stand in for them).
std::optional<SoundDevice> ResolveSoundDevice(const std::string& text);

// The sound libraries' own diagnostics (ALSA prints them on stderr unless told otherwise) go
// to this function instead, one line each. Unset, they are dropped: the program's status
// lines say what went wrong in its own words. A front end sets it for a verbose mode.
using SoundLibraryLog = std::function<void(const std::string& line)>;
void SetSoundLibraryLog(SoundLibraryLog log);

inline constexpr int kCaptureBlockCount = 15;

// One capture stream. Every member is called from the owning (session) thread; only the
// BlockDone callback runs on the capture thread.
class SoundInput {
 public:
  // Called on the capture thread when block `index` holds `bytes` fresh bytes (always the
  // block size). It must only post (e.g. to the session's queue); it never blocks. Blocks
  // come in index order 0, 1, ..., 14, 0, ...; none is skipped.
  using BlockDone = std::function<void(int index, size_t bytes)>;
  // Called once on the capture thread when the device is lost (see CaptureBackend::Run);
  // nothing more comes until the input is closed and opened again. It must only post.
  using InputLost = std::function<void()>;

  SoundInput();
  ~SoundInput();  // Close()
  SoundInput(const SoundInput&) = delete;
  SoundInput& operator=(const SoundInput&) = delete;

  // Opens the device for 16-bit PCM in `format`, allocates kCaptureBlockCount blocks of
  // blockBytes each, all queued (free). Returns None, or OpenDevice, AllocBlocks or
  // PrepareBlock; on failure nothing stays open. An open stream is closed first.
  CaptureError Open(const std::string& deviceKey, const PcmFormat& format, size_t blockBytes,
           BlockDone onDone, InputLost onLost = {});
  // Starts recording and the capture thread: None or StartDevice.
  CaptureError Start();
  // The bytes of a handed-out block, valid between its "done" and Requeue; empty for any
  // other index and after Close (a "done" still queued from before a Close finds nothing).
  std::span<const uint8_t> Block(int index) const;
  // When the capture thread completed the block the calling thread last took with Block()
  // (of any input); see CaptureBlockRing::LastBlockFilledAt.
  static std::optional<std::chrono::steady_clock::time_point> LastBlockFilledAt() {
    return CaptureBlockRing::LastBlockFilledAt();
  }
  // Hands the block back to the capture thread.
  void Requeue(int index);
  // Stops the capture thread (promptly: it is woken, not waited out), joins it, closes the
  // device and frees the blocks. No BlockDone is called after it returns; a partly filled
  // block is dropped. Safe twice and before any Open.
  void Close();
  bool IsOpen() const;
  // Blocks of sound lost since Open: blocks read and discarded because the next block in
  // order was still with the session, plus overruns the device itself reported.
  uint64_t OverrunCount() const;

 private:
  std::unique_ptr<CaptureBackend> backend_;
  CaptureBlockRing ring_;
  InputLost onLost_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace qv
