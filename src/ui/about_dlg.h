// Help → About: the product's name and version beside its icon.
#pragma once

#include <QDialog>

namespace qv {

class AboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDlg(QWidget* parent = nullptr);
  // The two lines beside the icon.
  static QString Text();
};

}  // namespace qv
