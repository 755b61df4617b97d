// Windows laid out in dialog units: positions and sizes scale with the dialog's font, so a
// desktop with a larger font or a higher DPI gets a proportionally larger window.
#pragma once

#include <QFont>
#include <QRect>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QString;
class QWidget;

namespace qv {

class DialogUnits {
 public:
  // The units of a font: a horizontal unit is a quarter of its average character width, a
  // vertical one an eighth of its height.
  static DialogUnits ForFont(const QFont& font);
  DialogUnits(int averageCharWidth, int charHeight) : charWidth_(averageCharWidth), charHeight_(charHeight) {}

  int X(int du) const;
  int Y(int du) const;
  QRect Rect(int x, int y, int width, int height) const { return QRect(X(x), Y(y), X(width), Y(height)); }

  int averageCharWidth() const { return charWidth_; }
  int charHeight() const { return charHeight_; }

 private:
  int charWidth_;
  int charHeight_;
};

// OK and Cancel in a box laid out in dialog units: in the order the desktop puts them, as in
// every box of the program, each button at least 50 x 14 units, the row's right edge at
// `right` and its top at `top`. OK is the default button.
QDialogButtonBox* PlaceOkCancelRow(QWidget* parent, const DialogUnits& du, int right, int top);

// A label at x, y, w by h units. With a buddy, its mnemonic moves the focus there and its text,
// less the '&', names the buddy for screen readers (a field's label is what a reader says).
QLabel* PlaceLabel(QWidget* parent, const DialogUnits& du, const QString& text, int x, int y, int w, int h,
                   QWidget* buddy);

// An edit field of the boxes' one height (12 units) at x, y, w units wide.
QLineEdit* PlaceEdit(QWidget* parent, const DialogUnits& du, int x, int y, int w);
// A closed drop-down list as high as an edit field, or as its style needs, at x, y, w units
// wide; accessibleName names it for screen readers, as its label is no buddy of a list.
QComboBox* PlaceCombo(QWidget* parent, const DialogUnits& du, int x, int y, int w, const QString& accessibleName);

}  // namespace qv
