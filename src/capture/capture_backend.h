// What SoundInput needs from a sound system: open a device for a format, shape the device's
// buffering after the block size, start, and run the capture loop on the capture thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include "capture/capture_block_ring.h"
#include "capture/capture_error.h"
#include "capture/pcm_format.h"

namespace qv {

// A device that delivers nothing for this long counts as lost. Sound servers deliver at least
// every two seconds even from an idle source, so this leaves room for a busy machine.
inline constexpr int kCaptureStallMs = 10000;

// How many blocks the device hands over at a time (ALSA's period, the sound server's
// fragment): about kCapturePeriodMs of whole blocks, never fewer than two. Every delivery
// wakes the capture thread (and, through the sound server, the server and its client thread
// too), and costs more than the copy; a listener's player buffers seconds, so nothing is lost
// by getting the blocks a few at a time: 4 blocks of AAC-LC at 44.1 or 48 kHz, 2 of HE-AAC's
// longer ones. The level meters still get every block, in bursts of a period.
inline constexpr unsigned kCapturePeriodMs = 90;
inline constexpr size_t kMinCapturePeriodBlocks = 2;
constexpr size_t CapturePeriodBlocks(unsigned sampleRate, size_t blockFrames) {
  if (blockFrames == 0) return kMinCapturePeriodBlocks;
  const size_t target = static_cast<size_t>(sampleRate) * kCapturePeriodMs / 1000;
  return std::max(kMinCapturePeriodBlocks, (target + blockFrames / 2) / blockFrames);
}

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // Opens `device` for recording 16-bit PCM in `format`. None or OpenDevice (AllocBlocks when
  // the back end's own helpers cannot be allocated).
  virtual CaptureError OpenDevice(const std::string& device, const PcmFormat& format) = 0;
  // Sets the device's buffering so it delivers blockBytes at a time. None or PrepareBlock.
  virtual CaptureError PrepareBlocks(size_t blockBytes) = 0;
  // Starts recording (before the capture thread runs). None or StartDevice.
  virtual CaptureError StartDevice() = 0;
  // The capture thread's body: moves captured bytes into `ring` until `stop` is set (true) or
  // the device is lost (false): an error it cannot recover from, such as a USB device
  // unplugged or the sound server gone, or no data at all for kCaptureStallMs. Every wait
  // inside is bounded, and Wake cuts it short.
  virtual bool Run(CaptureBlockRing& ring, const std::atomic<bool>& stop) = 0;
  // Any thread: interrupts Run's current wait so it sees the stop flag at once.
  virtual void Wake() = 0;
  // Stops recording and releases the device. Only after Run has returned.
  virtual void CloseDevice() = 0;
};

}  // namespace qv
