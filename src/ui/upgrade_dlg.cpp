#include "ui/upgrade_dlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "session/stream_params.h"
#include "ui/artwork.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"
#include "ui/link_label.h"
#include "ui/product.h"

namespace qv {

UpgradeDlg::UpgradeDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kProductName));
  const DialogUnits du = DialogUnits::ForFont(font());

  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramPixmap(du.Y(20)));
  auto* text = new QLabel(kText, this);

  link_ = new LinkLabel(this);
  link_->SetUrl(QString::fromUtf8(kMakerWebAddress.data(), static_cast<int>(kMakerWebAddress.size())));
  // The same colour whether visited or not, as the link has always had; light shades, which
  // read on the slate where the usual blue and red would not.
  link_->SetColours(kLinkColour, kLinkColour, kLinkHoverColour);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* words = new QVBoxLayout;
  words->setSpacing(du.Y(5));
  words->addWidget(text);
  words->addWidget(link_, 0, Qt::AlignLeft);
  auto* top = new QHBoxLayout;
  top->setSpacing(du.X(6));
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(words, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addSpacing(du.Y(4));
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  DialogColours::ApplyToDialog(this);
}

}  // namespace qv
