/*
 * Takes its sizes from the font `box` has at the time of the call, so a font set later does not
 * rescale the icon or the gaps.
 */
#include "ui/icon_box.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/artwork.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"

namespace qv {

// `box` must not have a layout yet and `words` must not belong to another one: both are tied into
// the layout made here.
void LayOutIconBox(QDialog& box, QLayout* words) {
  const DialogUnits du = DialogUnits::ForFont(box.font());
  auto* icon = new QLabel(&box);
  icon->setPixmap(ProgramPixmap(du.Y(20)));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);

  auto* top = new QHBoxLayout;
  top->setSpacing(du.X(6));
  top->addWidget(icon, 0, Qt::AlignTop);
  // Stretch 1 against the icon's 0 gives spare width to the words.
  top->addLayout(words, 1);
  auto* layout = new QVBoxLayout(&box);
  layout->addLayout(top);
  layout->addSpacing(du.Y(4));
  layout->addWidget(buttons);
  // As large as the words and the button need, whatever the font.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  DialogColours::ApplyToDialog(&box);
}

}  // namespace qv
