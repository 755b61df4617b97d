#include "metadata/serial_reader.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
// After a read error or a hang-up (adapter pulled, the other end gone) the port would report
// the same at once again; this pause keeps the thread from spinning until it is stopped.
constexpr int kErrorPauseMs = 100;
constexpr size_t kReadChunkBytes = 256;

// 9600 8N1, raw input; everything else (flow control, output processing) stays as the port
// had it, since the cable and the automation system were set up for those.
bool ConfigurePort(int fd) {
  termios options{};
  if (::tcgetattr(fd, &options) != 0) return false;
  if (::cfsetispeed(&options, B9600) != 0 || ::cfsetospeed(&options, B9600) != 0) return false;
  options.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  options.c_cflag |= CS8 | CREAD | CLOCAL;
  options.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
  // A CR must reach the line rule as it came; the reader drops it before the LF itself.
  options.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  // Without canonical mode these two decide readiness: poll() only reports the port readable
  // once VMIN bytes are waiting, so it must be one byte, with no inter-byte timer.
  options.c_cc[VMIN] = 1;
  options.c_cc[VTIME] = 0;
  return ::tcsetattr(fd, TCSANOW, &options) == 0;
}

// Collects bytes into lines by the automation system's rules: NUL bytes are noise, LF ends a
// line and a CR right before it goes with it, an empty line means nothing, and a line that
// outgrows the buffer is dropped whole so the next one starts clean.
class LineCollector {
 public:
  LineCollector() { buffer_.fill(0); }

  // A complete, non-empty line ends with this byte: true and the line in `line`.
  bool Add(char byte, std::string& line) {
    if (byte == 0) return false;
    buffer_[count_] = byte;
    if (byte == kLineFeed) {
      size_t length = count_;
      // Only a real CR is dropped: a sender that ends its lines with a bare LF keeps its last
      // character.
      if (length > 0 && buffer_[length - 1] == kCarriageReturn) --length;
      const bool complete = length > 0;
      if (complete) line.assign(buffer_.data(), length);
      StartOver();
      return complete;
    }
    if (++count_ > SerialReader::kLineBufferBytes - 1) StartOver();
    return false;
  }

 private:
  void StartOver() {
    buffer_.fill(0);
    count_ = 0;
  }

  std::array<char, SerialReader::kLineBufferBytes> buffer_{};
  size_t count_ = 0;
};

}  // namespace

std::string SerialDevicePath(int comPort, const std::string& configuredDevice) {
  if (!configuredDevice.empty()) return configuredDevice;
  return "/dev/ttyS" + std::to_string(comPort - 1);
}

struct SerialReader::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The exclusive mark belongs to the terminal, not to our descriptor: it would outlive our
    // close while any other descriptor keeps the port open, and lock us out of our own port.
    if (markedExclusive) ::ioctl(port.get(), TIOCNXCL);
  }

  UniqueFd port;
  bool markedExclusive = false;
  Event stop{Event::Mode::ManualReset};
  LineHandler onLine;
  std::mutex mutex;
  std::condition_variable finishedCv;
  bool finished = false;

  void Run() {
    Read();
    std::lock_guard lock(mutex);
    finished = true;
    finishedCv.notify_all();
  }

  void Read() {
    LineCollector collector;
    std::array<char, kReadChunkBytes> chunk{};
    std::string line;
    Event* stops[] = {&stop};
    for (;;) {
      // Unbounded: the reader has nothing to do but wait for bytes, and the stop event ends
      // the wait at once.
      const WaitResult w = WaitForAny(stops, -1, port.get(), SocketInterest::Readable);
      if (w.kind == WaitResult::Kind::Event) return;
      ssize_t n = -1;
      if (w.kind == WaitResult::Kind::Socket) {
        n = ::read(port.get(), chunk.data(), chunk.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      }
      // A failed wait, a read error or end of file (hang-up) would come back at once.
      if (n <= 0) {
        if (WaitForEvent(stop, kErrorPauseMs)) return;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (!collector.Add(chunk[static_cast<size_t>(i)], line)) continue;
        // Stop may already have given up on this thread; its owner is then gone.
        if (stop.IsSet()) return;
        onLine(std::move(line));
        line.clear();
      }
    }
  }
};

SerialReader::SerialReader() = default;

SerialReader::~SerialReader() { Stop(); }

bool SerialReader::Open(const std::string& devicePath, LineHandler onLine) {
  Stop();
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>();
  } catch (const std::system_error&) {
    return false;  // no eventfd for the stop event
  }
  state->port.reset(::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!state->port) return false;
  // Another program holds the port exclusively; only the superuser's open gets this far, and
  // it must not read the bytes meant for that program either. (Kernels without the query leave
  // `busy` at 0.)
  int busy = 0;
  if (::ioctl(state->port.get(), TIOCGEXCL, &busy) == 0 && busy != 0) return false;
  // Exclusive from here on: a second program reading the same port would steal our bytes.
  if (::ioctl(state->port.get(), TIOCEXCL) != 0) return false;
  state->markedExclusive = true;
  if (!ConfigurePort(state->port.get())) return false;
  state->onLine = std::move(onLine);
  try {
    thread_ = std::thread([state] { state->Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  state_ = std::move(state);
  return true;
}

void SerialReader::Stop() {
  if (!state_) return;
  state_->stop.Set();
  bool finished = false;
  {
    std::unique_lock lock(state_->mutex);
    finished = state_->finishedCv.wait_for(lock, std::chrono::milliseconds(kStopTimeoutMs),
                                           [this] { return state_->finished; });
  }
  if (finished) {
    thread_.join();
  } else {
    // Only a line handler that blocks against its contract gets here. A thread cannot be ended
    // from outside; it keeps its share of the state, sees the stop before any further call and
    // closes the port when it finishes.
    thread_.detach();
  }
  // The last share closes the port (after the thread's, when it was let go).
  state_.reset();
}

bool SerialReader::IsOpen() const { return state_ != nullptr; }

}  // namespace qv
