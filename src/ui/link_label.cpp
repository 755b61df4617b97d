/*
 * Mouse events drive two flags, hovering_ and visited_, which ApplyLook turns into underline and
 * colour. The first move over the label starts a timer that polls the pointer until it is outside.
 * A left release passes url_ to opener_, and a failure goes to report_; the constructor gives both
 * a default that the setters replace.
 */
#include "ui/link_label.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QTimerEvent>

#include "ui/message_box.h"

namespace qv {

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::PointingHandCursor);
  // Without tracking, moves arrive only while a button is held, and hovering would not start on a
  // plain pass.
  setMouseTracking(true);
  opener_ = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
  report_ = [this](const QString& message) { ShowMessageBox(this, QMessageBox::Warning, windowTitle(), message); };
  ApplyLook();
}

void LinkLabel::SetUrl(const QString& address) {
  url_ = address;
  // Text already there stays, including an address shown by an earlier call.
  if (text().isEmpty()) setText(address);
  setToolTip(address);
  adjustSize();  // the label fits its text
}

void LinkLabel::SetColours(const QColor& link, const QColor& visited, const QColor& hover) {
  link_ = link;
  visitedColour_ = visited;
  hover_ = hover;
  ApplyLook();
}

QColor LinkLabel::TextColour() const {
  if (hovering_) return hover_;
  return visited_ ? visitedColour_ : link_;
}

QString LinkLabel::OpenErrorText(OpenError error) {
  switch (error) {
    case OpenError::FileNotFound: return QStringLiteral("The specified file was not found.");
    case OpenError::NoApplication:
      return QStringLiteral("There is no application associated\nwith the given filename extension.");
  }
  return {};
}

void LinkLabel::mouseMoveEvent(QMouseEvent* event) {
  if (!hovering_) {
    SetHovering(true);
    hoverTimer_.start(kHoverCheckMs, this);
  }
  QLabel::mouseMoveEvent(event);
}

void LinkLabel::timerEvent(QTimerEvent* event) {
  if (event->timerId() != hoverTimer_.timerId()) return QLabel::timerEvent(event);
  if (!rect().contains(mapFromGlobal(QCursor::pos()))) {
    hoverTimer_.stop();
    SetHovering(false);
  }
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QLabel::mouseReleaseEvent(event);
  // The timer keeps running: a further move sets the hover again and restarts it, while a tick
  // with the pointer outside stops it.
  SetHovering(false);
  // The desktop opener tells only whether it worked: a failure is the "no application" case.
  visited_ = opener_ && opener_(QUrl(url_));
  // SetHovering applied the look with the old visited_, so the new value needs another pass.
  ApplyLook();
  if (!visited_) {
    QApplication::beep();
    if (report_) report_(QStringLiteral("Unable to open hyperlink:\n\n") + OpenErrorText(OpenError::NoApplication));
  }
}

void LinkLabel::SetHovering(bool hovering) {
  hovering_ = hovering;
  ApplyLook();
}

void LinkLabel::ApplyLook() {
  QFont f = font();
  f.setUnderline(hovering_);
  setFont(f);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, TextColour());
  setPalette(p);
}

}  // namespace qv
