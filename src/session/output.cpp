#include "session/output.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <utility>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// Without a report to send, the send loop still looks up now and then: a queue that was
// woken while the loop was busy elsewhere is looked at again within this time at the latest.
constexpr std::chrono::milliseconds kIdlePop{1000};

}  // namespace

Output::Output(size_t index, bool tagged, const StreamParams& params, std::unique_ptr<OutputKind> kind,
               SessionObserver& observer, const SessionTimers& timers, const std::atomic<bool>& everConnected,
               ReportHandler onReport)
    : index_(index),
      tagged_(tagged),
      params_(params),
      kind_(std::move(kind)),
      observer_(observer),
      timers_(timers),
      everConnected_(everConnected),
      onReport_(std::move(onReport)),
      queue_(kQueueUnits, IsHttpFamily(params.type) ? kHttpBatchUnits : 1),
      listenerPoller_(timers.listenerPollMs),
      recorder_([this](const std::string& why) { Notify(Notification::Recording(RecordingStatus::Stopped, why)); },
                [this](const std::string& path) { Notify(Notification::Recording(RecordingStatus::Recording, path)); }) {
  // The HTTP family announces the dialog's title when it connects. The RTP family carries only
  // titles handed over later: the dialog's field is not theirs, and whatever an earlier stream
  // left in it must not ride along with the first report.
  if (params_.sendTitles && IsHttpFamily(params_.type)) title_ = params_.title;
}

Output::~Output() {
  Quit();
  if (thread_.joinable()) thread_.join();
}

bool Output::Start() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void Output::Post(Order order) {
  {
    std::lock_guard lock(mutex_);
    orders_.push_back(order);
  }
  ordered_.notify_one();
}

void Output::Attempt(uint64_t attempt) { Post({Command::Attempt, attempt}); }

void Output::Go() { Post({Command::Go}); }

void Output::Halt() {
  {
    // The event and the order together, under the lock: an Attempt taken after this Halt
    // clears the event only once it has seen the Halt go by.
    std::lock_guard lock(mutex_);
    halt_.Set();
    orders_.push_back({Command::Halt});
  }
  ordered_.notify_one();
  queue_.Wake();
}

void Output::Quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    halt_.Set();
  }
  ordered_.notify_one();
  queue_.Wake();
  listenerPoller_.Stop();
}

bool Output::Join(int timeoutMs) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(endLock_);
  if (!endedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return ended_; })) return false;
  lock.unlock();
  thread_.join();
  return true;
}

void Output::SetEncoderFacts(std::string config, uint32_t framesPerUnit) {
  encoderConfig_ = std::move(config);
  framesPerUnit_ = framesPerUnit;
}

void Output::SetTitle(const std::string& title) {
  if (!params_.sendTitles) return;
  {
    std::lock_guard lock(titleLock_);
    title_ = title;
    titlePending_ = true;
  }
  queue_.Wake();
}

std::string Output::CurrentTitle() {
  std::lock_guard lock(titleLock_);
  return title_;
}

void Output::StartListenerCount() {
  if (!params_.countListeners) return;
  if (std::optional<ListenerQuery> query = kind_->ListenerCountQuery(params_)) {
    listenerPoller_.Start(std::move(*query), [this](std::optional<int> count) { stats_.SetListeners(count); });
  }
}

void Output::BeginRecording(const std::string& audioConfig) {
  if (!params_.record) return;
  RecordingConfig config = *params_.record;
  config.streamName = params_.name;
  config.outputName = params_.outputName;
  config.unitFormat = params_.outputFormat;
  config.audioConfig = audioConfig;
  // A recording that cannot begin has said why through its status handler.
  recorder_.Begin(config);
}

void Output::EndRecording() { recorder_.End(); }

void Output::Notify(Notification notification) {
  if (notification.event == SessionEvent::SessionError && index_ != 0) {
    notification = Notification::Warning(std::string(SessionErrorText(notification.error)));
  }
  notification.output = index_;
  if (tagged_) notification.outputName = params_.outputName;
  observer_.Notify(std::move(notification));
}

void Output::ReportError(SessionError error) { Notify(Notification::Error(error)); }

void Output::AdoptSink(std::unique_ptr<StreamSink> sink) {
  sink_ = std::move(sink);
  stats_.OnConnected(StreamStats::Clock::now());
}

std::optional<ConnectResult> Output::AwaitConnect(StreamSink& sender, const std::function<bool()>& isConnected) {
  const auto started = Clock::now();
  while (!isConnected()) {
    if (Clock::now() - started > std::chrono::milliseconds(timers_.connectTimeoutMs)) {
      AttemptFailure failure = sender.LastFailure();
      if (failure.kind == AttemptFailure::Kind::Unknown) {
        // The connect is still pending: nothing came back from the server's side at all.
        failure.kind = AttemptFailure::Kind::NoReply;
        failure.waitMs = timers_.connectTimeoutMs;
      }
      kind_->NotifyConnectionLost(*this, AttemptFailureText(failure));
      sender.Stop();
      return ConnectResult(ConnectOutcome::RetryArranged);
    }
    if (WaitForEvent(halt_, timers_.connectPollMs)) {
      sender.Stop();
      return ConnectResult(ConnectOutcome::GiveUp);
    }
  }
  return std::nullopt;
}

ConnectResult Output::SenderNotCreated(StreamFamily family) {
  if (!everConnected_) {
    ReportError(SessionError::OutOfResources);
    return {ConnectOutcome::GiveUp};
  }
  Notify(Notification::Lost(family, LostCause::OutOfResources));
  if (WaitForEvent(halt_, timers_.resourceRetryPauseMs)) return {ConnectOutcome::GiveUp};
  return {ConnectOutcome::RetryArranged};
}

std::optional<Output::Order> Output::NextOrder() {
  std::unique_lock lock(mutex_);
  ordered_.wait(lock, [this] { return quit_ || !orders_.empty(); });
  if (quit_) return std::nullopt;
  const Order order = orders_.front();
  orders_.pop_front();
  if (order.command == Command::Attempt) {
    // A Halt still queued behind this Attempt means it is already called off; otherwise the
    // halt of an earlier stretch is over.
    bool calledOff = false;
    for (const Order& later : orders_) calledOff = calledOff || later.command == Command::Halt;
    if (!calledOff) halt_.Reset();
  }
  return order;
}

bool Output::AwaitGo() {
  for (;;) {
    const std::optional<Order> order = NextOrder();
    if (!order) return false;
    switch (order->command) {
      case Command::Go: return true;
      case Command::Halt: return false;
      // The session asks only after an answer, so an attempt here is of no use: the connection
      // it would make stands already.
      case Command::Attempt: continue;
    }
  }
}

void Output::Run() {
  // Named for top -H and a debugger: "qv-output-2" is output 2.
  const std::string threadName = "qv-output-" + std::to_string(index_ + 1);
  pthread_setname_np(pthread_self(), threadName.c_str());
  while (std::optional<Order> order = NextOrder()) {
    if (order->command != Command::Attempt) continue;  // nothing to go on with or halt
    const uint64_t attempt = order->attempt;
    if (halt_.IsSet()) {
      onReport_(index_, attempt, Report::Down);
      continue;
    }
    Notify(Notification::Status(SessionStep::Connecting));
    ConnectResult result(ConnectOutcome::GiveUp);
    try {
      result = kind_->Connect(*this);
    } catch (const std::exception&) {
      // Whatever escaped (no memory, no descriptor): this attempt is over.
      result = SenderNotCreated(IsHttpFamily(params_.type) ? StreamFamily::Http : StreamFamily::Rtp);
    }
    if (result.outcome == ConnectOutcome::GiveUp) {
      DropSink();
      // Called off by the session (a halt, a stop): it asks again when it wants this output.
      onReport_(index_, attempt, halt_.IsSet() ? Report::Down : Report::GaveUp);
      continue;
    }
    if (result.outcome == ConnectOutcome::RetryArranged) {
      DropSink();
      onReport_(index_, attempt, Report::Down);
      continue;
    }
    lastConnect_ = result;
    queue_.Clear();
    connected_ = true;
    onReport_(index_, attempt, Report::Up);
    if (!AwaitGo()) {
      DropSink();
      continue;
    }
    // A new connection starts with the sound that follows, not with what waited meanwhile.
    queue_.Clear();
    {
      std::lock_guard lock(titleLock_);
      titlePending_ = params_.sendTitles;
    }
    const SendEnd end = SendUntilLost();
    if (end == SendEnd::Lost) {
      // The sink is still this connection's: it knows why its send failed.
      const std::string why = sink_ ? AttemptFailureText(sink_->LastFailure()) : std::string();
      kind_->NotifyConnectionLost(*this, why);
      DropSink();
      onReport_(index_, attempt, Report::Down);
    } else {
      DropSink();
    }
  }
  DropSink();
  std::lock_guard lock(endLock_);
  ended_ = true;
  endedCv_.notify_all();
}

Output::SendEnd Output::SendUntilLost() {
  const int reportMs = lastConnect_.reportIntervalMs;
  auto nextReport = Clock::now() + std::chrono::milliseconds(reportMs);
  const auto idle = IsHttpFamily(params_.type) ? std::chrono::milliseconds(kHttpBatchMs) : kIdlePop;
  // Once woken, the queue is emptied before the thread waits again.
  bool draining = false;
  for (;;) {
    // Halt and Quit set the event before anything else; only an Attempt clears it, and none is
    // taken while sending.
    if (halt_.IsSet()) return SendEnd::Halted;
    {
      std::unique_lock lock(titleLock_);
      if (titlePending_) {
        titlePending_ = false;
        const std::string title = title_;
        lock.unlock();
        sink_->SetTitle(title);
      }
    }
    auto wait = draining ? std::chrono::milliseconds(0) : idle;
    if (reportMs > 0) {
      const auto now = Clock::now();
      if (now >= nextReport) {
        sink_->SendReport();
        nextReport = now + std::chrono::milliseconds(reportMs);
      }
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(nextReport - now) +
                                std::chrono::milliseconds(1));
    }
    const UnitQueue::Unit unit = queue_.Pop(wait);
    draining = unit != nullptr;
    if (!unit) continue;
    const int sent = sink_->Send(*unit);
    if (sent < 0) return halt_.IsSet() ? SendEnd::Halted : SendEnd::Lost;
    // 0: nothing went out (a stop came, or a datagram found no room), so nothing is counted or
    // recorded: the figures and the archive follow what listeners got.
    if (sent > 0) {
      stats_.AddSent(unit->size(), StreamStats::Clock::now());
      recorder_.Append(*unit);
    }
  }
}

void Output::DropSink() {
  connected_ = false;
  if (!sink_) return;
  sink_->Close();
  sink_->Stop();
  sink_.reset();
  stats_.OnDisconnected(StreamStats::Clock::now());
}

}  // namespace qv
