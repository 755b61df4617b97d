// Now-playing lines from a radio automation system on a serial port ("ARTIST=...^TITLE=...^"
// and CR LF): a reader thread collects the bytes into lines and hands each line on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qv {

// The device of serial port number n (1-16): /dev/ttyS<n-1>, unless `configuredDevice` names
// another device (e.g. a USB adapter /dev/ttyUSB0): then that one.
std::string SerialDevicePath(int comPort, const std::string& configuredDevice);

// Open, Stop and IsOpen belong to the owner's thread; only the line handler runs on the reader.
class SerialReader {
 public:
  // Called on the reader thread with each complete line (without its terminator); it must only
  // hand the line over (post/queue), never block.
  using LineHandler = std::function<void(std::string line)>;
  static constexpr int kStopTimeoutMs = 5000;
  // The automation system's lines are short; anything longer without a terminator is noise.
  static constexpr size_t kLineBufferBytes = 1024;

  SerialReader();
  ~SerialReader();  // Stop()
  SerialReader(const SerialReader&) = delete;
  SerialReader& operator=(const SerialReader&) = delete;

  // Opens the device for reading and writing, exclusively (another program cannot open it
  // while we hold it), sets 9600 baud 8N1 with raw input and keeps the port's other settings
  // (flow control etc.), then starts the reader thread. An open reader is stopped first.
  // False, with nothing left open, when the device cannot be opened or configured.
  bool Open(const std::string& devicePath, LineHandler onLine);
  // Ends the reader thread (woken at once; bounded by kStopTimeoutMs in any case) and closes
  // the port, so it can be opened again at once. No line handler call starts after it
  // returns. Safe twice and before any Open.
  void Stop();
  bool IsOpen() const;

 private:
  struct State;

  // Shared with the reader thread, so a thread that misses the stop bound can be let go and
  // still finds everything it uses alive.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace qv
