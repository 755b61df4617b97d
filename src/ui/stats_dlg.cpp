/*
 * Shows the stream's figures in a window that refreshes itself. On each timer tick Refresh asks
 * the source for a snapshot, StatsRowTexts turns it into one text per row, and the texts go into
 * the value labels. Row labels, texts and value widgets share one index, the StatsRow value, so
 * their orders must agree.
 */
#include "ui/stats_dlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/dialog_colours.h"

namespace qv {

namespace {

// In StatsRow order. Each ends in a colon, which the constructor cuts off for the accessible name;
// an entry missing here would leave a null pointer.
constexpr std::array<const char*, kStatsRowCount> kRowLabels = {
    "Sent:", "Since connect:", "Bitrate:", "Connected for:", "Connected in all:", "Reconnections:",
    "Capture overruns:", "Listeners:"};

std::string Amount(uint64_t bytes, uint64_t units) {
  return Counted(bytes, "byte") + ", " + Counted(units, "unit");
}

size_t At(StatsRow row) { return static_cast<size_t>(row); }

}  // namespace

// Every row starts as the unknown figure, and only rows with something to report are overwritten.
// Without a snapshot, the Connected row alone says why the rest are unknown.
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
  // Tests whether there is a rate, not its size: a measured 0 is still shown.
  if (s.bitsPerSecond) {
    texts[At(StatsRow::Bitrate)] =
        Kbps(*s.bitsPerSecond) + " kbit/s over the last " + std::to_string(RateWindowSeconds(s)) + " s";
  }
  // The current connection's time shows only while connected; the total below shows either way.
  texts[At(StatsRow::Connected)] = s.connected ? HoursMinutesSeconds(s.connectedTime) : "Not connected";
  texts[At(StatsRow::TotalConnected)] = HoursMinutesSeconds(s.totalConnectedTime);
  texts[At(StatsRow::Reconnections)] = std::to_string(s.reconnections);
  texts[At(StatsRow::Overruns)] = std::to_string(s.overruns);
  if (s.listeners) texts[At(StatsRow::Listeners)] = std::to_string(*s.listeners);
  return texts;
}

StatsDlg::StatsDlg(Source source, QWidget* parent) : QDialog(parent), source_(std::move(source)) {
  setWindowTitle(QStringLiteral("Statistics"));
  auto* form = new QFormLayout;
  for (size_t i = 0; i < kStatsRowCount; ++i) {
    values_[i] = new QLabel(this);
    // The figures can be copied into a report.
    values_[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* label = new QLabel(QString::fromLatin1(kRowLabels[i]), this);
    label->setBuddy(values_[i]);
    // Drops the colon: "Bitrate:" is announced as "Bitrate".
    values_[i]->setAccessibleName(label->text().chopped(1));
    form->addRow(label, values_[i]);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Close has the reject role, so the box reports it through rejected.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
  DialogColours::ApplyToDialog(this);

  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &StatsDlg::Refresh);
  timer_.start();
  // The first timeout comes only after a full interval; this fills the rows at once.
  Refresh();
  // Wide enough that a growing byte count does not make the window jump.
  values_[0]->setMinimumWidth(values_[0]->fontMetrics().horizontalAdvance(QStringLiteral("999,999,999,999 bytes, 99,999,999 units")));
}

void StatsDlg::Refresh() {
  // A missing source reads like a stream that is not running. Whatever the source refers to must
  // stay valid as long as the timer can fire.
  const std::array<std::string, kStatsRowCount> texts = StatsRowTexts(source_ ? source_() : std::nullopt);
  for (size_t i = 0; i < kStatsRowCount; ++i) values_[i]->setText(QString::fromStdString(texts[i]));
}

// The text as last refreshed; no new snapshot is fetched.
QString StatsDlg::ValueText(StatsRow row) const { return values_[At(row)]->text(); }

}  // namespace qv
