#include "ui/dialog_units.h"

#include <QFontMetrics>
#include <QString>
#include <cmath>

namespace qv {

DialogUnits DialogUnits::ForFont(const QFont& font) {
  // The average width is taken over the 52 letters, as dialog templates have always measured
  // it; the widest glyphs of a font do not stretch the whole window.
  static const QString kLetters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const QFontMetrics metrics(font);
  const int width = static_cast<int>(std::lround(metrics.horizontalAdvance(kLetters) / 52.0));
  return DialogUnits(width > 0 ? width : 1, metrics.height() > 0 ? metrics.height() : 1);
}

int DialogUnits::X(int du) const { return static_cast<int>(std::lround(du * charWidth_ / 4.0)); }

int DialogUnits::Y(int du) const { return static_cast<int>(std::lround(du * charHeight_ / 8.0)); }

}  // namespace qv
