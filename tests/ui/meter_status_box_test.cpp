// The meter, the status box and the group box as pixels: each widget rendered into an image
// and read back.
#include <gtest/gtest.h>

#include <QEvent>
#include <QImage>
#include <QTest>

#include "ui/group_box.h"
#include "ui/meter.h"
#include "ui/status_box.h"

namespace qv {
namespace {

const QColor kBlack(0, 0, 0);
const QColor kAmber(255, 204, 0);
const QColor kRed(255, 0, 0);

QImage Render(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_RGB32);
  image.fill(Qt::white);  // anything the widget leaves unpainted would show as white
  widget.render(&image);
  return image;
}

// The colour of row y across the meter (every pixel of a row must agree).
QColor RowColour(const QImage& image, int y) {
  const QColor first = image.pixelColor(0, y);
  for (int x = 1; x < image.width(); ++x) {
    if (image.pixelColor(x, y) != first) return QColor(1, 2, 3);  // mixed row
  }
  return first;
}

// Whether any pixel of line 3's rows (y 31 on) is lit.
bool LineThreeLit(const QImage& image) {
  for (int y = 31; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y) != kBlack) return true;
    }
  }
  return false;
}

TEST(Meter, RowsAtAHeightOfOneHundred) {
  struct Row {
    const char* what;
    int level;
    int hold;
    int firstBarRow;  // 100: no bar
    int holdRow;      // -1: below the visible area
  };
  const Row rows[] = {
      {"full scale fills rows 1 to 99", 0, -30, 1, -1},
      {"-15 dB fills from row 51", -15, -30, 51, -1},
      {"-30 dB draws no bar", -30, -30, 100, -1},
      {"-7 dB: 700 / 30 truncated, plus 1", -7, -30, 24, -1},
      {"above full scale fills the whole height", 3, -30, 0, -1},
      {"the stop's -100 empties the meter", -100, -100, 100, -1},
      {"hold -6 is the red line at row 21", -30, -6, 100, 21},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Meter meter;
    meter.resize(12, 100);
    meter.SetLevels(row.level, row.hold);
    const QImage image = Render(meter);
    for (int y = 0; y < 100; ++y) {
      QColor expected = y >= row.firstBarRow ? kAmber : kBlack;
      if (row.holdRow >= 0 && (y == row.holdRow || y == row.holdRow - 1)) expected = kRed;
      ASSERT_EQ(RowColour(image, y), expected) << "row " << y;
    }
  }
  EXPECT_EQ(Meter::RowOf(-7, 100), 24);
  EXPECT_EQ(Meter::RowOf(-30, 100), 101);
}

TEST(StatusBox, DisconnectedShowsOneLineInTheNormalColourOnBlack) {
  StatusBox box;
  box.resize(360, 50);
  box.SetLine1("Connected", StatusBox::kNormalText);
  box.SetLine2("Retrying: HTTP over TCP connection failed.", StatusBox::kRetryText);
  box.SetLine3("radio.example.net:8000/live.aac");
  box.ShowDisconnected();
  EXPECT_EQ(box.line1(), "Disconnected");
  EXPECT_TRUE(box.line2().isEmpty());
  EXPECT_TRUE(box.line3().isEmpty());
  const QImage image = Render(box);
  int text = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c == kBlack) continue;
      // Anti-aliased glyph edges mix amber into black: no other hue, and only in line 1.
      ++text;
      EXPECT_LT(y, 18) << "text below line 1 at " << x << "," << y;
      EXPECT_EQ(c.blue(), 0) << x << "," << y;
      EXPECT_NEAR(c.green(), c.red() * 204.0 / 255.0, 2.0) << x << "," << y;  // rounding of the blend
    }
  }
  EXPECT_GT(text, 20);
  EXPECT_EQ(image.pixelColor(0, 0), kBlack);
}

TEST(StatusBox, ALongLineLosesItsMiddleAndTheTooltipHoldsItWhole) {
  StatusBox box;
  box.resize(160, 50);
  const QString path = QStringLiteral("Recording stopped: /srv/recordings/2026/a-very-long-folder-name/No such file");
  box.SetLine1("Connected", StatusBox::kNormalText);
  box.SetLine3(path);
  // Both ends of the line stay readable; only its middle gives way.
  const QString shown = box.ShownText(path);
  EXPECT_TRUE(shown.startsWith("Rec")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("file")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_EQ(box.toolTip(), path);
  const QImage image = Render(box);
  // Nothing reaches the right edge: the line ends inside the box instead of being cut there.
  for (int y = 0; y < 50; ++y) ASSERT_EQ(image.pixelColor(159, y), kBlack) << y;
  EXPECT_TRUE(LineThreeLit(image));

  // A line that fits shows whole and leaves no tooltip; a long line 1 then gets it.
  box.SetLine3("live.aac");
  EXPECT_TRUE(box.toolTip().isEmpty());
  box.SetLine1(QString(100, QChar('W')), StatusBox::kNormalText);
  EXPECT_EQ(box.toolTip(), QString(100, QChar('W')));
  // Wider, the same text fits again.
  box.show();
  box.resize(4000, 50);
  EXPECT_TRUE(box.toolTip().isEmpty());
}

TEST(StatusBox, LineThreeTakesLineTwosColourUnlessGivenItsOwn) {
  StatusBox box;
  box.resize(360, 50);
  box.SetLine2("Retrying: HTTP over TCP connection failed.", StatusBox::kRetryText);
  box.SetLine3("The server refused the password.");
  auto lineThreeHue = [&] {
    const QImage image = Render(box);
    for (int y = 31; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() > 200) return c.green() > 150 ? StatusBox::kNormalText : StatusBox::kRetryText;
      }
    }
    return QColor();
  };
  EXPECT_EQ(lineThreeHue(), StatusBox::kRetryText);
  box.SetLine2("Encoding (Days, HH:MM:SS) : 0, 00:00:01", StatusBox::kNormalText);
  box.SetLine3("Recording stopped: No space left on device", StatusBox::kRetryText);
  EXPECT_EQ(lineThreeHue(), StatusBox::kRetryText);
  box.SetLine3("radio.example.net:8000/live.aac");
  EXPECT_EQ(lineThreeHue(), StatusBox::kNormalText);
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

// Line 3 asks for no repaint of its own: the window shows it once line 1 or 2 is set, which
// the dialog always does next. On screen, so the paints counted are the ones Qt schedules.
TEST(StatusBox, LineThreeShowsOnlyWithTheNextRepaint) {
  StatusBox box;
  box.resize(360, 50);
  box.SetLine1("Connected", StatusBox::kNormalText);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  PaintCounter paints(box);
  QTest::qWait(100);
  paints.count = 0;

  box.SetLine3("radio.example.net:8000/live.aac");
  QTest::qWait(200);  // far longer than Qt takes to deliver a scheduled repaint
  EXPECT_EQ(paints.count, 0) << "line 3 alone repainted the box";

  box.SetLine2("Retrying: HTTP over TCP connection failed.", StatusBox::kRetryText);
  ASSERT_TRUE(QTest::qWaitFor([&] { return paints.count > 0; }, 5000)) << "line 2 did not repaint the box";
  const QImage shown = box.grab().toImage();
  EXPECT_TRUE(LineThreeLit(shown)) << "line 3 missing after the repaint";
}

TEST(GroupBox, EtchedFrameWithTheCaptionOnTheDialogBackground) {
  GroupBox box("Encoder");
  box.resize(200, 80);
  QImage image(box.size(), QImage::Format_RGB32);
  image.fill(GroupBox::kDialogBackground);  // what the dialog paints behind its children
  box.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  const QColor dark(51, 51, 51), light(150, 150, 150);
  // Left edge: dark in column 0, light in column 1, from the frame's top down.
  EXPECT_EQ(image.pixelColor(0, 40), dark);
  EXPECT_EQ(image.pixelColor(1, 40), light);
  // Top edge at row 7 (dark) and 8 (light), away from the caption.
  EXPECT_EQ(image.pixelColor(150, 7), dark);
  EXPECT_EQ(image.pixelColor(150, 8), light);
  // Bottom and right: the dark outline ends one pixel inside the light one.
  EXPECT_EQ(image.pixelColor(100, 78), dark);
  EXPECT_EQ(image.pixelColor(100, 79), light);
  EXPECT_EQ(image.pixelColor(199, 40), light);
  // Where the caption stands, the frame line is hidden behind the dialog's background and
  // the text is light grey.
  bool textSeen = false;
  for (int x = 9; x < 40; ++x) {
    const QColor c = image.pixelColor(x, 7);
    EXPECT_NE(c, dark) << "frame line through the caption at x " << x;
  }
  for (int y = 0; y < 16; ++y) {
    for (int x = 9; x < 60; ++x) textSeen = textSeen || image.pixelColor(x, y).red() > 150;
  }
  EXPECT_TRUE(textSeen);
}

}  // namespace
}  // namespace qv
