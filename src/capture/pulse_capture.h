// The sound-server back end (PulseAudio, and PipeWire through its PulseAudio protocol): one
// record stream from a named source, its main loop iterated by the capture thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/alsa_input_filter.h"
#include "capture/capture_backend.h"
#include "capture/pulse_connection.h"
#include "capture/pulse_library.h"
#include "capture/sound_input.h"

namespace qv {

class PulseCapture final : public CaptureBackend {
 public:
  PulseCapture();
  ~PulseCapture() override;

  struct SourceListing {
    // Who answered; None when no server answered within the bound or the listing failed
    // (then `sources` is empty).
    SoundServerKind server = SoundServerKind::None;
    // In the server's own order, monitors included, named by description; keys are
    // "pulse:<source name>".
    std::vector<SoundDevice> sources;
  };
  // The server's sources, and which server gave them.
  static SourceListing ListSources();

  CaptureError OpenDevice(const std::string& device, const PcmFormat& format) override;
  CaptureError PrepareBlocks(size_t blockBytes) override;
  CaptureError StartDevice() override;
  bool Run(CaptureBlockRing& ring, const std::atomic<bool>& stop) override;
  void Wake() override;
  void CloseDevice() override;

 private:
  struct StreamRelease {
    void operator()(pa_stream* s) const {
      Pulse().pa_stream_disconnect(s);
      Pulse().pa_stream_unref(s);
    }
  };

  // The stream's read callback, run inside the loop's dispatch when data came: moves the
  // `readable` bytes the stream holds into ring_.
  static void OnReadable(pa_stream* s, size_t readable, void* self);
  // Moves up to about `readable` bytes (whole chunks) into the ring; false when the stream
  // failed.
  bool Drain(size_t readable);

  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<pa_stream, StreamRelease> stream_;
  std::string source_;
  pa_sample_spec spec_{};
  // Set for the span of Run: where the read callback puts the data, and what it reports.
  CaptureBlockRing* ring_ = nullptr;
  size_t drained_ = 0;
  bool readFailed_ = false;
};

}  // namespace qv
