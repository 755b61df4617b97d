// The program's pictures: its icon and the decoration beside the meters, drawn from the SVG
// artwork built into the program.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QWidget>

namespace qv {

// The icon at the usual sizes; an empty icon when the artwork cannot be read.
QIcon ProgramIcon();
QPixmap ProgramPixmap(int size);

// The decoration picture, scaled into the widget with its proportions kept.
class Decoration : public QWidget {
  Q_OBJECT

 public:
  explicit Decoration(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace qv
