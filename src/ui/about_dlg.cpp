#include "ui/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "ui/artwork.h"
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
  setFixedSize(du.X(344), du.Y(133));

  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramPixmap(du.Y(20)));
  icon->setGeometry(du.Rect(14, 11, 21, 20));

  auto* text = new QLabel(Text(), this);
  text->setGeometry(du.Rect(41, 13, 280, 24));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(du.Rect(287, 110, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

QString AboutDlg::Text() {
  return QString::fromUtf8(kProductName) + QStringLiteral(" Version ") + QString::fromUtf8(kProductVersion) +
         QStringLiteral("\nBuild ") + QString::fromUtf8(kProductBuild);
}

}  // namespace qv
