#include "session/stream_stats.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace qv {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// 1234567 -> "1,234,567": counts that run into millions stay readable at a glance.
std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string Counted(uint64_t value, std::string_view singular) {
  std::string out = Grouped(value) + " ";
  out += singular;
  if (value != 1) out += 's';
  return out;
}

std::string HoursMinutesSeconds(milliseconds time) {
  const int64_t seconds = std::max<int64_t>(0, time.count() / 1000);
  const int64_t h = seconds / 3600;
  const int64_t m = seconds / 60 % 60;
  const int64_t s = seconds % 60;
  std::string out = std::to_string(h) + ":";
  if (m < 10) out += '0';
  out += std::to_string(m) + ":";
  if (s < 10) out += '0';
  out += std::to_string(s);
  return out;
}

std::string Kbps(double bitsPerSecond) {
  const int64_t tenths = std::llround(bitsPerSecond / 100.0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

void StreamStats::Reset() {
  std::lock_guard lock(mutex_);
  bytesSent_ = 0;
  unitsSent_ = 0;
  bytesSinceConnect_ = 0;
  unitsSinceConnect_ = 0;
  connects_ = 0;
  reconnections_ = 0;
  overruns_ = 0;
  connected_ = false;
  connectedAt_ = {};
  previousConnections_ = Clock::duration::zero();
  listeners_.reset();
  slotBytes_.fill(0);
  newestSlot_ = 0;
}

void StreamStats::OnConnected(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (connected_) previousConnections_ += std::max(Clock::duration::zero(), now - connectedAt_);
  connected_ = true;
  connectedAt_ = now;
  if (connects_ > 0) ++reconnections_;
  ++connects_;
  bytesSinceConnect_ = 0;
  unitsSinceConnect_ = 0;
  slotBytes_.fill(0);
  newestSlot_ = 0;
}

void StreamStats::OnDisconnected(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!connected_) return;
  previousConnections_ += std::max(Clock::duration::zero(), now - connectedAt_);
  connected_ = false;
}

int64_t StreamStats::SlotOf(TimePoint now) const {
  if (now <= rateOrigin_) return 0;
  return static_cast<int64_t>((now - rateOrigin_) / kRateSlot);
}

void StreamStats::AddSent(size_t bytes, TimePoint now) {
  std::lock_guard lock(mutex_);
  // The rate is measured from the connection's first unit: the sound input starts after the
  // connect, and the time between would read as a rate too low.
  if (connected_ && unitsSinceConnect_ == 0) rateOrigin_ = now;
  bytesSent_ += bytes;
  ++unitsSent_;
  bytesSinceConnect_ += bytes;
  ++unitsSinceConnect_;
  // Bytes handed over while disconnected belong to no connection's rate.
  if (!connected_) return;
  const int64_t slot = SlotOf(now);
  if (slot > newestSlot_) {
    // Slots passed without a unit held nothing; after a whole window of them, none is left over.
    const int64_t firstCleared = std::max(newestSlot_ + 1, slot - static_cast<int64_t>(kSlotCount) + 1);
    for (int64_t s = firstCleared; s <= slot; ++s) slotBytes_[static_cast<size_t>(s) % kSlotCount] = 0;
    newestSlot_ = slot;
  }
  // A time before the newest slot (the session's clock never goes back) still counts in its own
  // slot while that one is inside the window.
  if (slot > newestSlot_ - static_cast<int64_t>(kSlotCount)) slotBytes_[static_cast<size_t>(slot) % kSlotCount] += bytes;
}

void StreamStats::SetOverruns(uint64_t count) {
  std::lock_guard lock(mutex_);
  overruns_ = count;
}

void StreamStats::SetListeners(std::optional<int> listeners) {
  std::lock_guard lock(mutex_);
  listeners_ = listeners;
}

StreamStatsSnapshot StreamStats::Read(TimePoint now) const {
  std::lock_guard lock(mutex_);
  StreamStatsSnapshot s;
  s.bytesSent = bytesSent_;
  s.unitsSent = unitsSent_;
  s.bytesSinceConnect = bytesSinceConnect_;
  s.unitsSinceConnect = unitsSinceConnect_;
  s.reconnections = reconnections_;
  s.overruns = overruns_;
  s.connected = connected_;
  s.listeners = listeners_;
  Clock::duration current = Clock::duration::zero();
  if (connected_) current = std::max(Clock::duration::zero(), now - connectedAt_);
  s.connectedTime = duration_cast<milliseconds>(current);
  s.totalConnectedTime = duration_cast<milliseconds>(previousConnections_ + current);

  const Clock::duration sending =
      connected_ && unitsSinceConnect_ > 0 ? std::max(Clock::duration::zero(), now - rateOrigin_) : Clock::duration::zero();
  if (sending >= kMinRateWindow) {
    // The window: the slot `now` falls in (part of it has passed) and the ones before it, back to
    // one window; it starts at the oldest of them.
    const int64_t nowSlot = SlotOf(now);
    // A reader whose `now` lags a unit added meanwhile must not reach back to slots already reused.
    const int64_t oldest = std::max<int64_t>(
        {0, nowSlot - static_cast<int64_t>(kSlotCount) + 1, newestSlot_ - static_cast<int64_t>(kSlotCount) + 1});
    uint64_t bytes = 0;
    for (int64_t slot = oldest; slot <= std::min(nowSlot, newestSlot_); ++slot) {
      bytes += slotBytes_[static_cast<size_t>(slot) % kSlotCount];
    }
    const Clock::duration window = sending - oldest * kRateSlot;
    if (window > Clock::duration::zero()) {
      s.rateWindow = duration_cast<milliseconds>(window);
      s.bitsPerSecond = static_cast<double>(bytes) * 8.0 / std::chrono::duration<double>(window).count();
    }
  }
  return s;
}

int64_t RateWindowSeconds(const StreamStatsSnapshot& snapshot) { return (snapshot.rateWindow.count() + 500) / 1000; }

std::string FormatStatsLine(const StreamStatsSnapshot& s) {
  std::string line = "Stats: " + Counted(s.bytesSent, "byte") + " / " + Counted(s.unitsSent, "unit") +
                     " sent (since connect: " + Counted(s.bytesSinceConnect, "byte") + " / " +
                     Counted(s.unitsSinceConnect, "unit") + "), ";
  if (s.bitsPerSecond) {
    line += Kbps(*s.bitsPerSecond) + " kbit/s over " + std::to_string(RateWindowSeconds(s)) + " s, ";
  } else {
    line += std::string(kUnknownFigure) + " kbit/s, ";
  }
  line += Counted(s.reconnections, "reconnection") + ", " + Counted(s.overruns, "overrun") + ", ";
  if (s.connected) {
    line += "connected " + HoursMinutesSeconds(s.connectedTime) + " (total " + HoursMinutesSeconds(s.totalConnectedTime) + ")";
  } else {
    line += "not connected (total " + HoursMinutesSeconds(s.totalConnectedTime) + ")";
  }
  line += ", listeners ";
  line += s.listeners ? std::to_string(*s.listeners) : std::string(kUnknownFigure);
  return line;
}

StreamStatsSnapshot SumOfStats(const std::vector<OutputStatus>& outputs) {
  StreamStatsSnapshot sum;
  for (const OutputStatus& o : outputs) {
    const StreamStatsSnapshot& s = o.stats;
    sum.bytesSent += s.bytesSent;
    sum.unitsSent += s.unitsSent;
    sum.bytesSinceConnect += s.bytesSinceConnect;
    sum.unitsSinceConnect += s.unitsSinceConnect;
    if (s.bitsPerSecond) {
      sum.bitsPerSecond = sum.bitsPerSecond.value_or(0) + *s.bitsPerSecond;
      sum.rateWindow = std::max(sum.rateWindow, s.rateWindow);
    }
    sum.reconnections += s.reconnections;
    sum.overruns = std::max(sum.overruns, s.overruns);
    sum.connected = sum.connected || s.connected;
    sum.connectedTime += s.connectedTime;
    sum.totalConnectedTime += s.totalConnectedTime;
    if (s.listeners) sum.listeners = sum.listeners.value_or(0) + *s.listeners;
  }
  return sum;
}

}  // namespace qv
