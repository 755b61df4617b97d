#include "ui/dialog_units.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <algorithm>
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

QDialogButtonBox* PlaceOkCancelRow(QWidget* parent, const DialogUnits& du, int right, int top) {
  auto* row = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, parent);
  for (QAbstractButton* button : row->buttons()) button->setMinimumSize(du.X(50), du.Y(14));
  row->button(QDialogButtonBox::Ok)->setDefault(true);
  // As wide as the style lays the two buttons out: a longer translation of Cancel still fits.
  const QSize size = row->sizeHint();
  row->setGeometry(du.X(right) - size.width(), du.Y(top), size.width(), size.height());
  return row;
}

QLabel* PlaceLabel(QWidget* parent, const DialogUnits& du, const QString& text, int x, int y, int w, int h,
                   QWidget* buddy) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(du.Rect(x, y, w, h));
  if (buddy != nullptr) {
    label->setBuddy(buddy);
    buddy->setAccessibleName(QString(text).remove(QLatin1Char('&')));
  }
  return label;
}

QLineEdit* PlaceEdit(QWidget* parent, const DialogUnits& du, int x, int y, int w) {
  auto* field = new QLineEdit(parent);
  field->setGeometry(du.Rect(x, y, w, 12));
  return field;
}

QComboBox* PlaceCombo(QWidget* parent, const DialogUnits& du, int x, int y, int w, const QString& accessibleName) {
  auto* box = new QComboBox(parent);
  const int height = std::max(du.Y(12), box->sizeHint().height());
  box->setGeometry(du.X(x), du.Y(y), du.X(w), height);
  box->setAccessibleName(accessibleName);
  return box;
}

}  // namespace qv
