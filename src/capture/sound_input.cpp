/*
 * Turns what an operator typed into a device key and runs one capture stream from such a key. The
 * key's prefix picks the back end in Open, which readies device, blocks and buffering in that
 * order; Start then hands ring_ to the back end's Run on a new thread, while the owner reads
 * blocks and requeues them. That thread uses backend_ and ring_ until it ends, so Close joins it
 * before releasing either. Open and the destructor both go through Close.
 */
#include "capture/sound_input.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include "capture/alsa_capture.h"
#include "capture/pulse_capture.h"

namespace qv {
namespace {

constexpr std::string_view kAlsaPrefix = "alsa:";
constexpr std::string_view kPulsePrefix = "pulse:";

// Gives every entry whose description another entry shares its device name in brackets,
// so the list never holds two equal names and the order stays as it was.
void Disambiguate(std::vector<SoundDevice>& devices) {
  std::map<std::string, int> uses;
  // Counted before any name changes, so the first of two equal entries is renamed as well as the
  // second.
  for (const SoundDevice& d : devices) ++uses[d.name];
  for (SoundDevice& d : devices) {
    if (uses[d.name] < 2) continue;
    const std::string_view key = d.key;
    // Cuts at the first colon only: of two entries named "Mic", the one with key "alsa:hw:0"
    // becomes "Mic (hw:0)".
    const std::string_view id = key.substr(key.find(':') + 1);
    d.name += " (" + std::string(id) + ")";
  }
}

// The whole text must be a number: "12" gives 12, while "", "-1", "3x" and a value too large for
// int give nullopt and are then tried as names.
std::optional<int> ParseIndex(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::vector<SoundDevice> EnumerateSoundDevices() {
  // Asked first, since the ALSA listing depends on which server answered.
  PulseCapture::SourceListing listing = PulseCapture::ListSources();
  std::vector<SoundDevice> devices = std::move(listing.sources);
  const std::vector<SoundDevice> alsa = AlsaCapture::ListDevices(listing.server);
  devices.insert(devices.end(), alsa.begin(), alsa.end());
  Disambiguate(devices);
  return devices;
}

std::optional<SoundDevice> ResolveSoundDevice(const std::string& text) {
  // A back end's own device name needs no list (callers want its key): listing would ask the
  // sound server, loading its client library into an encoder that captures from an ALSA card.
  const bool alsaKey = text.starts_with(kAlsaPrefix);
  if (alsaKey || text.starts_with(kPulsePrefix)) {
    // Listed or not (a card PCM with arguments, a source that appears later): taken as given;
    // Open tells whether it exists.
    const std::string id = text.substr((alsaKey ? kAlsaPrefix : kPulsePrefix).size());
    if (id.empty()) return std::nullopt;
    return SoundDevice{id, text};
  }
  const std::vector<SoundDevice> devices = EnumerateSoundDevices();
  if (const std::optional<int> index = ParseIndex(text)) {
    if (*index < static_cast<int>(devices.size())) return devices[static_cast<size_t>(*index)];
    // A number beyond the list ends here and is not tried as a name.
    return std::nullopt;
  }
  for (const SoundDevice& d : devices) {
    if (d.name == text) return d;
  }
  for (const SoundDevice& d : devices) {
    if (d.key == std::string(kAlsaPrefix) + text || d.key == std::string(kPulsePrefix) + text) {
      return d;
    }
  }
  if (AlsaCapture::PcmIsDefined(text)) return SoundDevice{text, std::string(kAlsaPrefix) + text};
  return std::nullopt;
}

SoundInput::SoundInput() = default;
SoundInput::~SoundInput() { Close(); }

CaptureError SoundInput::Open(const std::string& deviceKey, const PcmFormat& format, size_t blockBytes,
                     BlockDone onDone, InputLost onLost) {
  Close();
  onLost_ = std::move(onLost);
  std::string device;
  if (deviceKey.starts_with(kAlsaPrefix)) {
    device = deviceKey.substr(kAlsaPrefix.size());
    backend_ = std::make_unique<AlsaCapture>();
  } else if (deviceKey.starts_with(kPulsePrefix)) {
    device = deviceKey.substr(kPulsePrefix.size());
    backend_ = std::make_unique<PulseCapture>();
  } else {
    return CaptureError::OpenDevice;
  }

  CaptureError status = backend_->OpenDevice(device, format);
  if (status == CaptureError::None && !ring_.Allocate(kCaptureBlockCount, blockBytes, std::move(onDone))) {
    status = CaptureError::AllocBlocks;
  }
  if (status == CaptureError::None) status = backend_->PrepareBlocks(blockBytes);
  if (status != CaptureError::None) Close();
  return status;
}

CaptureError SoundInput::Start() {
  // A thread that ended on a lost device stays joinable, so another Start is refused until Close
  // has joined it.
  if (!backend_ || !ring_.IsAllocated() || thread_.joinable()) return CaptureError::StartDevice;
  if (backend_->StartDevice() != CaptureError::None) return CaptureError::StartDevice;
  // Close leaves the flag set, so it is cleared before the new thread can read it.
  stop_.store(false, std::memory_order_release);
  try {
    thread_ = std::thread([this] {
      // Run returning false after a requested stop is not reported as a loss.
      if (!backend_->Run(ring_, stop_) && !stop_.load(std::memory_order_acquire) && onLost_) onLost_();
    });
  } catch (const std::system_error&) {
    return CaptureError::StartDevice;
  }
  return CaptureError::None;
}

std::span<const uint8_t> SoundInput::Block(int index) const { return ring_.Block(index); }

void SoundInput::Requeue(int index) { ring_.Requeue(index); }

void SoundInput::Close() {
  if (thread_.joinable()) {
    // Set before waking: woken first, the thread could still read false and go back to waiting.
    stop_.store(true, std::memory_order_release);
    backend_->Wake();
    thread_.join();
  }
  if (backend_) {
    backend_->CloseDevice();
    backend_.reset();
  }
  ring_.Free();
}

bool SoundInput::IsOpen() const { return backend_ != nullptr; }

uint64_t SoundInput::OverrunCount() const { return ring_.OverrunCount(); }

}  // namespace qv
