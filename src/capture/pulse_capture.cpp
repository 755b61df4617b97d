#include "capture/pulse_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

namespace qv {
namespace {

// A local server answers in milliseconds; the bound keeps a hung one from freezing the
// dialog's start-up or the session's start.
constexpr int kServerTimeoutMs = 2000;
// Longest single wait of the capture thread; Wake ends it at once and data every block. It
// is the grain of the stall check, far below kCaptureStallMs; shorter would only wake an
// idle thread for nothing.
constexpr int kPollIntervalMs = 1000;
constexpr char kClientName[] = "Sound input";

bool StreamFailed(pa_stream* s) { return !PA_STREAM_IS_GOOD(Pulse().pa_stream_get_state(s)); }

}  // namespace

PulseCapture::PulseCapture() = default;
PulseCapture::~PulseCapture() { CloseDevice(); }

PulseCapture::SourceListing PulseCapture::ListSources() {
  SourceListing result;
  PulseConnection connection;
  if (!connection.Connect(kClientName, kServerTimeoutMs)) return result;
  struct Listing {
    std::vector<SoundDevice>* out;
    bool complete = false;
  } listing{&result.sources};
  pa_operation* op = Pulse().pa_context_get_source_info_list(
      connection.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* l = static_cast<Listing*>(user);
        if (eol != 0) {
          l->complete = eol > 0;
          return;
        }
        if (info == nullptr || info->name == nullptr) return;
        const std::string name = info->name;
        const std::string shown =
            info->description != nullptr && info->description[0] != '\0' ? info->description
                                                                            : name;
        l->out->push_back({shown, "pulse:" + name});
      },
      &listing);
  if (!connection.Complete(op, kServerTimeoutMs) || !listing.complete) {
    result.sources.clear();
    return result;
  }
  // PipeWire names itself in the server name it gives over this protocol ("PulseAudio (on
  // PipeWire 0.3.65)"); the ALSA list needs to know whether its pipewire plugin leads here
  // too. A server that lists its sources but not its name is taken for PulseAudio.
  struct Info {
    bool pipeWire = false;
  } info;
  op = Pulse().pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* server, void* user) {
        if (server == nullptr || server->server_name == nullptr) return;
        static_cast<Info*>(user)->pipeWire =
            std::string_view(server->server_name).find("PipeWire") != std::string_view::npos;
      },
      &info);
  connection.Complete(op, kServerTimeoutMs);
  result.server = info.pipeWire ? SoundServerKind::PipeWire : SoundServerKind::PulseAudio;
  return result;
}

CaptureError PulseCapture::OpenDevice(const std::string& device, const PcmFormat& format) {
  CloseDevice();
  spec_ = {PA_SAMPLE_S16LE, format.sampleRate, static_cast<uint8_t>(format.channels)};
  // Without the client library no sound server can be reached: as when none runs.
  if (LoadPulse() == nullptr || format.bitsPerSample != 16 || format.channels > PA_CHANNELS_MAX ||
      !Pulse().pa_sample_spec_valid(&spec_) || device.empty()) {
    return CaptureError::OpenDevice;
  }
  connection_ = std::make_unique<PulseConnection>();
  if (!connection_->Connect(kClientName, kServerTimeoutMs)) {
    CloseDevice();
    return CaptureError::OpenDevice;
  }
  // Ask for the source first: a record stream on an unknown source would fail later and
  // less clearly.
  struct Lookup {
    bool found = false;
  } lookup;
  pa_operation* op = Pulse().pa_context_get_source_info_by_name(
      connection_->context(), device.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* user) {
        if (eol == 0 && info != nullptr) static_cast<Lookup*>(user)->found = true;
      },
      &lookup);
  if (!connection_->Complete(op, kServerTimeoutMs) || !lookup.found) {
    CloseDevice();
    return CaptureError::OpenDevice;
  }
  source_ = device;
  return CaptureError::None;
}

CaptureError PulseCapture::PrepareBlocks(size_t blockBytes) {
  if (!connection_ || blockBytes == 0 || blockBytes % Pulse().pa_frame_size(&spec_) != 0 ||
      blockBytes > UINT32_MAX) {
    return CaptureError::PrepareBlock;
  }
  stream_.reset(Pulse().pa_stream_new(connection_->context(), kClientName, &spec_, nullptr));
  if (!stream_) return CaptureError::PrepareBlock;
  // The server sends a period's worth at a time (see CapturePeriodBlocks): each delivery
  // wakes the server, the connection and the capture thread.
  const size_t blockFrames = blockBytes / Pulse().pa_frame_size(&spec_);
  const size_t fragmentBytes = blockBytes * CapturePeriodBlocks(spec_.rate, blockFrames);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(std::min<size_t>(fragmentBytes, UINT32_MAX));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_START_CORKED);
  pa_stream* s = stream_.get();
  if (Pulse().pa_stream_connect_record(s, source_.c_str(), &attr, flags) < 0) return CaptureError::PrepareBlock;
  connection_->IterateUntil(
      [s] {
        const pa_stream_state_t st = Pulse().pa_stream_get_state(s);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
      },
      kServerTimeoutMs);
  return Pulse().pa_stream_get_state(s) == PA_STREAM_READY ? CaptureError::None : CaptureError::PrepareBlock;
}

CaptureError PulseCapture::StartDevice() {
  if (!stream_ || Pulse().pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return CaptureError::StartDevice;
  int success = 0;
  pa_operation* op = Pulse().pa_stream_cork(
      stream_.get(), 0, [](pa_stream*, int ok, void* user) { *static_cast<int*>(user) = ok; },
      &success);
  if (!connection_->Complete(op, kServerTimeoutMs) || success == 0) return CaptureError::StartDevice;
  return CaptureError::None;
}

void PulseCapture::OnReadable(pa_stream*, size_t readable, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  if (capture->ring_ != nullptr && !capture->Drain(readable)) capture->readFailed_ = true;
}

bool PulseCapture::Drain(size_t readable) {
  pa_stream* s = stream_.get();
  // The callback says how much is there, so the loop stops after the last chunk instead of
  // asking once more: every call into the library costs a system call of its own.
  for (size_t taken = 0; taken < readable;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (Pulse().pa_stream_peek(s, &data, &bytes) < 0) return false;
    if (bytes == 0) break;
    // A null pointer with a length is a gap the server reports (lost data): it becomes
    // silence, so what follows stays in time.
    ring_->Write(static_cast<const uint8_t*>(data), bytes);
    taken += bytes;
    drained_ += bytes;
    if (Pulse().pa_stream_drop(s) < 0) return false;
  }
  return true;
}

bool PulseCapture::Run(CaptureBlockRing& ring, const std::atomic<bool>& stop) {
  if (!stream_ || !connection_) return false;
  pa_stream* s = stream_.get();
  ring_ = &ring;
  readFailed_ = false;
  // Data is taken where the loop hands it over, in its dispatch: one wake-up per delivery,
  // and nothing asked of the stream while nothing came.
  Pulse().pa_stream_set_read_callback(s, &PulseCapture::OnReadable, this);
  // What came before the callback was set (the stream runs since StartDevice).
  bool ok = Drain(Pulse().pa_stream_readable_size(s));
  auto lastData = std::chrono::steady_clock::now();
  while (ok && !stop.load(std::memory_order_acquire)) {
    drained_ = 0;
    // A failed stream or loop (the server gone) delivers nothing more.
    ok = connection_->Iterate(kPollIntervalMs) && !readFailed_ && !StreamFailed(s);
    const auto now = std::chrono::steady_clock::now();
    if (drained_ > 0) {
      lastData = now;
    } else if (now - lastData > std::chrono::milliseconds(kCaptureStallMs)) {
      ok = false;
    }
  }
  Pulse().pa_stream_set_read_callback(s, nullptr, nullptr);
  ring_ = nullptr;
  return ok;
}

void PulseCapture::Wake() {
  if (connection_) connection_->Wakeup();
}

void PulseCapture::CloseDevice() {
  stream_.reset();
  connection_.reset();
  source_.clear();
}

}  // namespace qv
