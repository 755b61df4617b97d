/*
 * Builds a box the caller owns through the unique_ptr, even when it has a parent.
 */
#include "ui/message_box.h"

#include "ui/dialog_colours.h"

namespace qv {

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                            const QString& text) {
  auto box = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok, parent);
  DialogColours::ApplyToDialog(box.get());
  return box;
}

void ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  // The temporary pointer lives until the statement ends, so the box outlasts exec().
  MakeMessageBox(parent, icon, title, text)->exec();
}

}  // namespace qv
