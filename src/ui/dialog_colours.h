// The program's window colours: light text on a slate background for labels, frames and check
// boxes, and a light grey field behind every other control (a darker grey while disabled), so
// the text inside the fields keeps the desktop's own colour and stays readable. The main window
// and every box the program opens (settings, statistics, About, messages) look the same; the
// menus and the file chooser keep the desktop's look.
#pragma once

#include <QColor>

#include "ui/group_box.h"

class QLineEdit;
class QWidget;

namespace qv {

class DialogColours {
 public:
  static inline const QColor kBackground = GroupBox::kDialogBackground;
  static inline const QColor kLabelText{220, 220, 220};
  // A disabled label must look disabled on the slate too; the desktop's grey would vanish on it.
  static inline const QColor kDisabledLabelText{150, 158, 166};
  static inline const QColor kControlBackground{220, 220, 220};
  static inline const QColor kDisabledControlBackground{200, 200, 200};
  // The desktop's disabled text is too pale to read on the disabled grey.
  static inline const QColor kDisabledControlText{110, 110, 110};

  // The widget the labels, frames and check boxes sit on. The main window's central panel
  // rather than the window itself, so its menus keep the desktop's look.
  static void ApplyToPanel(QWidget* panel);
  // A field, list or button: the light grey field, from the desktop's palette for its kind.
  static void ApplyToControl(QWidget* control);
  // A whole box (a dialog, a message box), once its controls exist: the box is the panel, every
  // field, list and push button in it a control, and the buttons of its button rows carry no
  // icons, whatever the desktop's style would add, so every box matches the main window. A
  // control given a palette of its own afterwards keeps it; a list's popup keeps the desktop's.
  static void ApplyToDialog(QWidget* dialog);
  // A read-only field on the slate like a label, so nobody takes it for one to type in, while
  // its text (an address to hand on) can still be selected and copied. After ApplyToDialog,
  // which makes every field grey.
  static void ShowAsText(QLineEdit* field);
};

}  // namespace qv
