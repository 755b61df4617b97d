/*
 * Parses the SVG anew for each pixmap and each repaint, keeping nothing between calls. Unreadable
 * artwork gives a null pixmap, which ProgramIcon skips, or leaves the widget unpainted.
 */
#include "ui/artwork.h"

#include <QPainter>
#include <QSvgRenderer>

namespace qv {

namespace {

const QString kIconResource = QStringLiteral(":/qv/quorvalet-encoder.svg");
const QString kDecorationResource = QStringLiteral(":/qv/decoration.svg");

}  // namespace

QPixmap ProgramPixmap(int size) {
  QSvgRenderer renderer(kIconResource);
  if (!renderer.isValid()) return {};
  QPixmap pixmap(size, size);
  // A new pixmap's pixels are undefined; without this they would show through the artwork's
  // transparent parts.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  return pixmap;
}

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QPixmap pixmap = ProgramPixmap(size);
    if (!pixmap.isNull()) icon.addPixmap(pixmap);
  }
  return icon;
}

void Decoration::paintEvent(QPaintEvent*) {
  QSvgRenderer renderer(kDecorationResource);
  if (!renderer.isValid()) return;
  QSize size = renderer.defaultSize();
  if (size.isEmpty()) return;
  // A 200 x 100 picture in a 100 x 100 widget becomes 100 x 50, drawn from y = 25.
  size.scale(this->size(), Qt::KeepAspectRatio);
  const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, target);
}

}  // namespace qv
