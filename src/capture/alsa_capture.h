// The ALSA back end: capture from any PCM of the ALSA configuration (cards, plugins, a user's
// own definitions), non-blocking, with the device's poll descriptors and a stop event in one
// bounded poll.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/alsa_input_filter.h"
#include "capture/capture_backend.h"
#include "capture/sound_input.h"
#include "platform/event.h"

namespace qv {

class AlsaCapture final : public CaptureBackend {
 public:
  AlsaCapture();
  ~AlsaCapture() override;

  // Capture PCMs of the device name hints a person would pick, in hint order (rules in
  // sound_input.h, applied by SelectAlsaInputs). Keys are "alsa:<pcm name>", names the first
  // line of the description. `server` is what answered when the server's sources were listed:
  // routes into it are left out, or labelled when none answered.
  static std::vector<SoundDevice> ListDevices(SoundServerKind server);
  // True when the ALSA configuration defines `pcm` (with its arguments, e.g. "hw:0").
  static bool PcmIsDefined(const std::string& pcm);

  CaptureError OpenDevice(const std::string& device, const PcmFormat& format) override;
  CaptureError PrepareBlocks(size_t blockBytes) override;
  CaptureError StartDevice() override;
  bool Run(CaptureBlockRing& ring, const std::atomic<bool>& stop) override;
  void Wake() override;
  void CloseDevice() override;

 private:
  struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
  };
  struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
  };

  // Brings the PCM back after an error of a read; false when it cannot be recovered.
  bool Recover(int error, CaptureBlockRing& ring);
  // Waits until the device may have data, the stop event is set, or the poll interval ends.
  void WaitForData();

  std::unique_ptr<snd_pcm_t, PcmCloser> pcm_;
  // Narrowed to access, format, channels and rate by OpenDevice; PrepareBlocks adds the sizes.
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> params_;
  size_t frameBytes_ = 0;
  unsigned sampleRate_ = 0;
  std::unique_ptr<Event> stopEvent_;
  // The stop event's descriptor and the device's, sized once so a wait allocates nothing.
  std::vector<pollfd> pollFds_;
};

}  // namespace qv
