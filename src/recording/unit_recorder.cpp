#include "recording/unit_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/unique_fd.h"
#include "recording/recording_path.h"

namespace qv {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string OsErrorText(int error, const std::string& path) {
  return "Recording stopped: " + std::generic_category().message(error) + " (" + path + ").";
}

}  // namespace

struct UnitRecorder::PathBox {
  std::mutex lock;
  std::string path;
};

// One recording's queue and the thread that empties it. Shared between the recorder and the
// thread, so a thread stuck on the disk that End leaves behind still has everything it uses;
// once abandoned it reports nothing and touches nothing of the recorder's.
class UnitRecorder::Writer {
 public:
  Writer(const RecordingConfig& config, std::string home, StatusHandler onStatus, FileHandler onFile,
         std::shared_ptr<PathBox> pathBox)
      : pattern_(config.pattern.empty() ? std::string(kDefaultRecordingPattern) : config.pattern),
        streamName_(config.streamName),
        outputName_(config.outputName),
        home_(std::move(home)),
        onStatus_(std::move(onStatus)),
        onFile_(std::move(onFile)),
        path_(std::move(pathBox)),
        ring_(kQueueBytes) {}

  // Stream thread. Copies one unit (after its header, if any) into the ring as one record:
  // its length, then its bytes. A unit that starts a file first marks where that file begins.
  void Push(std::span<const uint8_t> unit, const AdtsHeader* header, bool newFile, Clock::time_point now) {
    if (stopped_.load(std::memory_order_acquire)) return;
    std::array<uint8_t, AdtsHeader::kBytes> adts{};
    const bool fits = header == nullptr || header->Write(unit.size(), adts);
    const size_t unitBytes = unit.size() + (header != nullptr ? adts.size() : 0);
    const uint32_t length = static_cast<uint32_t>(unitBytes);
    {
      std::lock_guard lock(lock_);
      if (stopped_.load(std::memory_order_relaxed)) return;
      if (!fits || unitBytes > kMaxRecordBytes) {
        StopFromPush(Failure::UnitTooLong);
      } else if (head_ - tail_ + sizeof length + unitBytes > ring_.size()) {
        StopFromPush(Failure::Overflow);
      } else {
        if (newFile) boundaries_.push_back({head_, now});
        CopyIn(std::span(reinterpret_cast<const uint8_t*>(&length), sizeof length));
        if (header != nullptr) CopyIn(adts);
        CopyIn(unit);
      }
    }
    wake_.Set();
  }

  void AskToEnd() {
    {
      std::lock_guard lock(lock_);
      ending_ = true;
    }
    wake_.Set();
  }

  bool WaitDone(int timeoutMs) { return WaitForEvent(done_, timeoutMs); }

  // End's thread, when the writer did not finish in time: from now on it neither reports nor
  // publishes a path; the one status text is this one, unless it already gave one.
  void Abandon() {
    stopped_.store(true, std::memory_order_release);
    Failure pending = Failure::None;
    {
      std::lock_guard lock(lock_);
      pending = appendFailure_;
    }
    std::lock_guard report(reportLock_);
    abandoned_ = true;
    if (reported_) return;
    reported_ = true;
    const std::string text = pending != Failure::None ? FailureText(pending)
                                                      : "Recording stopped: the disk did not respond in time" +
                                                            Where() + ".";
    if (onStatus_) onStatus_(text);
  }

  void Run() {
    for (;;) {
      Failure failure = Failure::None;
      uint64_t tail = 0;
      uint64_t head = 0;
      std::optional<Boundary> boundary;
      bool ending = false;
      {
        std::lock_guard lock(lock_);
        failure = std::exchange(appendFailure_, Failure::None);
        tail = tail_;
        head = head_;
        if (!boundaries_.empty()) boundary = boundaries_.front();
        ending = ending_;
      }
      if (failure != Failure::None) {
        Fail(FailureText(failure));
      } else if (stopped_.load(std::memory_order_acquire) || head == tail) {
        if (ending) break;
        WaitForEvent(wake_, kWriterIdleWaitMs);
      } else if (boundary && boundary->offset == tail) {
        {
          std::lock_guard lock(lock_);
          boundaries_.pop_front();
        }
        OpenNext(boundary->time);
      } else {
        WriteQueued(tail, boundary ? boundary->offset : head);
      }
    }
    if (file_ && ::close(file_.release()) != 0) Fail(OsErrorText(errno, filePath_));
    done_.Set();
  }

 private:
  enum class Failure { None, Overflow, UnitTooLong };
  // Whether it came as ADTS or got its header here, a unit is one ADTS frame.
  static constexpr size_t kMaxRecordBytes = AdtsHeader::kMaxFrameBytes;
  struct Boundary {
    uint64_t offset;  // where in the byte stream the new file's first unit starts
    Clock::time_point time;
  };

  // Under lock_. The writer discards what is queued when it sees the failure.
  void StopFromPush(Failure failure) {
    appendFailure_ = failure;
    stopped_.store(true, std::memory_order_release);
  }

  // Under lock_, with room checked.
  void CopyIn(std::span<const uint8_t> bytes) {
    const size_t at = static_cast<size_t>(head_ % ring_.size());
    const size_t first = std::min(bytes.size(), ring_.size() - at);
    std::copy_n(bytes.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), ring_.begin());
    head_ += bytes.size();
  }

  void CopyOut(uint64_t from, std::span<uint8_t> bytes) const {
    const size_t at = static_cast<size_t>(from % ring_.size());
    const size_t first = std::min(bytes.size(), ring_.size() - at);
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(at), first, bytes.begin());
    std::copy_n(ring_.begin(), bytes.size() - first, bytes.begin() + static_cast<std::ptrdiff_t>(first));
  }

  std::string Where() const { return target_.empty() ? std::string() : " (" + target_ + ")"; }

  std::string FailureText(Failure failure) const {
    if (failure == Failure::UnitTooLong) return "Recording stopped: a unit too long for an ADTS frame" + Where() + ".";
    return "Recording stopped: the disk did not keep up with the stream" + Where() + ".";
  }

  // The recording stops here: nothing queued or queued later is written, the file is closed.
  void Fail(const std::string& text) {
    stopped_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(lock_);
      tail_ = head_;
      boundaries_.clear();
      appendFailure_ = Failure::None;
    }
    Publish({});
    {
      std::lock_guard report(reportLock_);
      if (!reported_ && !abandoned_) {
        reported_ = true;
        if (onStatus_) onStatus_(text);
      }
    }
    // Closed after the text is out: on a disk in trouble even close may take its time.
    file_.reset();
  }

  // What the writer is busy with, for a text End may have to give while it is stuck there.
  void SetTarget(const std::string& path) {
    std::lock_guard report(reportLock_);
    target_ = path;
  }

  void Publish(const std::string& path) {
    std::lock_guard report(reportLock_);
    if (abandoned_) return;
    {
      std::lock_guard lock(path_->lock);
      path_->path = path;
    }
    if (!path.empty() && onFile_) onFile_(path);
  }

  // mkdir -p: every missing folder on the way, 0755. 0, or errno with the folder it concerns.
  int MakeFolders(const std::string& folder, std::string& failed) {
    if (folder.empty()) return 0;
    SetTarget(folder);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
      const std::string step = folder.substr(0, end);
      SetTarget(step);
      if (::mkdir(step.c_str(), kFolderMode) != 0) {
        const int error = errno;
        if (error != EEXIST) {
          failed = step;
          return error;
        }
        if (::stat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          failed = step;
          return ENOTDIR;
        }
      }
      if (end == std::string::npos) return 0;
    }
  }

  // Closes the current file and opens the one beginning at `time`, under a new name.
  void OpenNext(Clock::time_point time) {
    if (file_ && ::close(file_.release()) != 0) {
      Fail(OsErrorText(errno, filePath_));
      return;
    }
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const std::string path = ExpandRecordingPattern(pattern_, streamName_, local, home_, outputName_);
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == path.size() - 1) {
      SetTarget(pattern_);
      Fail("Recording stopped: the file name pattern gives no file name (" + pattern_ + ").");
      return;
    }
    std::string failed;
    if (const int error = MakeFolders(slash == std::string::npos ? std::string() : path.substr(0, slash), failed)) {
      Fail(OsErrorText(error, failed));
      return;
    }
    for (int n = 0; n <= kMaxNumberedNames; ++n) {
      const std::string candidate = NumberedRecordingPath(path, n);
      SetTarget(candidate);
      int fd = -1;
      do {
        // Never over an existing file: a name that is taken moves on to the next number.
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kFileMode);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) {
        Fail(OsErrorText(errno, candidate));
        return;
      }
      file_.reset(fd);
      filePath_ = candidate;
      fileBytes_ = 0;
      Publish(candidate);
      return;
    }
    Fail("Recording stopped: every name for the new file is taken (" + path + ").");
  }

  // Writes the queued records in [tail, limit), one unit at a time, so a write that fails can
  // take the file back to the end of the last whole unit.
  void WriteQueued(uint64_t tail, uint64_t limit) {
    for (uint64_t at = tail; at < limit;) {
      uint32_t length = 0;
      CopyOut(at, std::span(reinterpret_cast<uint8_t*>(&length), sizeof length));
      at += sizeof length;
      if (file_ && !WriteUnit(at, length)) return;
      // Without a file (not reached: every file's first record follows its boundary) the
      // record is dropped.
      at += length;
      std::lock_guard lock(lock_);
      tail_ = at;
    }
  }

  bool WriteUnit(uint64_t from, size_t length) {
    const uint64_t startBytes = fileBytes_;
    for (size_t done = 0; done < length;) {
      const size_t pos = static_cast<size_t>((from + done) % ring_.size());
      const size_t left = length - done;
      const size_t first = std::min(left, ring_.size() - pos);
      iovec parts[2] = {{ring_.data() + pos, first}, {ring_.data(), left - first}};
      const ssize_t n = ::writev(file_.get(), parts, left > first ? 2 : 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        if (fileBytes_ != startBytes) {
          // Best effort: a file that cannot be cut back keeps an incomplete frame at its end.
          [[maybe_unused]] const int cut = ::ftruncate(file_.get(), static_cast<off_t>(startBytes));
        }
        Fail(OsErrorText(error, filePath_));
        return false;
      }
      done += static_cast<size_t>(n);
      fileBytes_ += static_cast<uint64_t>(n);
    }
    return true;
  }

  const std::string pattern_;
  const std::string streamName_;
  const std::string outputName_;
  const std::string home_;
  const StatusHandler onStatus_;
  const FileHandler onFile_;
  const std::shared_ptr<PathBox> path_;

  // The queue: a byte ring allocated once per recording, holding records of a 4-byte length
  // and a unit. head_ and tail_ count bytes ever queued and ever taken out; the stream thread
  // copies in at head_ while the writer writes out from tail_, each in a region of the ring the
  // other does not touch.
  std::vector<uint8_t> ring_;
  std::mutex lock_;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  std::deque<Boundary> boundaries_;  // a few at most: one per file
  Failure appendFailure_ = Failure::None;
  bool ending_ = false;
  std::atomic<bool> stopped_{false};

  Event wake_{Event::Mode::AutoReset};
  Event done_{Event::Mode::ManualReset};

  std::mutex reportLock_;
  bool reported_ = false;
  bool abandoned_ = false;
  std::string target_;

  // Writer thread only.
  UniqueFd file_;
  std::string filePath_;
  uint64_t fileBytes_ = 0;
};

UnitRecorder::UnitRecorder(StatusHandler onStatus, FileHandler onFile)
    : onStatus_(std::move(onStatus)), onFile_(std::move(onFile)), path_(std::make_shared<PathBox>()) {}

UnitRecorder::~UnitRecorder() { End(); }

void UnitRecorder::Report(const std::string& text) const {
  if (onStatus_) onStatus_(text);
}

bool UnitRecorder::Begin(const RecordingConfig& config, Clock::time_point now) {
  End();
  header_.reset();
  if (config.unitFormat == kOutputRawAccessUnits) {
    header_ = AdtsHeader::FromConfigString(config.audioConfig);
    if (!header_) {
      Report("Recording stopped: the stream's audio configuration (" + config.audioConfig +
             ") cannot be written as ADTS.");
      return false;
    }
  } else if (config.unitFormat != kOutputAdts) {
    Report("Recording stopped: the stream's unit format cannot be recorded.");
    return false;
  }
  const std::string home = RecordingHomeFolder();
  if ((config.pattern.empty() || config.pattern.starts_with("~/")) && home.empty()) {
    Report("Recording stopped: there is no home folder for the file name pattern's \"~/\".");
    return false;
  }
  try {
    auto writer = std::make_shared<Writer>(config, home, onStatus_, onFile_, path_);
    thread_ = std::thread([writer] { writer->Run(); });
    writer_ = std::move(writer);
  } catch (const std::exception& e) {
    // No memory for the queue, no descriptor for an event, no thread: the stream goes on
    // without its recording.
    Report(std::string("Recording stopped: the recorder could not start (") + e.what() + ").");
    return false;
  }
  needFile_ = true;
  // A year is plenty; the bound keeps the clock's arithmetic far from overflowing.
  constexpr int kMaxSplitMinutes = 366 * 24 * 60;
  split_ = config.splitMinutes > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(
                                         std::min(config.splitMinutes, kMaxSplitMinutes)))
                                   : Clock::duration::zero();
  nextSplit_ = now + split_;
  return true;
}

void UnitRecorder::Append(std::span<const uint8_t> unit, Clock::time_point now) {
  if (!writer_) return;
  bool newFile = std::exchange(needFile_, false);
  if (split_ > Clock::duration::zero()) {
    if (now < nextSplit_ - split_) {
      nextSplit_ = now + split_;  // the clock went back past the period's start
    } else if (now >= nextSplit_) {
      // Several split points without a unit between them make one new file, not several.
      nextSplit_ += ((now - nextSplit_) / split_ + 1) * split_;
      newFile = true;
    }
  }
  writer_->Push(unit, header_ ? &*header_ : nullptr, newFile, now);
}

void UnitRecorder::End() {
  if (!writer_) return;
  writer_->AskToEnd();
  if (writer_->WaitDone(kEndWaitMs)) {
    thread_.join();
  } else {
    writer_->Abandon();
    thread_.detach();  // it holds its own share of the writer and ends when the disk lets it
  }
  writer_.reset();
  std::lock_guard lock(path_->lock);
  path_->path.clear();
}

std::string UnitRecorder::CurrentPath() const {
  std::lock_guard lock(path_->lock);
  return path_->path;
}

}  // namespace qv
