#include "ui/status_box.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

namespace qv {

namespace {

const QColor kBackground(0, 0, 0);
constexpr int kTextX = 10;
// The top of each line's text cell, in pixels from the top of the panel.
constexpr int kLineTops[] = {5, 18, 31};
constexpr int kFontPoints = 8;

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
  update();
}

void StatusBox::SetLine2(const QString& text, const QColor& colour) {
  line2_ = text;
  colour2_ = colour;
  update();
}

void StatusBox::SetLine3(const QString& text) { line3_ = text; }

void StatusBox::ShowDisconnected() {
  colour1_ = kNormalText;
  line1_ = QStringLiteral("Disconnected");
  line2_.clear();
  line3_.clear();
  update();
}

void StatusBox::paintEvent(QPaintEvent*) {
  // Qt paints into the window's back buffer and shows it whole, so the box never flickers.
  QPainter painter(this);
  painter.fillRect(rect(), kBackground);
  painter.setFont(font());
  painter.setClipRect(rect());  // a long text is cut at the edge, never wrapped
  const int ascent = QFontMetrics(font()).ascent();
  const struct {
    const QString& text;
    const QColor& colour;
  } lines[] = {{line1_, colour1_}, {line2_, colour2_}, {line3_, colour2_}};
  for (size_t i = 0; i < std::size(lines); ++i) {
    painter.setPen(lines[i].colour);
    painter.drawText(kTextX, kLineTops[i] + ascent, lines[i].text);
  }
}

}  // namespace qv
