#include "ui/status_box.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QStringList>
#include <algorithm>

namespace qv {

namespace {

const QColor kBackground(0, 0, 0);
constexpr int kTextX = 10;
// The top of each line's text cell, in pixels from the top of the panel.
constexpr int kLineTops[] = {5, 18, 31};
constexpr int kFontPoints = 8;
// Room kept free at the right edge, as at the left, so an elided line ends inside the box.
constexpr int kRightMargin = 6;

QFont PanelFont() {
  // Verdana where it is installed, else the desktop's sans-serif face of the same size.
  QFont font(QStringLiteral("Verdana"), kFontPoints);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace

StatusBox::StatusBox(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFont(PanelFont());
}

void StatusBox::SetLine1(const QString& text, const QColor& colour) {
  line1_ = text;
  colour1_ = colour;
  UpdateToolTip();
  update();
}

void StatusBox::SetLine2(const QString& text, const QColor& colour) {
  line2_ = text;
  colour2_ = colour;
  UpdateToolTip();
  update();
}

void StatusBox::SetLine3(const QString& text, std::optional<QColor> colour) {
  line3_ = text;
  colour3_ = colour;
  UpdateToolTip();
}

void StatusBox::ShowDisconnected() {
  colour1_ = kNormalText;
  line1_ = QStringLiteral("Disconnected");
  line2_.clear();
  line3_.clear();
  colour3_.reset();
  UpdateToolTip();
  update();
}

QString StatusBox::ShownText(const QString& text) const {
  return QFontMetrics(font()).elidedText(text, Qt::ElideMiddle, std::max(0, width() - kTextX - kRightMargin));
}

void StatusBox::UpdateToolTip() {
  QStringList whole;
  for (const QString* line : {&line1_, &line2_, &line3_}) {
    if (ShownText(*line) != *line) whole << *line;
  }
  setToolTip(whole.join(QLatin1Char('\n')));
}

void StatusBox::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  UpdateToolTip();
}

void StatusBox::paintEvent(QPaintEvent*) {
  // Qt paints into the window's back buffer and shows it whole, so the box never flickers.
  QPainter painter(this);
  painter.fillRect(rect(), kBackground);
  painter.setFont(font());
  painter.setClipRect(rect());
  const int ascent = QFontMetrics(font()).ascent();
  const struct {
    const QString& text;
    const QColor& colour;
  } lines[] = {{line1_, colour1_}, {line2_, colour2_}, {line3_, line3Colour()}};
  for (size_t i = 0; i < std::size(lines); ++i) {
    painter.setPen(lines[i].colour);
    // One line each, never wrapped; a long one loses its middle, so both ends stay readable.
    painter.drawText(kTextX, kLineTops[i] + ascent, ShownText(lines[i].text));
  }
}

}  // namespace qv
