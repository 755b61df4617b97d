#include "ui/dialog_colours.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QIcon>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

namespace qv {

void DialogColours::ApplyToPanel(QWidget* panel) {
  QPalette p = panel->palette();
  p.setColor(QPalette::Window, kBackground);
  p.setColor(QPalette::WindowText, kLabelText);
  p.setColor(QPalette::Disabled, QPalette::WindowText, kDisabledLabelText);
  panel->setPalette(p);
  panel->setAutoFillBackground(true);
}

void DialogColours::ApplyToControl(QWidget* control) {
  QPalette p = QApplication::palette(control);
  // The parts a style draws in the window's text colour (a spin box's arrows) stay the
  // desktop's dark shade on the grey, not the slate's light one.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::WindowText, p.color(group, QPalette::WindowText));
  }
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Base, kControlBackground);
    p.setColor(group, QPalette::Button, kControlBackground);
    p.setColor(group, QPalette::Window, kControlBackground);
  }
  p.setColor(QPalette::Disabled, QPalette::Base, kDisabledControlBackground);
  p.setColor(QPalette::Disabled, QPalette::Button, kDisabledControlBackground);
  p.setColor(QPalette::Disabled, QPalette::Window, kDisabledControlBackground);
  p.setColor(QPalette::Disabled, QPalette::Text, kDisabledControlText);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, kDisabledControlText);
  control->setPalette(p);
}

void DialogColours::ApplyToDialog(QWidget* dialog) {
  ApplyToPanel(dialog);
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    // A list's popup is a window of its own: it keeps the desktop's look, as the menus do.
    if (w->window() != dialog) continue;
    if (qobject_cast<QPushButton*>(w) || qobject_cast<QToolButton*>(w) || qobject_cast<QLineEdit*>(w) ||
        qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractScrollArea*>(w)) {
      ApplyToControl(w);
    }
  }
  // Some desktops put an icon on every OK and Cancel; the main window's buttons have none.
  for (QDialogButtonBox* row : dialog->findChildren<QDialogButtonBox*>()) {
    for (QAbstractButton* button : row->buttons()) button->setIcon(QIcon());
  }
}

void DialogColours::ShowAsText(QLineEdit* field) {
  field->setReadOnly(true);
  field->setFrame(false);
  QPalette shown = field->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    shown.setColor(group, QPalette::Base, kBackground);
  }
  shown.setColor(QPalette::Text, kLabelText);
  shown.setColor(QPalette::Disabled, QPalette::Text, kDisabledLabelText);
  shown.setColor(QPalette::PlaceholderText, kDisabledLabelText);
  field->setPalette(shown);
}

}  // namespace qv
