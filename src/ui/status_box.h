// The black panel at the bottom of the main dialog: three short lines of coloured text, what
// the stream is doing, retry notices, and the stream's address. A line longer than the box
// loses its middle to an ellipsis, never silently its end, and the box's tooltip then holds
// every such line whole.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <optional>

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
  // Shown at the next repaint only; the callers set line 1 or 2 right after. Without a colour
  // of its own, line 3 takes line 2's.
  void SetLine3(const QString& text, std::optional<QColor> colour = std::nullopt);
  // "Disconnected" in the normal colour; lines 2 and 3 emptied.
  void ShowDisconnected();

  const QString& line1() const { return line1_; }
  const QString& line2() const { return line2_; }
  const QString& line3() const { return line3_; }
  QColor line3Colour() const { return colour3_ ? *colour3_ : colour2_; }
  // What a line shows within the box's width: the text itself, or its two ends around "…".
  QString ShownText(const QString& text) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The tooltip: every line that does not fit, whole; none while all fit.
  void UpdateToolTip();

  QString line1_;
  QString line2_;
  QString line3_;
  QColor colour1_ = kNormalText;
  QColor colour2_ = kNormalText;
  std::optional<QColor> colour3_;
};

}  // namespace qv
