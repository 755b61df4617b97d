// Settings → Statistics: the running stream's figures, refreshed every second while the window
// is open. Not modal: the operator keeps it beside the main window while streaming.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "session/stream_stats.h"

class QLabel;

namespace qv {

// The rows, top to bottom.
enum class StatsRow { Sent, SinceConnect, Bitrate, Connected, TotalConnected, Reconnections, Overruns, Listeners };
inline constexpr size_t kStatsRowCount = 8;

// Each row's value text for a snapshot; nullopt means nothing streams.
std::array<std::string, kStatsRowCount> StatsRowTexts(const std::optional<StreamStatsSnapshot>& snapshot);

class StatsDlg : public QDialog {
  Q_OBJECT

 public:
  // The figures of the stream on the air, or nullopt while nothing streams. Called on the
  // window's thread once a second.
  using Source = std::function<std::optional<StreamStatsSnapshot>()>;
  static constexpr int kRefreshMs = 1000;

  explicit StatsDlg(Source source, QWidget* parent = nullptr);

  // Reads the source and shows its figures (the timer does this every second).
  void Refresh();
  QString ValueText(StatsRow row) const;
  const QTimer& timer() const { return timer_; }

 private:
  Source source_;
  QTimer timer_;
  std::array<QLabel*, kStatsRowCount> values_{};
};

}  // namespace qv
