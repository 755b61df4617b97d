// One of the dialog's two narrow level meters: an amber bar for the current level and a red
// line for the held peak, on a linear scale from 0 dB at the top to -30 dB at the bottom. It
// shows exactly the last pair it was given; decay and holding happen where levels are
// measured.
#pragma once

#include <QWidget>

namespace qv {

class Meter : public QWidget {
  Q_OBJECT

 public:
  // The bottom of the scale; anything below shows as an empty meter.
  static constexpr int kFloorDb = -30;

  explicit Meter(QWidget* parent = nullptr);

  // Whole dB. Values below -30 become -30 (the session sends -100 to empty the meters);
  // values above 0 are not limited and fill the whole height.
  void SetLevels(int level, int hold);
  int level() const { return level_; }
  int hold() const { return hold_; }

  // The row of value v for a client height h: (v * h) / -30 + 1, the division truncating
  // toward zero. 0 dB is row 1, -30 dB row h + 1, just below the visible area.
  static int RowOf(int value, int height);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int level_ = kFloorDb;
  int hold_ = kFloorDb;
};

}  // namespace qv
