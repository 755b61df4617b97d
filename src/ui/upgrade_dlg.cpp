#include "ui/upgrade_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "session/stream_params.h"
#include "ui/artwork.h"
#include "ui/dialog_units.h"
#include "ui/link_label.h"
#include "ui/product.h"

namespace qv {

UpgradeDlg::UpgradeDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kProductName));
  const DialogUnits du = DialogUnits::ForFont(font());
  setFixedSize(du.X(239), du.Y(90));

  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramPixmap(du.Y(20)));
  icon->setGeometry(du.Rect(7, 7, 21, 20));

  auto* text = new QLabel(kText, this);
  text->setWordWrap(true);
  text->setGeometry(du.Rect(36, 9, 196, 24));

  link_ = new LinkLabel(this);
  link_->move(du.X(36), du.Y(38));
  link_->SetUrl(QString::fromUtf8(kMakerWebAddress.data(), static_cast<int>(kMakerWebAddress.size())));
  // Blue whether visited or not; red under the pointer.
  link_->SetColours(QColor(0, 0, 255), QColor(0, 0, 255), QColor(255, 0, 0));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(du.Rect(182, 69, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace qv
