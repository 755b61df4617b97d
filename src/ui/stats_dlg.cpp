#include "ui/stats_dlg.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/dialog_colours.h"

namespace qv {

namespace {

constexpr std::array<const char*, kStatsRowCount> kRowLabels = {
    "Sent:", "Since connect:", "Bitrate:", "Connected for:", "Connected in all:", "Reconnections:",
    "Capture overruns:", "Listeners:"};
const QString kSumTitle = QStringLiteral("All outputs");

std::string Amount(uint64_t bytes, uint64_t units) {
  return Counted(bytes, "byte") + ", " + Counted(units, "unit");
}

size_t At(StatsRow row) { return static_cast<size_t>(row); }

QLabel* ValueLabel(QWidget* parent) {
  auto* value = new QLabel(parent);
  // The figures can be copied into a report.
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return value;
}

}  // namespace

std::array<std::string, kStatsRowCount> StatsRowTexts(const std::optional<StreamStatsSnapshot>& snapshot) {
  std::array<std::string, kStatsRowCount> texts;
  texts.fill(std::string(kUnknownFigure));
  if (!snapshot) {
    texts[At(StatsRow::Connected)] = "Not streaming";
    return texts;
  }
  const StreamStatsSnapshot& s = *snapshot;
  texts[At(StatsRow::Sent)] = Amount(s.bytesSent, s.unitsSent);
  texts[At(StatsRow::SinceConnect)] = Amount(s.bytesSinceConnect, s.unitsSinceConnect);
  if (s.bitsPerSecond) {
    texts[At(StatsRow::Bitrate)] =
        Kbps(*s.bitsPerSecond) + " kbit/s over the last " + std::to_string(RateWindowSeconds(s)) + " s";
  }
  texts[At(StatsRow::Connected)] = s.connected ? HoursMinutesSeconds(s.connectedTime) : "Not connected";
  texts[At(StatsRow::TotalConnected)] = HoursMinutesSeconds(s.totalConnectedTime);
  texts[At(StatsRow::Reconnections)] = std::to_string(s.reconnections);
  texts[At(StatsRow::Overruns)] = std::to_string(s.overruns);
  if (s.listeners) texts[At(StatsRow::Listeners)] = std::to_string(*s.listeners);
  return texts;
}

StatsDlg::StatsDlg(Source source, QWidget* parent) : QDialog(parent), source_(std::move(source)) {
  setWindowTitle(QStringLiteral("Statistics"));
  single_ = new QWidget(this);
  auto* form = new QFormLayout(single_);
  form->setContentsMargins(0, 0, 0, 0);
  for (size_t i = 0; i < kStatsRowCount; ++i) {
    values_[i] = ValueLabel(single_);
    auto* label = new QLabel(QString::fromLatin1(kRowLabels[i]), single_);
    label->setBuddy(values_[i]);
    values_[i]->setAccessibleName(label->text().chopped(1));
    form->addRow(label, values_[i]);
  }
  several_ = new QWidget(this);
  grid_ = new QGridLayout(several_);
  grid_->setContentsMargins(0, 0, 0, 0);
  for (size_t i = 0; i < kStatsRowCount; ++i) {
    grid_->addWidget(new QLabel(QString::fromLatin1(kRowLabels[i]), several_), static_cast<int>(i) + 1, 0);
  }
  several_->hide();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(single_);
  layout->addWidget(several_);
  layout->addWidget(buttons);
  DialogColours::ApplyToDialog(this);

  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &StatsDlg::Refresh);
  timer_.start();
  Refresh();
  // Wide enough that a growing byte count does not make the window jump.
  values_[0]->setMinimumWidth(values_[0]->fontMetrics().horizontalAdvance(QStringLiteral("999,999,999,999 bytes, 99,999,999 units")));
}

void StatsDlg::BuildColumns(size_t outputs) {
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
  // The new labels in the box's colours, and the columns far enough apart to tell apart.
  DialogColours::ApplyToDialog(this);
  grid_->setHorizontalSpacing(fontMetrics().horizontalAdvance(QStringLiteral("MMM")));
}

void StatsDlg::Refresh() {
  const std::optional<std::vector<OutputStatus>> outputs = source_ ? source_() : std::nullopt;
  if (!outputs || outputs->size() <= 1) {
    const std::optional<StreamStatsSnapshot> snapshot =
        outputs && !outputs->empty() ? std::optional(outputs->front().stats) : std::nullopt;
    const std::array<std::string, kStatsRowCount> texts = StatsRowTexts(snapshot);
    for (size_t i = 0; i < kStatsRowCount; ++i) values_[i]->setText(QString::fromStdString(texts[i]));
    if (several_->isVisible() || !single_->isVisibleTo(this)) {
      several_->hide();
      single_->show();
      adjustSize();
    }
    return;
  }
  const bool rebuilt = columns_.size() != outputs->size() + 1;
  if (rebuilt) BuildColumns(outputs->size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    const bool sum = c == outputs->size();
    titles_[c]->setText(sum ? kSumTitle : QString::fromStdString((*outputs)[c].name));
    const std::array<std::string, kStatsRowCount> texts =
        StatsRowTexts(sum ? SumOfStats(*outputs) : (*outputs)[c].stats);
    for (size_t r = 0; r < kStatsRowCount; ++r) {
      columns_[c][r]->setText(QString::fromStdString(texts[r]));
      columns_[c][r]->setAccessibleName(titles_[c]->text() + QLatin1Char(' ') +
                                        QString::fromLatin1(kRowLabels[r]).chopped(1));
    }
  }
  if (rebuilt || !several_->isVisibleTo(this)) {
    single_->hide();
    several_->show();
    adjustSize();
  }
}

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

QString StatsDlg::ValueText(StatsRow row, size_t column) const {
  if (!several_->isVisibleTo(this) || column >= columns_.size()) return {};
  return columns_[column][At(row)]->text();
}

}  // namespace qv
