#include "ui/upgrade_dlg.h"

#include <QLabel>
#include <QVBoxLayout>

#include "product/product.h"
#include "ui/dialog_units.h"
#include "ui/icon_box.h"
#include "ui/link_label.h"

namespace qv {

UpgradeDlg::UpgradeDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kProductName));
  const DialogUnits du = DialogUnits::ForFont(font());
  auto* text = new QLabel(kText, this);

  link_ = new LinkLabel(this);
  link_->SetUrl(QString::fromUtf8(kMakerWebAddress.data(), static_cast<int>(kMakerWebAddress.size())));
  // The same colour whether visited or not, as the link has always had; light shades, which
  // read on the slate where the usual blue and red would not.
  link_->SetColours(kLinkColour, kLinkColour, kLinkHoverColour);

  auto* words = new QVBoxLayout;
  words->setSpacing(du.Y(5));
  words->addWidget(text);
  words->addWidget(link_, 0, Qt::AlignLeft);
  LayOutIconBox(*this, words);
}

}  // namespace qv
