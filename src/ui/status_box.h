// The black panel at the bottom of the main dialog: three short lines of coloured text, what
// the stream is doing, retry notices, and the stream's address.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace qv {

class StatusBox : public QWidget {
  Q_OBJECT

 public:
  // The colours the dialog passes: normal text, and retry notices.
  static inline const QColor kNormalText{255, 204, 0};
  static inline const QColor kRetryText{255, 50, 0};

  explicit StatusBox(QWidget* parent = nullptr);

  void SetLine1(const QString& text, const QColor& colour);
  // Line 2's colour also colours line 3.
  void SetLine2(const QString& text, const QColor& colour);
  // Shown at the next repaint only; the callers set line 1 or 2 right after.
  void SetLine3(const QString& text);
  // "Disconnected" in the normal colour; lines 2 and 3 emptied.
  void ShowDisconnected();

  const QString& line1() const { return line1_; }
  const QString& line2() const { return line2_; }
  const QString& line3() const { return line3_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString line1_;
  QString line2_;
  QString line3_;
  QColor colour1_ = kNormalText;
  QColor colour2_ = kNormalText;
};

}  // namespace qv
