// Settings → Statistics: the running stream's figures, refreshed every second while the window
// is open. Not modal: the operator keeps it beside the main window while streaming. A stream
// with further outputs shows a column of figures for each output, named, and one for all of
// them added up; a stream to one destination shows the one column, unnamed.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/stream_stats.h"

class QGridLayout;
class QLabel;
class QWidget;

namespace qv {

// The rows, top to bottom.
enum class StatsRow { Sent, SinceConnect, Bitrate, Connected, TotalConnected, Reconnections, Overruns, Listeners };
inline constexpr size_t kStatsRowCount = 8;

// Each row's value text for a snapshot; nullopt means nothing streams.
std::array<std::string, kStatsRowCount> StatsRowTexts(const std::optional<StreamStatsSnapshot>& snapshot);

class StatsDlg : public QDialog {
  Q_OBJECT

 public:
  // Every output's state and figures, output 1 first, or nullopt while nothing streams. Called
  // on the window's thread once a second.
  using Source = std::function<std::optional<std::vector<OutputStatus>>()>;
  static constexpr int kRefreshMs = 1000;

  explicit StatsDlg(Source source, QWidget* parent = nullptr);

  // Reads the source and shows its figures (the timer does this every second).
  void Refresh();
  // The row's text in the one column of a single output, or in the sum's column.
  QString ValueText(StatsRow row) const;
  // With several outputs: the columns' titles, left to right (each output's name, then the
  // sum's), and a row's text in one of them. None with a single output.
  std::vector<QString> ColumnTitles() const;
  QString ValueText(StatsRow row, size_t column) const;
  const QTimer& timer() const { return timer_; }

 private:
  // The grid's columns for this many outputs (one column each, and the sum's).
  void BuildColumns(size_t outputs);

  Source source_;
  QTimer timer_;
  // One output: today's form of labels and values.
  QWidget* single_ = nullptr;
  std::array<QLabel*, kStatsRowCount> values_{};
  // Several outputs: the row labels, then a column per output and the sum's.
  QWidget* several_ = nullptr;
  QGridLayout* grid_ = nullptr;
  std::vector<QLabel*> titles_;
  std::vector<std::array<QLabel*, kStatsRowCount>> columns_;
};

}  // namespace qv
