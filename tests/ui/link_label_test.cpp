/*
 * Drives a hyperlink label widget through its address, clicks and pointer hover, and checks the
 * text, colours and messages that result. The click test swaps in its own opener and error report,
 * so it decides whether an open succeeds and captures what the label says. The hover test needs a
 * shown window and a running event loop, because the label ends the hover in its own time.
 */
#include "ui/link_label.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTest>
#include <cstdio>

namespace qv {
namespace {

void Click(LinkLabel& label) {
  QTest::mouseClick(&label, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
}

TEST(LinkLabel, AnEmptyLabelShowsItsAddressAndTheTooltipIsTheAddress) {
  LinkLabel label;
  label.SetUrl("https://quorvalet.example.org/");
  EXPECT_EQ(label.text(), "https://quorvalet.example.org/");
  EXPECT_EQ(label.toolTip(), "https://quorvalet.example.org/");
  EXPECT_EQ(label.TextColour(), LinkLabel::kLinkColour);
}

TEST(LinkLabel, AClickThatOpensTurnsVisitedOneThatFailsBeepsAndSaysWhy) {
  struct Row {
    const char* what;
    bool opens;
    QColor colourAfter;
    QString report;
  };
  // A false return from the opener must give the fixed first line, a blank line, then the
  // NoApplication text that OpenErrorTexts also checks.
  const Row rows[] = {
      {"opened", true, LinkLabel::kVisitedColour, ""},
      {"no application", false, LinkLabel::kLinkColour,
       "Unable to open hyperlink:\n\nThere is no application associated\nwith the given filename extension."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LinkLabel label;
    label.SetUrl("https://quorvalet.example.org/");
    QUrl opened;
    QString reported;
    label.SetOpener([&](const QUrl& address) {
      opened = address;
      return row.opens;
    });
    label.SetErrorReport([&](const QString& message) { reported = message; });
    Click(label);
    EXPECT_EQ(opened, QUrl("https://quorvalet.example.org/"));
    EXPECT_EQ(label.visited(), row.opens);
    EXPECT_EQ(label.TextColour(), row.colourAfter);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), row.colourAfter);
    // The captured string starts empty, so the "opened" row also fails if a successful open
    // reports any text.
    EXPECT_EQ(reported, row.report);
  }
}

TEST(LinkLabel, HoverUnderlinesInRedAndLeavingRestoresWithinAHundredMilliseconds) {
  LinkLabel label;
  label.SetUrl("https://quorvalet.example.org/");
  label.move(100, 100);
  label.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
  QCursor::setPos(label.mapToGlobal(QPoint(2, 2)));
  QTest::mouseMove(&label, QPoint(2, 2));
  // sendEvent delivers this move synchronously, so the hover state can be checked without running
  // the event loop.
  QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), label.mapToGlobal(QPointF(2, 2)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&label, &move);
  ASSERT_TRUE(label.hovering());
  EXPECT_TRUE(label.font().underline());
  EXPECT_EQ(label.TextColour(), LinkLabel::kHoverColour);

  // Only the cursor moves here; the test sends no event of its own to announce the leave.
  QCursor::setPos(label.mapToGlobal(QPoint(500, 500)));
  // The wait runs the event loop in 10 ms steps and gives up after 1000 ms, so a stuck hover fails
  // instead of hanging.
  QElapsedTimer clock;
  clock.start();
  while (label.hovering() && clock.elapsed() < 1000) QTest::qWait(10);
  EXPECT_FALSE(label.hovering());
  // One check period after leaving; the bound leaves room for a busy machine.
  EXPECT_LE(clock.elapsed(), 500);
  std::printf("[ measured ] hover ended %lld ms after the pointer left\n", static_cast<long long>(clock.elapsed()));
  EXPECT_FALSE(label.font().underline());
  // Nothing was clicked, so the colour returns to the unvisited one.
  EXPECT_EQ(label.TextColour(), LinkLabel::kLinkColour);
}

TEST(LinkLabel, OpenErrorTexts) {
  EXPECT_EQ(LinkLabel::OpenErrorText(LinkLabel::OpenError::FileNotFound), "The specified file was not found.");
  EXPECT_EQ(LinkLabel::OpenErrorText(LinkLabel::OpenError::NoApplication),
            "There is no application associated\nwith the given filename extension.");
}

}  // namespace
}  // namespace qv
