#include "ui/meter.h"

#include <QPainter>
#include <QPen>
#include <algorithm>

namespace qv {

namespace {

const QColor kBackground(0, 0, 0);
const QColor kBar(255, 204, 0);
const QColor kHoldLine(255, 0, 0);
constexpr int kHoldLineWidth = 2;

}  // namespace

Meter::Meter(QWidget* parent) : QWidget(parent) {
  // Every pixel is painted each time: nothing behind the widget needs drawing first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void Meter::SetLevels(int level, int hold) {
  level_ = std::max(level, kFloorDb);
  hold_ = std::max(hold, kFloorDb);
  update();
}

int Meter::RowOf(int value, int height) { return (value * height) / kFloorDb + 1; }

void Meter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int w = width();
  const int h = height();
  painter.fillRect(rect(), kBackground);
  const int top = RowOf(level_, h);
  if (top < h) painter.fillRect(QRect(0, std::max(top, 0), w, h - std::max(top, 0)), kBar);
  // The hold line covers its row and the one above it, as a two-pixel line centred between
  // the two does; at -30 it lies below the visible area.
  const int holdRow = RowOf(hold_, h);
  painter.fillRect(QRect(0, holdRow - (kHoldLineWidth - 1), w, kHoldLineWidth), kHoldLine);
}

}  // namespace qv
