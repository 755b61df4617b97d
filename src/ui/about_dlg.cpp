#include "ui/about_dlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/artwork.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"
#include "ui/product.h"

namespace qv {

namespace {
// The commit the program was built from, as the build recorded it.
constexpr const char* kProductBuild = QV_BUILD;
}  // namespace

AboutDlg::AboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About ") + QString::fromUtf8(kProductName));
  const DialogUnits du = DialogUnits::ForFont(font());

  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramPixmap(du.Y(20)));
  auto* text = new QLabel(Text(), this);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* top = new QHBoxLayout;
  top->setSpacing(du.X(6));
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addWidget(text, 1, Qt::AlignTop);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addSpacing(du.Y(4));
  layout->addWidget(buttons);
  // The box is as large as its two lines and the button need, whatever the font.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  DialogColours::ApplyToDialog(this);
}

QString AboutDlg::Text() {
  return QString::fromUtf8(kProductName) + QStringLiteral(" Version ") + QString::fromUtf8(kProductVersion) +
         QStringLiteral("\nBuild ") + QString::fromUtf8(kProductBuild);
}

}  // namespace qv
