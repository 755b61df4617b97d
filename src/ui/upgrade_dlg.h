// Help → Upgrade: where news and new versions are found, with the project's address as a link.
#pragma once

#include <QColor>
#include <QDialog>

namespace qv {

class LinkLabel;

class UpgradeDlg : public QDialog {
  Q_OBJECT

 public:
  static inline const QString kText = QStringLiteral("News and new versions: see the project's page.");
  static inline const QColor kLinkColour{140, 200, 255};
  static inline const QColor kLinkHoverColour{255, 160, 150};

  explicit UpgradeDlg(QWidget* parent = nullptr);
  LinkLabel* link() const { return link_; }

 private:
  LinkLabel* link_;
};

}  // namespace qv
