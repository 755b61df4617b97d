#include "capture/alsa_capture.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

namespace qv {
namespace {

// Longest single wait of the capture thread. The stop event ends a wait at once and data
// ends it every block; this bound only matters if a plugin's poll descriptors never fire,
// and it is the grain of the stall check, far below kCaptureStallMs. Shorter would only wake
// an idle thread for nothing.
constexpr int kPollIntervalMs = 1000;
// Device-side buffer in periods (CapturePeriodBlocks each): one period can be read while the
// next fills, plus the time the capture thread may wait to be scheduled.
constexpr snd_pcm_uframes_t kDeviceBufferPeriods = 3;

// Longest chain of wrappers (plug, asym) followed to the plugin a capture ends up in; deeper
// than any real configuration, and a bound for one that refers to itself.
constexpr int kMaxWrapperDepth = 8;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using HintString = std::unique_ptr<char, FreeDeleter>;

struct HintsFree {
  void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};

struct ConfigUnref {
  void operator()(snd_config_t* top) const { snd_config_unref(top); }
};
using ConfigRef = std::unique_ptr<snd_config_t, ConfigUnref>;

struct ConfigDelete {
  void operator()(snd_config_t* node) const { snd_config_delete(node); }
};
using ConfigNode = std::unique_ptr<snd_config_t, ConfigDelete>;

ConfigRef GlobalConfig() {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0) return nullptr;
  return ConfigRef(top);
}

// The definition of a PCM with its arguments applied, as snd_pcm_open would see it.
ConfigNode PcmDefinition(snd_config_t* top, const std::string& pcm) {
  snd_config_t* node = nullptr;
  if (top == nullptr || snd_config_search_definition(top, "pcm", pcm.c_str(), &node) < 0) {
    return nullptr;
  }
  return ConfigNode(node);
}

std::string PcmType(snd_config_t* definition) {
  snd_config_t* typeNode = nullptr;
  const char* type = nullptr;
  if (snd_config_search(definition, "type", &typeNode) < 0 ||
      snd_config_get_string(typeNode, &type) < 0 || type == nullptr) {
    return {};
  }
  return type;
}

bool HasString(snd_config_t* node, const char* key) {
  snd_config_t* child = nullptr;
  const char* value = nullptr;
  return snd_config_search(node, key, &child) >= 0 && snd_config_get_string(child, &value) >= 0 &&
         value != nullptr && value[0] != '\0';
}

// The PCM a wrapper passes capture on to, from its slave field (`slave` of plug, `capture` of
// asym), as their own open would find it: a name refers to a pcm_slave definition, whose (or
// the inline slave's) `pcm` is a PCM's name or an inline definition. Null when the field is
// missing or does not resolve. Definitions looked up are kept alive in `owned`.
snd_config_t* SlavePcm(snd_config_t* top, snd_config_t* wrapper, const char* field,
                       std::vector<ConfigNode>& owned) {
  snd_config_t* slave = nullptr;
  if (snd_config_search(wrapper, field, &slave) < 0) return nullptr;
  const char* name = nullptr;
  if (snd_config_get_string(slave, &name) >= 0) {
    snd_config_t* definition = nullptr;
    if (name == nullptr || snd_config_search_definition(top, "pcm_slave", name, &definition) < 0) {
      return nullptr;
    }
    owned.emplace_back(definition);
    slave = definition;
  }
  snd_config_t* pcm = nullptr;
  if (snd_config_get_type(slave) != SND_CONFIG_TYPE_COMPOUND || snd_config_search(slave, "pcm", &pcm) < 0) {
    return nullptr;
  }
  if (snd_config_get_string(pcm, &name) >= 0) {
    if (name == nullptr) return nullptr;
    ConfigNode definition = PcmDefinition(top, name);
    if (!definition) return nullptr;
    owned.push_back(std::move(definition));
    return owned.back().get();
  }
  return snd_config_get_type(pcm) == SND_CONFIG_TYPE_COMPOUND ? pcm : nullptr;
}

// Fills the hint's type and the sound-server fields from the PCM's definition: the plugin at
// the end of its wrappers, which is what a capture from it would open. Read from the
// configuration only; nothing is opened.
void ReadDefinition(snd_config_t* top, snd_config_t* definition, AlsaPcmHint& hint) {
  std::vector<ConfigNode> owned;
  snd_config_t* node = definition;
  std::string type = PcmType(node);
  for (int depth = 0; depth < kMaxWrapperDepth; ++depth) {
    snd_config_t* next = nullptr;
    if (type == "plug") next = SlavePcm(top, node, "slave", owned);
    if (type == "asym") next = SlavePcm(top, node, "capture", owned);
    if (next == nullptr) break;
    // A slave without a type of its own cannot open: the wrapper is judged by its own type.
    std::string nextType = PcmType(next);
    if (nextType.empty()) break;
    node = next;
    type = std::move(nextType);
  }
  hint.type = type;
  hint.ownServer = HasString(node, "server");
  hint.hasFallback = HasString(node, "fallback");
}

// Every PCM of the name hints, with what its definition says.
std::vector<AlsaPcmHint> ReadPcmHints() {
  std::vector<AlsaPcmHint> records;
  void** raw = nullptr;
  if (snd_device_name_hint(-1, "pcm", &raw) < 0 || raw == nullptr) return records;
  std::unique_ptr<void*, HintsFree> hints(raw);
  ConfigRef top = GlobalConfig();

  for (void** hint = hints.get(); *hint != nullptr; ++hint) {
    HintString name(snd_device_name_get_hint(*hint, "NAME"));
    if (!name || name.get()[0] == '\0') continue;
    HintString desc(snd_device_name_get_hint(*hint, "DESC"));
    HintString ioid(snd_device_name_get_hint(*hint, "IOID"));
    AlsaPcmHint record;
    record.name = name.get();
    if (desc) record.description = desc.get();
    if (ioid) record.ioid = ioid.get();
    // A definition that does not resolve leaves the type empty: it cannot be opened either.
    if (ConfigNode definition = PcmDefinition(top.get(), record.name)) {
      ReadDefinition(top.get(), definition.get(), record);
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::mutex g_logMutex;
SoundLibraryLog g_log;

// ALSA's error hook: formats the message as ALSA would and hands it to the log, if any.
void AlsaErrorHandler(const char* file, int line, const char* function, int err, const char* format, ...) {
  std::lock_guard lock(g_logMutex);
  if (!g_log) return;
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // Some plugins end their message with a line break of their own; the log takes bare lines.
  for (size_t n = std::strlen(message); n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r'); --n) {
    message[n - 1] = '\0';
  }
  std::string text = std::string("ALSA: ") + (file ? file : "?") + ":" + std::to_string(line) + " (" +
                     (function ? function : "?") + ") " + message;
  if (err != 0) text += std::string(": ") + snd_strerror(err);
  g_log(text);
}

// Every way into ALSA goes through here first, so the library never writes to stderr itself.
void RouteAlsaMessages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&AlsaErrorHandler); });
}

}  // namespace

void SetSoundLibraryLog(SoundLibraryLog log) {
  RouteAlsaMessages();
  std::lock_guard lock(g_logMutex);
  g_log = std::move(log);
}

AlsaCapture::AlsaCapture() = default;
AlsaCapture::~AlsaCapture() { CloseDevice(); }

std::vector<SoundDevice> AlsaCapture::ListDevices(SoundServerKind server) {
  RouteAlsaMessages();
  const std::vector<AlsaPcmHint> hints = ReadPcmHints();
  return SelectAlsaInputs(hints, server);
}

bool AlsaCapture::PcmIsDefined(const std::string& pcm) {
  RouteAlsaMessages();
  if (pcm.empty()) return false;
  ConfigRef top = GlobalConfig();
  return PcmDefinition(top.get(), pcm) != nullptr;
}

CaptureError AlsaCapture::OpenDevice(const std::string& device, const PcmFormat& format) {
  RouteAlsaMessages();
  CloseDevice();
  if (format.bitsPerSample != 16 || format.channels == 0 ||
      format.sampleRate == 0) {
    return CaptureError::OpenDevice;
  }
  try {
    stopEvent_ = std::make_unique<Event>(Event::Mode::ManualReset);
  } catch (const std::system_error&) {
    return CaptureError::AllocBlocks;
  } catch (const std::bad_alloc&) {
    return CaptureError::AllocBlocks;
  }

  // Non-blocking: a card held by another program answers EBUSY at once instead of making the
  // session wait for it; reads never block either.
  snd_pcm_t* raw = nullptr;
  if (device.empty() ||
      snd_pcm_open(&raw, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) {
    CloseDevice();
    return CaptureError::OpenDevice;
  }
  pcm_.reset(raw);

  snd_pcm_hw_params_t* params = nullptr;
  if (snd_pcm_hw_params_malloc(&params) < 0) {
    CloseDevice();
    return CaptureError::AllocBlocks;
  }
  params_.reset(params);
  snd_pcm_t* pcm = pcm_.get();
  if (snd_pcm_hw_params_any(pcm, params) < 0 ||
      snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, params, format.channels) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, params, format.sampleRate, 0) < 0) {
    CloseDevice();
    return CaptureError::OpenDevice;
  }
  frameBytes_ = format.frameBytes();
  sampleRate_ = format.sampleRate;
  return CaptureError::None;
}

CaptureError AlsaCapture::PrepareBlocks(size_t blockBytes) {
  if (!pcm_ || !params_ || blockBytes == 0 || blockBytes % frameBytes_ != 0) {
    return CaptureError::PrepareBlock;
  }
  snd_pcm_t* pcm = pcm_.get();
  snd_pcm_hw_params_t* params = params_.get();
  const snd_pcm_uframes_t blockFrames = blockBytes / frameBytes_;
  snd_pcm_uframes_t period = blockFrames * CapturePeriodBlocks(sampleRate_, blockFrames);
  snd_pcm_uframes_t buffer = period * kDeviceBufferPeriods;
  int dir = 0;
  if (snd_pcm_hw_params_set_period_size_near(pcm, params, &period, &dir) < 0 ||
      snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer) < 0 ||
      snd_pcm_hw_params(pcm, params) < 0) {
    return CaptureError::PrepareBlock;
  }
  // snd_pcm_hw_params leaves the PCM prepared; say so explicitly for plugins that do not.
  if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED && snd_pcm_prepare(pcm) < 0) {
    return CaptureError::PrepareBlock;
  }
  try {
    pollFds_.assign(static_cast<size_t>(std::max(0, snd_pcm_poll_descriptors_count(pcm))) + 1, pollfd{});
  } catch (const std::bad_alloc&) {
    return CaptureError::PrepareBlock;
  }
  return CaptureError::None;
}

CaptureError AlsaCapture::StartDevice() {
  if (!pcm_ || snd_pcm_state(pcm_.get()) != SND_PCM_STATE_PREPARED) return CaptureError::StartDevice;
  return snd_pcm_start(pcm_.get()) < 0 ? CaptureError::StartDevice : CaptureError::None;
}

bool AlsaCapture::Recover(int error, CaptureBlockRing& ring) {
  snd_pcm_t* pcm = pcm_.get();
  switch (error) {
    case -EINTR:
    case -EAGAIN:
      return true;
    case -EPIPE:  // overrun: the device had no room; what it lost is gone
      ring.CountDeviceOverrun();
      [[fallthrough]];
    case -ESTRPIPE:  // suspended; resuming can wait without bound, preparing does not
      return snd_pcm_prepare(pcm) >= 0 && snd_pcm_start(pcm) >= 0;
    default:
      return false;
  }
}

void AlsaCapture::WaitForData() {
  snd_pcm_t* pcm = pcm_.get();
  const size_t count = static_cast<size_t>(std::max(0, snd_pcm_poll_descriptors_count(pcm)));
  // Stop event first, then the device's descriptors. The count does not change while the
  // device is open, so this grows once and then never allocates again.
  if (pollFds_.size() < count + 1) pollFds_.resize(count + 1);
  pollfd* fds = pollFds_.data();
  fds[0] = {stopEvent_->fd(), POLLIN, 0};
  const int filled =
      count > 0 ? snd_pcm_poll_descriptors(pcm, fds + 1, static_cast<unsigned>(count)) : 0;
  const int n = ::poll(fds, static_cast<nfds_t>(1 + std::max(0, filled)), kPollIntervalMs);
  if (n <= 0 || (fds[0].revents & POLLIN) != 0) return;
  if (filled > 0) {
    // Plugins (the sound server's among them) reset their wake-up descriptor here.
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm, fds + 1, static_cast<unsigned>(filled), &revents);
  }
}

bool AlsaCapture::Run(CaptureBlockRing& ring, const std::atomic<bool>& stop) {
  snd_pcm_t* pcm = pcm_.get();
  if (pcm == nullptr) return false;
  auto lastData = std::chrono::steady_clock::now();
  while (!stop.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() - lastData > std::chrono::milliseconds(kCaptureStallMs)) return false;
    // One read takes everything the device has, up to all the free blocks in a row: with
    // plugins (the sound server's among them) every call is a lock and a round of library
    // calls, so a wake-up asks the device as few times as it can.
    const std::span<uint8_t> target = ring.WriteTarget();
    const snd_pcm_uframes_t frames = target.size() / frameBytes_;
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm, target.data(), frames);
    if (got == -EAGAIN || got == 0) {
      WaitForData();
    } else if (got < 0) {
      // The device is gone (unplugged, server lost) unless the error is one that recovers.
      if (!Recover(static_cast<int>(got), ring)) return false;
    } else {
      ring.Commit(static_cast<size_t>(got) * frameBytes_);
      lastData = std::chrono::steady_clock::now();
      // Less than asked for: the device is empty for now. Its descriptors fire once the next
      // period is complete (at once if it already is).
      if (static_cast<snd_pcm_uframes_t>(got) < frames) WaitForData();
    }
  }
  return true;
}

void AlsaCapture::Wake() {
  if (stopEvent_) stopEvent_->Set();
}

void AlsaCapture::CloseDevice() {
  if (pcm_) snd_pcm_drop(pcm_.get());
  params_.reset();
  pcm_.reset();
  stopEvent_.reset();
  pollFds_.clear();
  frameBytes_ = 0;
  sampleRate_ = 0;
}

}  // namespace qv
