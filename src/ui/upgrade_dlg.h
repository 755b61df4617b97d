// Help → Upgrade: where higher bitrates and news are found, with the project's address as a
// link.
#pragma once

#include <QDialog>

namespace qv {

class LinkLabel;

class UpgradeDlg : public QDialog {
  Q_OBJECT

 public:
  static inline const QString kText = QStringLiteral("Higher bitrates and news: see the project's page.");

  explicit UpgradeDlg(QWidget* parent = nullptr);
  LinkLabel* link() const { return link_; }

 private:
  LinkLabel* link_;
};

}  // namespace qv
