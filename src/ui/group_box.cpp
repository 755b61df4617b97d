#include "ui/group_box.h"

#include <QFontMetrics>
#include <QPainter>

namespace qv {

namespace {

const QColor kDarkEdge(51, 51, 51);
const QColor kLightEdge(150, 150, 150);
const QColor kCaption(204, 204, 204);
// The frame's top edge lies this far down, through the middle of an 8-point caption.
constexpr int kFrameTop = 7;
constexpr int kCaptionX = 9;

// The one-pixel outline of the rectangle from topLeft to bottomRight, those two edges
// exclusive (the pixels drawn end one short of them).
void Outline(QPainter& painter, QPoint topLeft, QPoint bottomRight, const QColor& colour) {
  const int width = bottomRight.x() - topLeft.x();
  const int height = bottomRight.y() - topLeft.y();
  if (width <= 0 || height <= 0) return;
  painter.fillRect(topLeft.x(), topLeft.y(), width, 1, colour);
  painter.fillRect(topLeft.x(), bottomRight.y() - 1, width, 1, colour);
  painter.fillRect(topLeft.x(), topLeft.y(), 1, height, colour);
  painter.fillRect(bottomRight.x() - 1, topLeft.y(), 1, height, colour);
}

}  // namespace

GroupBox::GroupBox(const QString& caption, QWidget* parent) : QWidget(parent), caption_(caption) {}

void GroupBox::SetCaption(const QString& caption) {
  caption_ = caption;
  update();
}

void GroupBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect r = rect();
  // Two outlines one pixel apart, dark then light: an etched line.
  Outline(painter, QPoint(r.left(), r.top() + kFrameTop), QPoint(r.right(), r.bottom()), kDarkEdge);
  Outline(painter, QPoint(r.left() + 1, r.top() + kFrameTop + 1), QPoint(r.right() + 1, r.bottom() + 1), kLightEdge);
  if (caption_.isEmpty()) return;
  // The caption sits in a cell of the dialog's background, which hides the frame behind it.
  const QFontMetrics metrics(font());
  const QRect cell(r.left() + kCaptionX, r.top(), metrics.horizontalAdvance(caption_), metrics.height());
  painter.fillRect(cell, kDialogBackground);
  painter.setPen(kCaption);
  painter.drawText(cell.left(), cell.top() + metrics.ascent(), caption_);
}

}  // namespace qv
