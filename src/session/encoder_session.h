// One stream from ENCODE to STOP: a worker thread that owns the capture device, the encoder
// and the current network sender, restarts itself whenever the connection fails, and reports
// every step to the front end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event.h"
#include "platform/sound_input.h"
#include "platform/worker_thread.h"
#include "session/aac_encoder.h"
#include "session/level_meter.h"
#include "session/notification.h"
#include "session/stream_params.h"
#include "session/stream_sink.h"

namespace qv {

class CEncoderSession : public WorkerThread {
 public:
  // The largest capture block the session accepts (bytes of one encoder frame).
  static constexpr size_t kMaxInputBlockBytes = 16384;
  // StopSession's two bounded waits: the end of the session's work, then the thread's return.
  static constexpr int kStopDoneWaitMs = 5000;
  static constexpr int kStopJoinWaitMs = 5000;

  explicit CEncoderSession(SessionObserver& observer);
  ~CEncoderSession() override;

  // Main thread. Copies the record, starts the thread if needed and asks it to start.
  bool StartSession(const StreamParams& params);
  // Main thread. Ends the session from any state within 5 + 5 s: the stop event cuts every
  // wait short. The object can be destroyed when it returns.
  void StopSession();
  // Main thread. Switches level measurement; the meters read silence at once.
  void SetMetersOn(bool on);
  // Main thread. Hands a new now-playing title to the stream.
  void SetSessionTitle(const std::string& title);
  // Any thread. The levels last measured (all silent while meters are off or nothing
  // streams), for a front end that polls its meters instead of following every WM_LEVELS.
  LevelRecord CurrentLevels();

  bool connected() const { return connected_; }
  bool capturing() const { return capturing_; }
  uint64_t blocksHandled() const { return blocksHandled_; }
  uint64_t blocksRequeued() const { return blocksRequeued_; }
  Event& stopEvent() { return stopEvent_; }

 protected:
  // Creates the sender and brings it to the point where it takes audio; on success sets
  // connected_, the sink and the encoder's sink. 0: connected, or a retry is arranged; -1:
  // give up (the cause is already reported, unless the stop event ended it).
  virtual int ConnectSink() = 0;
  virtual void PushTitle();
  virtual void NotifyConnectionLost() = 0;

  void OnMessage(const Message& message) override;
  void OnThreadEnd() override;

  // Pipeline steps, all on the session thread.
  int CreateEncoder();
  void StopEverything();
  int StartCapture();
  void CloseCapture();
  void OnBlockDone(int64_t tag, int64_t bytes);
  void StartOrRestart();

  void Notify(uint32_t id, int64_t wParam = 0, std::string text = {});
  void ReportError(int code) { Notify(WM_SESSION_ERROR, code); }
  void PostLevels(const LevelRecord& record);
  // The sink becomes the session's and the encoder's.
  void AdoptSink(std::unique_ptr<CStreamSink> sink);
  std::string CurrentTitle();
  void SetCurrentTitle(const std::string& title);

  SessionObserver& observer_;
  StreamParams params_;
  Event stopEvent_{Event::Mode::ManualReset};
  Event doneEvent_{Event::Mode::ManualReset};
  std::atomic<bool> connected_{false};
  std::atomic<bool> capturing_{false};
  std::unique_ptr<CAacEncoder> encoder_;
  std::unique_ptr<CStreamSink> sink_;
  size_t inputBlockSize_ = 0;
  // Blocks that went through the handler, and those handed back to the device after it.
  std::atomic<uint64_t> blocksHandled_{0};
  std::atomic<uint64_t> blocksRequeued_{0};

 private:
  SoundInput capture_;
  // Tells blocks of an earlier open apart from the current one: a "done" may still be queued
  // when a restart closes and reopens the device.
  int64_t captureGeneration_ = 0;

  std::mutex titleLock_;  // the title is written on the main thread and read here
  std::string title_;
  std::mutex metersLock_;
  bool metersOn_ = false;
  std::mutex levelLock_;
  LevelRecord levels_;
  LevelMeter meter_;
};

}  // namespace qv
