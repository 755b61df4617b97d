// Bytes from a radio automation system on a serial port: the real SerialReader (its thread,
// its 1024-byte line buffer) on the slave side of a pseudo-terminal, the input written on the
// master side, every line it hands over through ParseSerialLine as the title source does.
// A marker line after each input tells when the reader has seen all of it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "metadata/serial_reader.h"
#include "metadata/title_parsers.h"
#include "pty_pair.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kMarkerWait = 10s;
constexpr int kWriteTimeoutMs = 10000;

class LineSink {
 public:
  qv::SerialReader::LineHandler Handler() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    };
  }

  // The lines up to the marker, which is taken out; false when it does not come in time.
  bool TakeThrough(const std::string& marker, std::vector<std::string>& lines) {
    std::unique_lock lock(mutex_);
    const bool seen = cv_.wait_for(lock, kMarkerWait, [&] { return !lines_.empty() && lines_.back() == marker; });
    if (!seen) return false;
    lines_.pop_back();
    lines.swap(lines_);
    lines_.clear();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct Port {
  Port() {
    QV_FUZZ_CHECK(pty.ok());
    QV_FUZZ_CHECK(reader.Open(pty.slavePath(), sink.Handler()));
  }
  qv::test::PtyPair pty;
  LineSink sink;
  qv::SerialReader reader;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Port port;
  static uint64_t inputs = 0;
  // The line feed ends what the input left open; the marker then stands on a line of its own.
  const std::string marker = "QVEND" + std::to_string(++inputs);
  QV_FUZZ_CHECK(port.pty.Write(std::string(qv::fuzz::Text(data, size)) + "\n" + marker + "\n", kWriteTimeoutMs));

  std::vector<std::string> lines;
  QV_FUZZ_CHECK(port.sink.TakeThrough(marker, lines));
  for (const std::string& line : lines) {
    QV_FUZZ_CHECK(!line.empty() && line.size() < qv::SerialReader::kLineBufferBytes);
    QV_FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\0') == std::string::npos);
    const std::optional<std::string> title = qv::ParseSerialLine(line);
    if (title) QV_FUZZ_CHECK(!title->empty());
  }
  return 0;
}
