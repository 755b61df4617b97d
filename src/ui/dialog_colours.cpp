#include "ui/dialog_colours.h"

#include <QApplication>
#include <QPalette>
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

}  // namespace qv
