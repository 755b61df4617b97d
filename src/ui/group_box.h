// The dialog's frames: an etched rectangle whose top edge runs through the middle of its
// caption, the caption in light grey on the dialog's own background.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace qv {

class GroupBox : public QWidget {
  Q_OBJECT

 public:
  // The dialog's background, which the caption is drawn on.
  static inline const QColor kDialogBackground{90, 102, 114};

  explicit GroupBox(const QString& caption = {}, QWidget* parent = nullptr);

  void SetCaption(const QString& caption);
  const QString& caption() const { return caption_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString caption_;
};

}  // namespace qv
