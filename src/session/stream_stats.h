// The figures of a running stream: what went to the server, how fast, how often the connection
// was made again, how long it has held, and how many listen. The session updates them on its own
// thread for every unit; a front end reads a consistent snapshot from another thread now and then.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct StreamStatsSnapshot {
  // Since ENCODE.
  uint64_t bytesSent = 0;  // every byte handed to the server, ADTS headers included
  uint64_t unitsSent = 0;
  // Since the latest connect (the figures of the connection that just ended while disconnected).
  uint64_t bytesSinceConnect = 0;
  uint64_t unitsSinceConnect = 0;
  // Bits per second of the bytes sent over the latest rateWindow; nullopt while disconnected and
  // during the first second of sending on a connection, when a rate would mean nothing.
  std::optional<double> bitsPerSecond;
  // What the rate was measured over: the last 10 s, or the time since the connection's first
  // unit when shorter.
  std::chrono::milliseconds rateWindow{0};
  uint64_t reconnections = 0;  // connects after the first one since ENCODE
  uint64_t overruns = 0;       // the capture's overrun count, as the session last set it
  bool connected = false;
  std::chrono::milliseconds connectedTime{0};       // of the current connection; 0 while disconnected
  std::chrono::milliseconds totalConnectedTime{0};  // all connections since ENCODE, the current one included
  std::optional<int> listeners;                     // nullopt: unknown
};

// One output as a front end shows it in its list and its statistics: output 0 is output 1 (the
// main destination), named kMainOutputName; the others follow in the order of the request.
struct OutputStatus {
  size_t output = 0;
  std::string name;
  bool connected = false;
  StreamStatsSnapshot stats;
};

// The figures of several outputs added up: bytes, units, rates, reconnections, connected times
// and listeners (unknown only when every output's is); connected when any one is; the overruns
// are the one capture's, so they are taken once (the largest).
StreamStatsSnapshot SumOfStats(const std::vector<OutputStatus>& outputs);

class StreamStats {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The bitrate is the bytes of the last 10 s; slots of 100 ms keep that window without
  // remembering every unit, and shift its edge by at most one slot.
  static constexpr std::chrono::milliseconds kRateWindow{10000};
  static constexpr std::chrono::milliseconds kRateSlot{100};
  // A rate over less than a second of sending swings with every unit.
  static constexpr std::chrono::milliseconds kMinRateWindow{1000};

  StreamStats() = default;
  StreamStats(const StreamStats&) = delete;
  StreamStats& operator=(const StreamStats&) = delete;

  // ENCODE: every figure back to zero, disconnected, listeners unknown.
  void Reset();
  // The connection to the server stands (again). Every connect after the first since Reset counts
  // as a reconnection; the "since connect" figures and the rate window start afresh. A connect
  // while connected ends the previous connection at `now` first.
  void OnConnected(TimePoint now);
  // The connection is gone: its time stops counting. Nothing happens when not connected.
  void OnDisconnected(TimePoint now);
  // One unit of `bytes` handed to the server at `now`. No allocation: safe on the audio path.
  void AddSent(size_t bytes, TimePoint now);
  // The capture's overrun count; the session copies it from its capture object.
  void SetOverruns(uint64_t count);
  // The listener count the poller last read; nullopt when unknown.
  void SetListeners(std::optional<int> listeners);

  // The figures as they stand at `now`. Safe from any thread.
  StreamStatsSnapshot Read(TimePoint now) const;

 private:
  static constexpr size_t kSlotCount = static_cast<size_t>(kRateWindow / kRateSlot);

  // Slot number of `now` counted from the connection's first unit; 0 for a time before it.
  int64_t SlotOf(TimePoint now) const;

  mutable std::mutex mutex_;
  uint64_t bytesSent_ = 0;
  uint64_t unitsSent_ = 0;
  uint64_t bytesSinceConnect_ = 0;
  uint64_t unitsSinceConnect_ = 0;
  uint64_t connects_ = 0;
  uint64_t reconnections_ = 0;
  uint64_t overruns_ = 0;
  bool connected_ = false;
  TimePoint connectedAt_{};
  TimePoint rateOrigin_{};  // the current connection's first unit: slot 0 of the rate
  Clock::duration previousConnections_{0};  // connected time of the connections that ended
  std::optional<int> listeners_;
  // Bytes per 100-ms slot of the current connection, slot n at index n % kSlotCount; newestSlot_
  // is the highest slot written, all slots between it and kSlotCount back are valid.
  std::array<uint64_t, kSlotCount> slotBytes_{};
  int64_t newestSlot_ = 0;
};

// Shown for a figure nobody knows yet (U+2014, EM DASH).
inline constexpr std::string_view kUnknownFigure = "\xE2\x80\x94";
// The pieces both front ends build their texts from: "1,234,567 bytes" / "1 unit" (grouped,
// singular for one), "H:MM:SS" (hours without bound: a stream may run for days), and kbit/s
// with one decimal built from integers, so a locale with a decimal comma cannot turn "32.1"
// into "32,1" beside the grouping commas.
std::string Counted(uint64_t value, std::string_view singular);
std::string HoursMinutesSeconds(std::chrono::milliseconds time);
std::string Kbps(double bitsPerSecond);
// The rate window in whole seconds: its edge moves in 100-ms steps, so 9.9 s reads as the 10 s it is.
int64_t RateWindowSeconds(const StreamStatsSnapshot& snapshot);

// The snapshot as one line for the headless front end, e.g.
// "Stats: 1,234,567 bytes / 5,432 units sent (since connect: 34,567 bytes / 152 units),
// 32.1 kbit/s over 10 s, 0 reconnections, 0 overruns, connected 0:12:34 (total 1:02:03),
// listeners 1" (on one line). An unknown rate or listener count shows as "—"; a disconnected
// stream says "not connected (total …)".
std::string FormatStatsLine(const StreamStatsSnapshot& snapshot);

}  // namespace qv
