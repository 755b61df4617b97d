// An Icecast2 listener for the end-to-end tests: reads a mount in the background and notes when
// each whole ADTS frame of the stream came, so a test can tell how the frames kept pace with
// the clock.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "adts.h"
#include "loopback_peer.h"
#include "platform/unique_fd.h"

namespace qv::test {

class MountListener {
 public:
  ~MountListener() { Stop(); }

  bool Start(int port, const std::string& mount) {
    if (!ConnectLoopback(fd_, port, 2000) ||
        !WriteAll(fd_.get(), "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The stream after the reply's header block, as far as it has come.
  std::vector<uint8_t> Body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }
  // When each whole frame came, in order.
  std::vector<std::chrono::steady_clock::time_point> FrameTimes() const {
    std::lock_guard lock(mutex_);
    return frameTimes_;
  }
  size_t Frames() const {
    std::lock_guard lock(mutex_);
    return frameTimes_.size();
  }
  // Places where the run of frames broke: bytes where the next frame's header belonged.
  int breaks() const {
    std::lock_guard lock(mutex_);
    return breaks_;
  }

  // Waits, bounded, until `seconds` of the stream have come; the frames then.
  size_t WaitForAudio(double seconds, double unitsPerSecond, int waitMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (static_cast<double>(Frames()) < seconds * unitsPerSecond && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Frames();
  }

 private:
  void Run() {
    char buffer[65536];
    std::string head;
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n < 0) continue;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      if (!inBody_) {
        head.append(buffer, static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        inBody_ = true;
        body_.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
      } else {
        body_.insert(body_.end(), buffer, buffer + n);
      }
      Parse(now);
    }
  }

  // Notes the frames completed by what came at `now`. Until the run is found (a listener may
  // join in the middle of a frame), a frame counts as the start when another header follows it.
  void Parse(std::chrono::steady_clock::time_point now) {
    const std::span<const uint8_t> data(body_);
    if (!synced_) {
      for (size_t at = scanFrom_; at + kAdtsHeaderBytes <= data.size(); ++at) {
        const size_t length = AdtsFrameLengthAt(data, at);
        if (length < kAdtsHeaderBytes || at + length + kAdtsHeaderBytes > data.size()) continue;
        if (AdtsFrameLengthAt(data, at + length) == 0) continue;
        synced_ = true;
        next_ = at;
        break;
      }
      if (!synced_) return;
    }
    while (next_ + kAdtsHeaderBytes <= data.size()) {
      const size_t length = AdtsFrameLengthAt(data, next_);
      if (length < kAdtsHeaderBytes) {
        ++breaks_;
        synced_ = false;
        scanFrom_ = next_ + 1;
        return Parse(now);
      }
      if (next_ + length > data.size()) return;
      frameTimes_.push_back(now);
      next_ += length;
    }
  }

  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  bool inBody_ = false;
  std::vector<uint8_t> body_;
  bool synced_ = false;
  size_t scanFrom_ = 0;
  size_t next_ = 0;
  int breaks_ = 0;
  std::vector<std::chrono::steady_clock::time_point> frameTimes_;
  std::thread thread_;
};

}  // namespace qv::test
