#include "session/encoder_session.h"

#include <optional>

namespace qv {

namespace {
constexpr int kTuningMode = 2;
constexpr int64_t kBlockIndexBits = 8;  // 15 blocks fit; the generation sits above them
}  // namespace

CEncoderSession::CEncoderSession(SessionObserver& observer) : observer_(observer) {}

CEncoderSession::~CEncoderSession() {
  stopEvent_.Set();
  Stop();
}

bool CEncoderSession::StartSession(const StreamParams& params) {
  params_ = params;
  {
    std::lock_guard lock(metersLock_);
    metersOn_ = params.metersOn != 0;
  }
  SetCurrentTitle(params.title);
  if (!HasEnded()) Start();  // false when already running: the post below still reaches it
  return Post(WM_SESSION_START);
}

void CEncoderSession::StopSession() {
  stopEvent_.Set();
  PostQuit();
  {
    std::lock_guard lock(levelLock_);
    levels_ = LevelRecord{};
  }
  PostLevels(LevelRecord{});
  capturing_ = false;
  connected_ = false;
  WaitForEvent(doneEvent_, kStopDoneWaitMs);
  if (!Join(kStopJoinWaitMs)) {
    // Every wait of the session is bounded and wakes on the stop event, so this is reached
    // only if something is badly stuck; a thread cannot be killed safely, so wait it out.
    Stop();
  }
}

void CEncoderSession::SetMetersOn(bool on) {
  {
    std::lock_guard lock(metersLock_);
    metersOn_ = on;
    PostLevels(LevelRecord{});
  }
  std::lock_guard lock(levelLock_);
  levels_ = LevelRecord{};
}

void CEncoderSession::SetSessionTitle(const std::string& title) {
  SetCurrentTitle(title);
  if (!title.empty()) Notify(WM_TITLE_SENT, 0, title);
  Post(Message{WM_SESSION_TITLE, 0, 0, title});
}

LevelRecord CEncoderSession::CurrentLevels() {
  std::lock_guard lock(levelLock_);
  return levels_;
}

std::string CEncoderSession::CurrentTitle() {
  std::lock_guard lock(titleLock_);
  return title_;
}

void CEncoderSession::SetCurrentTitle(const std::string& title) {
  std::lock_guard lock(titleLock_);
  title_ = title;
}

void CEncoderSession::Notify(uint32_t id, int64_t wParam, std::string text) {
  Notification n;
  n.id = id;
  n.wParam = wParam;
  n.text = std::move(text);
  observer_.Notify(std::move(n));
}

void CEncoderSession::PostLevels(const LevelRecord& record) {
  Notification n;
  n.id = WM_LEVELS;
  n.levels = record;
  observer_.Notify(std::move(n));
}

void CEncoderSession::OnMessage(const Message& message) {
  switch (message.id) {
    case WM_SESSION_START:
      StartOrRestart();
      break;
    case WM_SESSION_TITLE:
      PushTitle();
      break;
    case MM_WIM_DATA:
      OnBlockDone(message.a, message.b);
      break;
    default:
      break;
  }
}

void CEncoderSession::OnThreadEnd() {
  StopEverything();
  doneEvent_.Set();
}

void CEncoderSession::StartOrRestart() {
  if (connected_) return;
  StopEverything();

  auto giveUp = [this] { PostQuit(); };
  Notify(WM_SESSION_STATUS, kStepInitEncoder);
  if (CreateEncoder() != 0) return giveUp();

  Notify(WM_SESSION_STATUS, kStepConnecting);
  if (ConnectSink() != 0) return giveUp();
  if (!connected_) {
    // The attempt failed and was reported; go again at once (the failed attempt already
    // waited its one or twenty seconds).
    Post(WM_SESSION_START);
    return;
  }

  Notify(WM_SESSION_STATUS, kStepInitSound);
  if (StartCapture() != 0) return giveUp();

  Notify(WM_SESSION_STATUS, kStepConnected, params_.url);
  capturing_ = true;
  connected_ = true;
  Post(WM_SESSION_TITLE);
}

void CEncoderSession::PushTitle() {
  if (connected_ && capturing_ && sink_) sink_->SetTitle(CurrentTitle());
}

int CEncoderSession::CreateEncoder() {
  auto encoder = std::make_unique<CAacEncoder>();
  const WaveFormat& wf = params_.waveFormat;
  // A failed open leaves the encoder unusable; Configure then reports it.
  encoder->Create(static_cast<int>(wf.samplesPerSec), wf.channels, wf.bitsPerSample, sink_.get());

  int code = 0;
  size_t blockBytes = 0;
  if (!encoder->Configure(params_.encoderConfig)) {
    code = 5;
  } else if (!encoder->SetOutputFormat(params_.outputFormat)) {
    code = 6;
  } else if (!encoder->SetTuningMode(kTuningMode)) {
    code = 7;
  } else if (!encoder->GetInputBlockSize(blockBytes)) {
    code = 8;
  } else if (blockBytes > kMaxInputBlockBytes) {
    code = 9;
  }
  if (code != 0) {
    ReportError(code);
    if (sink_) {
      sink_->Stop();
      sink_.reset();
    }
    return -1;
  }
  inputBlockSize_ = blockBytes;
  encoder_ = std::move(encoder);
  return 0;
}

void CEncoderSession::AdoptSink(std::unique_ptr<CStreamSink> sink) {
  sink_ = std::move(sink);
  if (encoder_) encoder_->SetSink(sink_.get());
  connected_ = true;
}

void CEncoderSession::StopEverything() {
  connected_ = false;
  capturing_ = false;
  CloseCapture();
  encoder_.reset();
  if (sink_) {
    sink_->Close();
    sink_->Stop();
    sink_.reset();
  }
}

int CEncoderSession::StartCapture() {
  const int64_t generation = ++captureGeneration_;
  auto onDone = [this, generation](int index, size_t bytes) {
    Post(MM_WIM_DATA, (generation << kBlockIndexBits) | index, static_cast<int64_t>(bytes));
  };
  int code = capture_.Open(params_.deviceKey, params_.waveFormat, inputBlockSize_, onDone);
  if (code == 0) code = capture_.Start();
  if (code != 0) {
    ReportError(code);
    capture_.Close();
    return -1;
  }
  return 0;
}

void CEncoderSession::CloseCapture() { capture_.Close(); }

void CEncoderSession::OnBlockDone(int64_t tag, int64_t bytes) {
  const int index = static_cast<int>(tag & ((int64_t{1} << kBlockIndexBits) - 1));
  const int64_t generation = tag >> kBlockIndexBits;
  if (stopEvent_.IsSet() || !connected_ || !capturing_ || generation != captureGeneration_) return;
  std::span<const uint8_t> block = capture_.Block(index);
  if (block.empty()) return;
  block = block.first(std::min(block.size(), static_cast<size_t>(bytes)));

  // Measuring and posting under the meters lock keeps the order of records true: once
  // SetMetersOn has posted its silent record, no record of an earlier block can follow it.
  std::optional<LevelRecord> measured;
  {
    std::lock_guard lock(metersLock_);
    if (metersOn_) {
      measured = meter_.Measure(block, params_.channels);
      PostLevels(*measured);
    }
  }
  if (measured) {
    std::lock_guard lock(levelLock_);
    levels_ = *measured;
  }
  ++blocksHandled_;
  if (encoder_) connected_ = encoder_->Encode(block);
  if (connected_) {
    capture_.Requeue(index);
    ++blocksRequeued_;
    return;
  }
  capturing_ = false;
  Post(WM_SESSION_START);
  NotifyConnectionLost();
}

}  // namespace qv
