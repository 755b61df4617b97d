// The program's message boxes: one OK button, in the look of its other windows.
//
//   ShowMessageBox(this, QMessageBox::Warning, QString::fromUtf8(kMainCaption), text);
#pragma once

#include <QMessageBox>
#include <QString>
#include <memory>

namespace qv {

// A message box over `parent`, ready to run.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                            const QString& text);
// Runs one until the operator dismisses it.
void ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

}  // namespace qv
