#include "metadata/serial_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLineWait = 3s;
// Ends every case's input, so "nothing arrived" is read off the order of lines instead of a
// guessed quiet time.
const std::string kMarker = "END";

// A pseudo-terminal pair: the test writes as the automation system on the master side, the
// reader opens the slave side as its serial port.
struct Pty {
  Pty() {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return;
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) == 0) slavePath = name;
  }
  bool ok() const { return master.valid() && !slavePath.empty(); }

  bool Write(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // A second descriptor of the slave, as another program would hold it.
  UniqueFd OpenSlave() const { return UniqueFd(::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)); }

  UniqueFd master;
  std::string slavePath;
};

// What the line handler hands over, as the session's queue would take it.
class LineSink {
 public:
  SerialReader::LineHandler Handler() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    };
  }

  // Every line up to and including the first `last`; what came so far when it does not come.
  std::vector<std::string> LinesThrough(const std::string& last) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kLineWait, [&] { return std::find(lines_.begin(), lines_.end(), last) != lines_.end(); });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

int ExclusiveMark(const UniqueFd& fd) {
  int mark = -1;
  if (::ioctl(fd.get(), TIOCGEXCL, &mark) != 0) return -1;
  return mark;
}

TEST(SerialDevicePath, NumberedPortOrTheConfiguredDevice) {
  struct Row {
    int port;
    std::string configured;
    std::string expected;
  };
  const Row rows[] = {
      {1, "", "/dev/ttyS0"},
      {3, "", "/dev/ttyS2"},
      {16, "", "/dev/ttyS15"},
      {1, "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {4, "/dev/ttyACM1", "/dev/ttyACM1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SerialDevicePath(row.port, row.configured), row.expected) << row.port << " " << row.configured;
  }
}

TEST(SerialReader, BytesOnThePortArriveAsLines) {
  struct Row {
    const char* name;
    std::vector<std::string> writes;  // each one write() on the master side
    std::vector<std::string> lines;   // expected before the marker
  };
  const std::string a1023(1023, 'A');
  const std::string a1024(1024, 'A');
  const Row rows[] = {
      {"CR LF ends a line", {"TITLE=Y^\r\n"}, {"TITLE=Y^"}},
      {"bare LF keeps the last character", {"ARTIST=X^TITLE=Y\n"}, {"ARTIST=X^TITLE=Y"}},
      {"LF alone is no line", {"\n"}, {}},
      {"CR LF alone is no line", {"\r\n"}, {}},
      {"NUL bytes are skipped", {"TI\0TLE=\0Y\r\n"s}, {"TITLE=Y"}},
      {"a CR inside the line stays", {"A\rB\r\n"}, {"A\rB"}},
      {"two lines in one write, in order", {"ARTIST=A^TITLE=B^\r\nARTIST=C^TITLE=D^\r\n"}, {"ARTIST=A^TITLE=B^", "ARTIST=C^TITLE=D^"}},
      {"a line split over writes", {"ARTIST=A^TI", "TLE=B^\r", "\n"}, {"ARTIST=A^TITLE=B^"}},
      {"1023 bytes and LF fit", {a1023 + "\n"}, {a1023}},
      {"1024 bytes without LF are dropped", {a1024, "TITLE=Z\r\n"}, {"TITLE=Z"}},
      {"after the drop the next bytes start a new line", {a1024 + "AAAATITLE=Z\r\n"}, {"AAAATITLE=Z"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    LineSink sink;
    SerialReader reader;
    ASSERT_TRUE(reader.Open(pty.slavePath, sink.Handler()));
    for (const std::string& bytes : row.writes) ASSERT_TRUE(pty.Write(bytes));
    ASSERT_TRUE(pty.Write(kMarker + "\r\n"));
    std::vector<std::string> expected = row.lines;
    expected.push_back(kMarker);
    EXPECT_EQ(sink.LinesThrough(kMarker), expected);
  }
}

TEST(SerialReader, SetsTheSerialFormatAndKeepsFlowControl) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Held from before the open, as a second descriptor cannot be opened later while the reader
  // keeps the port exclusively.
  UniqueFd check = pty.OpenSlave();
  ASSERT_TRUE(check.valid());

  // Start from a port set up quite differently: 38400 7E2, line mode with echo, CR -> NL, and
  // hardware plus software flow control, which the port's owner chose and we must keep.
  termios before{};
  ASSERT_EQ(::tcgetattr(check.get(), &before), 0);
  ::cfsetispeed(&before, B38400);
  ::cfsetospeed(&before, B38400);
  before.c_cflag = (before.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB | CRTSCTS;
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= ICRNL | IXON;
  ASSERT_EQ(::tcsetattr(check.get(), TCSANOW, &before), 0);

  SerialReader reader;
  ASSERT_TRUE(reader.Open(pty.slavePath, [](std::string) {}));
  termios after{};
  ASSERT_EQ(::tcgetattr(check.get(), &after), 0);
  EXPECT_EQ(::cfgetispeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(after.c_cflag & PARENB);
  EXPECT_FALSE(after.c_cflag & CSTOPB);
  EXPECT_TRUE(after.c_cflag & CREAD);
  EXPECT_TRUE(after.c_cflag & CLOCAL);
  EXPECT_FALSE(after.c_lflag & ICANON);
  EXPECT_FALSE(after.c_lflag & ECHO);
  EXPECT_FALSE(after.c_lflag & ISIG);
  EXPECT_FALSE(after.c_iflag & ICRNL);
  EXPECT_TRUE(after.c_cflag & CRTSCTS);
  EXPECT_TRUE(after.c_iflag & IXON);

  EXPECT_EQ(ExclusiveMark(check), 1);
  reader.Stop();
  // Cleared although `check` keeps the terminal open, so the reader can come back.
  EXPECT_EQ(ExclusiveMark(check), 0);
}

TEST(SerialReader, StopsPromptlyAndTheSamePortOpensAgainAtOnce) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  UniqueFd other = pty.OpenSlave();  // keeps the terminal alive across our close
  ASSERT_TRUE(other.valid());
  LineSink sink;
  SerialReader reader;
  EXPECT_FALSE(reader.IsOpen());
  reader.Stop();  // before any Open: nothing to do

  for (const std::string& line : {"first"s, "second"s}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(reader.Open(pty.slavePath, sink.Handler()));
    EXPECT_TRUE(reader.IsOpen());
    ASSERT_TRUE(pty.Write(line + "\r\n"));
    const std::vector<std::string> lines = sink.LinesThrough(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), line);

    // The reader now waits for bytes that never come; Stop must wake it, not wait it out.
    const auto t0 = Clock::now();
    reader.Stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(SerialReader::kStopTimeoutMs));
    EXPECT_FALSE(reader.IsOpen());
    reader.Stop();
  }
  EXPECT_EQ(sink.LinesThrough("second"), (std::vector<std::string>{"first", "second"}));
}

TEST(SerialReader, OpenOfAnotherPortReleasesTheFirst) {
  Pty first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  UniqueFd firstCheck = first.OpenSlave();
  ASSERT_TRUE(firstCheck.valid());
  LineSink sink;
  SerialReader reader;
  ASSERT_TRUE(reader.Open(first.slavePath, sink.Handler()));
  EXPECT_EQ(ExclusiveMark(firstCheck), 1);
  ASSERT_TRUE(reader.Open(second.slavePath, sink.Handler()));
  EXPECT_EQ(ExclusiveMark(firstCheck), 0);
  ASSERT_TRUE(first.Write("OLD\r\n"));
  ASSERT_TRUE(second.Write("NEW\r\n"));
  EXPECT_EQ(sink.LinesThrough("NEW"), (std::vector<std::string>{"NEW"}));
}

TEST(SerialReader, APortHeldExclusivelyByAnotherProgramIsNotOpened) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  UniqueFd holder = pty.OpenSlave();
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::ioctl(holder.get(), TIOCEXCL), 0);
  SerialReader reader;
  EXPECT_FALSE(reader.Open(pty.slavePath, [](std::string) {}));
  EXPECT_FALSE(reader.IsOpen());
  // The holder's claim is left as it was.
  EXPECT_EQ(ExclusiveMark(holder), 1);

  ASSERT_EQ(::ioctl(holder.get(), TIOCNXCL), 0);
  EXPECT_TRUE(reader.Open(pty.slavePath, [](std::string) {}));
}

TEST(SerialReader, OpenFailsForWhatIsNoSerialPort) {
  test::TempDir dir("qv-serial");
  ASSERT_TRUE(dir.ok());
  const std::string plainFile = (dir / "ttyS-file").string();
  std::ofstream(plainFile) << "not a terminal\n";
  for (const std::string& path : {(dir / "ttyS-nonexistent").string(), plainFile}) {
    SCOPED_TRACE(path);
    SerialReader reader;
    EXPECT_FALSE(reader.Open(path, [](std::string) {}));
    EXPECT_FALSE(reader.IsOpen());
  }
}

TEST(SerialReader, AHandlerThatBlocksHoldsStopOnlyForItsBound) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Shared with the handler, which outlives Stop here by design.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::vector<std::string> lines;
  };
  auto gate = std::make_shared<Gate>();
  SerialReader reader;
  ASSERT_TRUE(reader.Open(pty.slavePath, [gate](std::string line) {
    std::unique_lock lock(gate->mutex);
    gate->lines.push_back(std::move(line));
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 30s, [&] { return gate->released; });
  }));
  ASSERT_TRUE(pty.Write("FIRST\r\nSECOND\r\n"));
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(lock, kLineWait, [&] { return gate->entered; }));
  }

  const auto t0 = Clock::now();
  reader.Stop();
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(SerialReader::kStopTimeoutMs));
  EXPECT_LT(took, std::chrono::milliseconds(SerialReader::kStopTimeoutMs) + 3s);
  EXPECT_FALSE(reader.IsOpen());

  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->cv.notify_all();
  }
  // The thread that was let go ends on its own and closes the port: the master side sees the
  // slave hang up.
  pollfd p{pty.master.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 3000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->lines, (std::vector<std::string>{"FIRST"}));
}

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// It measures this process's CPU time: "Measured" in the suite's name puts it under the build's
// cpu_measure lock.
TEST(SerialReaderMeasured, AHungUpPortNeitherSpinsNorHoldsUpStop) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  LineSink sink;
  SerialReader reader;
  ASSERT_TRUE(reader.Open(pty.slavePath, sink.Handler()));
  ASSERT_TRUE(pty.Write("LAST\r\n"));
  ASSERT_EQ(sink.LinesThrough("LAST").size(), 1u);
  // The other end goes away: from now on the port reports a hang-up on every wait.
  pty.master.reset();

  const double cpu0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(500ms);
  // A thread spinning on the hang-up would burn most of this half second.
  EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.2);
  EXPECT_TRUE(reader.IsOpen());

  const auto t0 = Clock::now();
  reader.Stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(SerialReader::kStopTimeoutMs));
}

}  // namespace
}  // namespace qv
