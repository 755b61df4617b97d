// A web address shown as a link: blue until it was opened once, then purple; red and
// underlined while the pointer is over it; the address as its tooltip. A click opens it with
// the desktop's browser; when that fails the label beeps and says why.
#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QLabel>
#include <QString>
#include <QUrl>
#include <functional>

namespace qv {

class LinkLabel : public QLabel {
  Q_OBJECT

 public:
  // Opens an address; true when it opened. The desktop's own opener unless a test sets one.
  using Opener = std::function<bool(const QUrl& address)>;
  // Shows the open-error message; a warning box unless a test sets another.
  using ErrorReport = std::function<void(const QString& message)>;

  static inline const QColor kLinkColour{0, 0, 238};
  static inline const QColor kVisitedColour{85, 26, 139};
  static inline const QColor kHoverColour{255, 0, 0};
  // How often the label looks whether the pointer has left it.
  static constexpr int kHoverCheckMs = 100;

  explicit LinkLabel(QWidget* parent = nullptr);

  // The address a click opens and the tooltip shows; a label without text shows it too.
  void SetUrl(const QString& address);
  void SetColours(const QColor& link, const QColor& visited, const QColor& hover);
  void SetOpener(Opener opener) { opener_ = std::move(opener); }
  void SetErrorReport(ErrorReport report) { report_ = std::move(report); }

  const QString& url() const { return url_; }
  bool hovering() const { return hovering_; }
  bool visited() const { return visited_; }
  QColor TextColour() const;

  // Why an address did not open, as far as this desktop can tell: its opener says only whether
  // it worked, so a failure means no application took the address; a local file (the help) is
  // found missing before the opener is asked.
  enum class OpenError { FileNotFound, NoApplication };
  // The reason the open-error message gives.
  static QString OpenErrorText(OpenError error);

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void SetHovering(bool hovering);
  void ApplyLook();

  QString url_;
  QColor link_ = kLinkColour;
  QColor visitedColour_ = kVisitedColour;
  QColor hover_ = kHoverColour;
  bool hovering_ = false;
  bool visited_ = false;
  QBasicTimer hoverTimer_;
  Opener opener_;
  ErrorReport report_;
};

}  // namespace qv
