/*
 * Shows the product name, version and build in a single label laid out beside the icon. Text is
 * static and needs no dialog, so the same words can be had without opening one.
 */
#include "ui/about_dlg.h"

#include <QLabel>
#include <QVBoxLayout>

#include "product/product.h"
#include "ui/icon_box.h"

namespace qv {

namespace {
// The commit the program was built from, as the build recorded it.
constexpr const char* kProductBuild = QV_BUILD;
}  // namespace

AboutDlg::AboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About ") + QString::fromUtf8(kProductName));
  auto* text = new QLabel(Text(), this);
  // Lets the version and build be selected and copied.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* words = new QVBoxLayout;
  words->addWidget(text, 0, Qt::AlignTop);
  LayOutIconBox(*this, words);
}

QString AboutDlg::Text() {
  return QString::fromUtf8(kProductName) + QStringLiteral(" Version ") + QString::fromUtf8(kProductVersion) +
         QStringLiteral("\nBuild ") + QString::fromUtf8(kProductBuild);
}

}  // namespace qv
