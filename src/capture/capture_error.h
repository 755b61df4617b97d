// Why a sound input could not be opened or started. The session reports these unchanged, so
// their numbers are the ones of its error table (session/session_event.h), beside its own.
#pragma once

namespace qv {

enum class CaptureError {
  None = 0,
  // The device cannot be opened for recording in the requested format: an unknown key or back
  // end, an ALSA PCM that does not exist or is busy (snd_pcm_open fails), a sound server that
  // is not reachable within 2 s, a source the server does not know, or a format the device
  // refuses (access, S16_LE, channel count, exact rate), or a format that is not 16-bit PCM.
  OpenDevice = 10,
  // The 15 blocks (15 x block size, zero-filled) or the capture thread's wake-up descriptor
  // cannot be allocated.
  AllocBlocks = 11,
  // The device refuses buffering shaped after the block: a block size that is zero or not a
  // whole number of frames, ALSA period/buffer sizes or software parameters refused,
  // snd_pcm_prepare failing, or the server refusing the record stream with that fragment size.
  PrepareBlock = 12,
  // (13 has no cause here: handing a block back is a flag inside this process, not a request
  // to the device, so it cannot fail.)
  // Recording cannot start: Start without a successful Open, snd_pcm_start failing, the server
  // not uncorking the stream, or the capture thread not being created.
  StartDevice = 14,
};

}  // namespace qv
