/*
 * Shows live stream figures in a window that polls two callbacks on a timer. Each tick goes
 * through Refresh, which turns the snapshots into plain strings with StatsRowTexts and
 * ProgrammeRowTexts and writes them into labels. Two views of the output rows exist side by side,
 * a form for at most one output and a grid for several, and Refresh switches between them; which
 * one is hidden is also what the text accessors go by. AlignProgramme must run after each switch,
 * because the two views have different gaps between labels and figures. The two text functions
 * touch no widgets, so they can be used without a window.
 */
#include "ui/stats_dlg.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "session/programme_text.h"
#include "ui/dialog_colours.h"
#include "ui/group_box.h"

namespace qv {

namespace {

// Indexed by StatsRow through At, so the order here must follow the enum. Each entry ends in a
// colon, which the accessible names drop by cutting off the last character.
constexpr std::array<const char*, kStatsRowCount> kRowLabels = {
    "Sent:", "Since connect:", "Bitrate:", "Connected for:", "Connected in all:", "Reconnections:",
    "Capture overruns:", "Listeners:"};
const QString kSumTitle = QStringLiteral("All outputs");

struct ProgrammeLabel {
  const char* text;
  const char* tip;
};
// In ProgrammeRow order, since labels, tips and values are all paired by index. The text must end
// in a colon here too, because its last character is cut for the accessible name.
constexpr std::array<ProgrammeLabel, kProgrammeRowCount> kProgrammeLabels = {{
    {"Momentary loudness:", "EBU R128 loudness of the last 400 ms"},
    {"Short-term loudness:", "EBU R128 loudness of the last 3 s; the silence alarm judges this one"},
    {"Integrated loudness:", "EBU R128 loudness of the whole programme since ENCODE, quiet passages gated out"},
    {"Loudness range:", "How far the programme's loudness varies, since ENCODE"},
    {"Peak L / R:", "The highest peak of each channel since ENCODE: true peaks (dBTP) or sample peaks (dBFS), "
                    "as Settings \u2192 Alarms measures them"},
    {"Silence:", "How long the input has been below the silence threshold, and whether the alarm stands"},
    {"Clipping:", "Clipping alarms since ENCODE"},
}};
const QString kProgrammeCaption = QStringLiteral("Programme");

std::string Amount(uint64_t bytes, uint64_t units) {
  return Counted(bytes, "byte") + ", " + Counted(units, "unit");
}

// The enumerators carry no explicit values, so they count from 0 and their order is the row order.
// Reordering an enum means reordering its label table as well.
size_t At(StatsRow row) { return static_cast<size_t>(row); }
size_t At(ProgrammeRow row) { return static_cast<size_t>(row); }

QLabel* ValueLabel(QWidget* parent) {
  auto* value = new QLabel(parent);
  // The figures can be copied into a report.
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return value;
}

}  // namespace

// Every row starts as the unknown figure and is overwritten only where there is something to say,
// so a value missing from the snapshot needs no branch of its own.
std::array<std::string, kStatsRowCount> StatsRowTexts(const std::optional<StreamStatsSnapshot>& snapshot) {
  std::array<std::string, kStatsRowCount> texts;
  texts.fill(std::string(kUnknownFigure));
  if (!snapshot) {
    // Only the Connected row explains why there are no figures; the other seven keep the unknown
    // figure.
    texts[At(StatsRow::Connected)] = "Not streaming";
    return texts;
  }
  const StreamStatsSnapshot& s = *snapshot;
  texts[At(StatsRow::Sent)] = Amount(s.bytesSent, s.unitsSent);
  texts[At(StatsRow::SinceConnect)] = Amount(s.bytesSinceConnect, s.unitsSinceConnect);
  // A missing bitrate leaves the unknown figure standing, which keeps it apart from a measured
  // rate of 0.
  if (s.bitsPerSecond) {
    texts[At(StatsRow::Bitrate)] =
        Kbps(*s.bitsPerSecond) + " kbit/s over the last " + std::to_string(RateWindowSeconds(s)) + " s";
  }
  // A stream that exists but has no connection reads "Not connected", unlike the "Not streaming"
  // above, and its totals are still shown.
  texts[At(StatsRow::Connected)] = s.connected ? HoursMinutesSeconds(s.connectedTime) : "Not connected";
  texts[At(StatsRow::TotalConnected)] = HoursMinutesSeconds(s.totalConnectedTime);
  texts[At(StatsRow::Reconnections)] = std::to_string(s.reconnections);
  texts[At(StatsRow::Overruns)] = std::to_string(s.overruns);
  if (s.listeners) texts[At(StatsRow::Listeners)] = std::to_string(*s.listeners);
  return texts;
}

// A row can end in three ways: "off" when the settings exclude it, the unknown figure when it is
// on but has no reading yet, or its value. The settings are tested first, so "off" shows even
// before anything was measured.
std::array<std::string, kProgrammeRowCount> ProgrammeRowTexts(const std::optional<ProgrammeView>& view) {
  std::array<std::string, kProgrammeRowCount> texts;
  texts.fill(std::string(kUnknownFigure));
  if (!view) return texts;
  const AlarmConfig& config = view->config;
  const ProgrammeStatus& status = view->status;
  if (!config.loudness) {
    for (ProgrammeRow row : {ProgrammeRow::Momentary, ProgrammeRow::ShortTerm, ProgrammeRow::Integrated,
                             ProgrammeRow::Range, ProgrammeRow::Peak}) {
      texts[At(row)] = "off";
    }
  } else if (status.loudness) {
    // With loudness on but no reading yet, neither branch runs and the five rows keep the unknown
    // figure.
    const LoudnessReading& r = *status.loudness;
    texts[At(ProgrammeRow::Momentary)] = Lufs(r.momentaryLufs);
    texts[At(ProgrammeRow::ShortTerm)] = Lufs(r.shortTermLufs);
    texts[At(ProgrammeRow::Integrated)] = Lufs(r.integratedLufs);
    texts[At(ProgrammeRow::Range)] = Lu(r.rangeLu);
    texts[At(ProgrammeRow::Peak)] = PeakText(r);
  }
  // Before the first block (still connecting) nothing has been judged: no "none" yet.
  const bool measured = status.measured > std::chrono::milliseconds(0);
  if (!config.silenceAlarm) {
    texts[At(ProgrammeRow::Silence)] = "off";
  } else if (measured) {
    texts[At(ProgrammeRow::Silence)] = SilenceText(status);
  }
  if (!config.clippingAlarm) {
    texts[At(ProgrammeRow::Clipping)] = "off";
  } else if (measured) {
    texts[At(ProgrammeRow::Clipping)] = ClippingText(status);
  }
  return texts;
}

StatsDlg::StatsDlg(Source source, ProgrammeSource programme, QWidget* parent)
    : QDialog(parent), source_(std::move(source)), programme_(std::move(programme)) {
  setWindowTitle(QStringLiteral("Statistics"));
  const QFontMetrics metrics = fontMetrics();
  // Set, not the style's: AlignProgramme reckons with it.
  const int formGap = metrics.averageCharWidth() * 2;
  // Both views are created once and live as long as the dialog; switching only hides one and shows
  // the other.
  single_ = new QWidget(this);
  form_ = new QFormLayout(single_);
  // Zero margins put the row labels at the dialog contents' left edge, the origin AlignProgramme
  // measures from. The grid below needs the same.
  form_->setContentsMargins(0, 0, 0, 0);
  form_->setHorizontalSpacing(formGap);
  for (size_t i = 0; i < kStatsRowCount; ++i) {
    values_[i] = ValueLabel(single_);
    labels_[i] = new QLabel(QString::fromLatin1(kRowLabels[i]), single_);
    labels_[i]->setBuddy(values_[i]);
    values_[i]->setAccessibleName(labels_[i]->text().chopped(1));
    form_->addRow(labels_[i], values_[i]);
  }
  several_ = new QWidget(this);
  grid_ = new QGridLayout(several_);
  grid_->setContentsMargins(0, 0, 0, 0);
  for (size_t i = 0; i < kStatsRowCount; ++i) {
    // Grid row 0 is kept for the column titles and column 0 for these labels, hence the + 1 here
    // and in BuildColumns.
    grid_->addWidget(new QLabel(QString::fromLatin1(kRowLabels[i]), several_), static_cast<int>(i) + 1, 0);
  }
  several_->hide();

  // The programme once, below the outputs' figures: there is one sound input however many
  // outputs it feeds.
  programmeFrame_ = new GroupBox(kProgrammeCaption, this);
  programmeForm_ = new QFormLayout(programmeFrame_);
  // Inside the frame: below its caption, clear of its edges.
  programmeForm_->setContentsMargins(metrics.averageCharWidth() * 2, metrics.height() + metrics.height() / 2,
                                     metrics.averageCharWidth() * 2, metrics.height() / 2);
  programmeForm_->setHorizontalSpacing(formGap);
  for (size_t i = 0; i < kProgrammeRowCount; ++i) {
    programmeValues_[i] = ValueLabel(programmeFrame_);
    QLabel* label = programmeLabels_[i] = new QLabel(QString::fromLatin1(kProgrammeLabels[i].text), programmeFrame_);
    label->setBuddy(programmeValues_[i]);
    // UTF-8 rather than Latin-1 as for the label text, because the peak tip contains an arrow that
    // Latin-1 lacks.
    label->setToolTip(QString::fromUtf8(kProgrammeLabels[i].tip));
    programmeValues_[i]->setToolTip(label->toolTip());
    programmeValues_[i]->setAccessibleName(label->text().chopped(1));
    programmeForm_->addRow(label, programmeValues_[i]);
  }

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(single_);
  layout->addWidget(several_);
  layout->addWidget(programmeFrame_);
  layout->addWidget(buttons);
  DialogColours::ApplyToDialog(this);

  grid_->setHorizontalSpacing(metrics.horizontalAdvance(QStringLiteral("MMM")));
  // Needed here because the first Refresh aligns only when it changes the view, and with one
  // output or none the form is already the current one. It has to follow the spacing and label
  // set-up it reads.
  AlignProgramme(false);

  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &StatsDlg::Refresh);
  timer_.start();
  // Fills the labels at once; the timer's first tick comes only after a full interval.
  Refresh();
  // Wide enough that a growing byte count does not make the window jump.
  values_[0]->setMinimumWidth(values_[0]->fontMetrics().horizontalAdvance(QStringLiteral("999,999,999,999 bytes, 99,999,999 units")));
}

// Replaces all columns. titles_ and columns_ stay parallel, with the sum last: 2 outputs give 3
// entries, placed in grid columns 1 to 3. The new labels are empty until Refresh fills them.
void StatsDlg::BuildColumns(size_t outputs) {
  // Deleting a widget also removes it from its parent and its layout, so the grid keeps no stale
  // cells. The vectors must be cleared afterwards, as they hold plain pointers.
  for (QLabel* title : titles_) delete title;
  for (auto& column : columns_) {
    for (QLabel* value : column) delete value;
  }
  titles_.clear();
  columns_.clear();
  const size_t count = outputs + 1;  // and the sum
  for (size_t c = 0; c < count; ++c) {
    auto* title = new QLabel(several_);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    grid_->addWidget(title, 0, static_cast<int>(c) + 1);
    titles_.push_back(title);
    std::array<QLabel*, kStatsRowCount> column{};
    for (size_t r = 0; r < kStatsRowCount; ++r) {
      column[r] = ValueLabel(several_);
      grid_->addWidget(column[r], static_cast<int>(r) + 1, static_cast<int>(c) + 1);
    }
    columns_.push_back(column);
  }
  // The new labels in the box's colours.
  DialogColours::ApplyToDialog(this);
}

// Finds the wider of the two label columns and pads both to it. For example, with row labels of
// 100, programme labels of 120, and gaps and inset of 12, valueX is max(112, 144) = 144; row
// labels then get 144 - 12 = 132 and programme labels 144 - 12 - 12 = 120. The form's labels are
// measured for the grid too, since both take their text from kRowLabels.
void StatsDlg::AlignProgramme(bool several) {
  int rowLabels = 0;
  for (const QLabel* label : labels_) rowLabels = std::max(rowLabels, label->sizeHint().width());
  int programmeLabels = 0;
  for (const QLabel* label : programmeLabels_) programmeLabels = std::max(programmeLabels, label->sizeHint().width());
  const int inset = programmeForm_->contentsMargins().left();
  const int gap = several ? grid_->horizontalSpacing() : form_->horizontalSpacing();
  const int programmeGap = programmeForm_->horizontalSpacing();
  // Where both columns of figures start, from the dialog's contents' left edge.
  const int valueX = std::max(rowLabels + gap, inset + programmeLabels + programmeGap);
  if (several) {
    // The grid's own row labels are not kept in a member, so the width is set on their column
    // instead.
    grid_->setColumnMinimumWidth(0, valueX - gap);
  } else {
    for (QLabel* label : labels_) label->setMinimumWidth(valueX - gap);
  }
  for (QLabel* label : programmeLabels_) label->setMinimumWidth(valueX - inset - programmeGap);
}

void StatsDlg::ShowProgramme() {
  // Without a programme callback the rows show the unknown figure, as when nothing streams.
  const std::array<std::string, kProgrammeRowCount> texts = ProgrammeRowTexts(programme_ ? programme_() : std::nullopt);
  for (size_t i = 0; i < kProgrammeRowCount; ++i) programmeValues_[i]->setText(QString::fromStdString(texts[i]));
}

void StatsDlg::Refresh() {
  // Comes first because the single-output path below returns early.
  ShowProgramme();
  const std::optional<std::vector<OutputStatus>> outputs = source_ ? source_() : std::nullopt;
  // No callback, no stream and an empty list all end up in the form, with no snapshot to show.
  if (!outputs || outputs->size() <= 1) {
    const std::optional<StreamStatsSnapshot> snapshot =
        outputs && !outputs->empty() ? std::optional(outputs->front().stats) : std::nullopt;
    const std::array<std::string, kStatsRowCount> texts = StatsRowTexts(snapshot);
    for (size_t i = 0; i < kStatsRowCount; ++i) values_[i]->setText(QString::fromStdString(texts[i]));
    // True only when coming back from the grid, so the window is not resized on every tick. The
    // grid's columns are kept and can be reused if the same number of outputs returns.
    if (several_->isVisible() || !single_->isVisibleTo(this)) {
      several_->hide();
      single_->show();
      AlignProgramme(false);
      adjustSize();
    }
    return;
  }
  // Compared with the sum column counted in, so only a changed number of outputs rebuilds; names
  // are rewritten on each refresh and need no rebuild.
  const bool rebuilt = columns_.size() != outputs->size() + 1;
  if (rebuilt) BuildColumns(outputs->size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    const bool sum = c == outputs->size();
    titles_[c]->setText(sum ? kSumTitle : QString::fromStdString((*outputs)[c].name));
    // The sum's index is one past the last output, so the list must not be indexed for that
    // column.
    const std::array<std::string, kStatsRowCount> texts =
        StatsRowTexts(sum ? SumOfStats(*outputs) : (*outputs)[c].stats);
    for (size_t r = 0; r < kStatsRowCount; ++r) {
      columns_[c][r]->setText(QString::fromStdString(texts[r]));
      columns_[c][r]->setAccessibleName(titles_[c]->text() + QLatin1Char(' ') +
                                        QString::fromLatin1(kRowLabels[r]).chopped(1));
    }
  }
  // Runs after the texts are set, so that the new size is worked out from the real figures.
  if (rebuilt || !several_->isVisibleTo(this)) {
    single_->hide();
    several_->show();
    AlignProgramme(true);
    adjustSize();
  }
}

// The last column is the sum. isVisibleTo asks whether the grid would show along with the dialog,
// so the answer is right even while the dialog itself is hidden.
QString StatsDlg::ValueText(StatsRow row) const {
  if (several_->isVisibleTo(this) && !columns_.empty()) return columns_.back()[At(row)]->text();
  return values_[At(row)]->text();
}

std::vector<QString> StatsDlg::ColumnTitles() const {
  std::vector<QString> titles;
  if (!several_->isVisibleTo(this)) return titles;
  for (const QLabel* title : titles_) titles.push_back(title->text());
  return titles;
}

QString StatsDlg::ProgrammeText(ProgrammeRow row) const { return programmeValues_[At(row)]->text(); }

// Columns count from 0 in title order, the sum last. Past the end, or while the form is in use,
// the result is an empty string; leftover columns from an earlier grid are not read.
QString StatsDlg::ValueText(StatsRow row, size_t column) const {
  if (!several_->isVisibleTo(this) || column >= columns_.size()) return {};
  return columns_[column][At(row)]->text();
}

}  // namespace qv
