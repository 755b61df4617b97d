// Settings → Statistics: the running stream's figures, refreshed every second while the window
// is open. Not modal: the operator keeps it beside the main window while streaming. A stream
// with further outputs shows a column of figures for each output, named, and one for all of
// them added up; a stream to one destination shows the one column, unnamed. Below them, once
// whatever the outputs, the programme: the loudness and the alarms of the one sound input.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/programme_watch.h"
#include "session/stream_stats.h"

class QFormLayout;
class QGridLayout;
class QLabel;
class QWidget;

namespace qv {

class GroupBox;

// The rows, top to bottom.
enum class StatsRow { Sent, SinceConnect, Bitrate, Connected, TotalConnected, Reconnections, Overruns, Listeners };
inline constexpr size_t kStatsRowCount = 8;

// Each row's value text for a snapshot; nullopt means nothing streams.
std::array<std::string, kStatsRowCount> StatsRowTexts(const std::optional<StreamStatsSnapshot>& snapshot);

// The programme's rows, top to bottom.
enum class ProgrammeRow { Momentary, ShortTerm, Integrated, Range, Peak, Silence, Clipping };
inline constexpr size_t kProgrammeRowCount = 7;

// What the programme's rows are made of: the alarm settings the stream runs with (which say
// what is measured at all) and what the watch last saw.
struct ProgrammeView {
  AlarmConfig config;
  ProgrammeStatus status;
};

// Each programme row's value text; nullopt means nothing streams. What the settings switched
// off reads "off": the loudness rows and the peaks with loudness off, Silence and Clipping
// with their alarms off.
std::array<std::string, kProgrammeRowCount> ProgrammeRowTexts(const std::optional<ProgrammeView>& view);

class StatsDlg : public QDialog {
  Q_OBJECT

 public:
  // Every output's state and figures, output 1 first, or nullopt while nothing streams. Called
  // on the window's thread once a second.
  using Source = std::function<std::optional<std::vector<OutputStatus>>()>;
  // The programme's settings and status, or nullopt while nothing streams; read with Source.
  using ProgrammeSource = std::function<std::optional<ProgrammeView>()>;
  static constexpr int kRefreshMs = 1000;

  explicit StatsDlg(Source source, ProgrammeSource programme = {}, QWidget* parent = nullptr);

  // Reads the source and shows its figures (the timer does this every second).
  void Refresh();
  // The row's text in the one column of a single output, or in the sum's column.
  QString ValueText(StatsRow row) const;
  // With several outputs: the columns' titles, left to right (each output's name, then the
  // sum's), and a row's text in one of them. None with a single output.
  std::vector<QString> ColumnTitles() const;
  QString ValueText(StatsRow row, size_t column) const;
  // A programme row's text: one for the whole stream, whatever the outputs.
  QString ProgrammeText(ProgrammeRow row) const;
  // The frame the programme's rows sit in.
  const GroupBox* programmeFrame() const { return programmeFrame_; }
  const QTimer& timer() const { return timer_; }

 private:
  // The grid's columns for this many outputs (one column each, and the sum's).
  void BuildColumns(size_t outputs);

  void ShowProgramme();
  // The programme's values start where the outputs' figures do (in the form or in the grid),
  // so the eye runs down one column of figures.
  void AlignProgramme(bool several);

  Source source_;
  ProgrammeSource programme_;
  QTimer timer_;
  // One output: today's form of labels and values.
  QWidget* single_ = nullptr;
  QFormLayout* form_ = nullptr;
  std::array<QLabel*, kStatsRowCount> labels_{};
  std::array<QLabel*, kStatsRowCount> values_{};
  // Several outputs: the row labels, then a column per output and the sum's.
  QWidget* several_ = nullptr;
  QGridLayout* grid_ = nullptr;
  std::vector<QLabel*> titles_;
  std::vector<std::array<QLabel*, kStatsRowCount>> columns_;
  // The programme, below either form.
  GroupBox* programmeFrame_ = nullptr;
  QFormLayout* programmeForm_ = nullptr;
  std::array<QLabel*, kProgrammeRowCount> programmeLabels_{};
  std::array<QLabel*, kProgrammeRowCount> programmeValues_{};
};

}  // namespace qv
