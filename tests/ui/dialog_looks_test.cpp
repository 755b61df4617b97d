// Every box the program opens looks like its main window: the slate background behind light
// labels, light grey fields and buttons, and one row of buttons in the order the desktop's style
// gives OK and Cancel, without the icons some styles put on them. The About and Upgrade boxes
// are as large as their lines and their button need, and no larger.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/about_dlg.h"
#include "ui/alarms_dlg.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"
#include "ui/link_label.h"
#include "ui/message_box.h"
#include "ui/metadata_dlg.h"
#include "ui/output_edit_dlg.h"
#include "ui/outputs_dlg.h"
#include "ui/recording_dlg.h"
#include "ui/remote_control_dlg.h"
#include "ui/rtsp_server_dlg.h"
#include "ui/stats_dlg.h"
#include "ui/upgrade_dlg.h"

namespace qv {
namespace {

// A desktop whose style orders the dialog buttons its own way and puts an icon on each of them,
// as the KDE and plain X11 desktops do.
class DesktopStyle : public QProxyStyle {
 public:
  explicit DesktopStyle(int buttonLayout)
      : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), buttonLayout_(buttonLayout) {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == SH_DialogButtonLayout) return buttonLayout_;
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 1;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }

 private:
  int buttonLayout_;
};

// Puts a desktop style in place for one test and the test program's own back afterwards.
class StyleScope {
 public:
  explicit StyleScope(int buttonLayout) : before_(QApplication::style()->name()) {
    QApplication::setStyle(new DesktopStyle(buttonLayout));
  }
  ~StyleScope() { QApplication::setStyle(before_); }
  StyleScope(const StyleScope&) = delete;
  StyleScope& operator=(const StyleScope&) = delete;

 private:
  QString before_;
};

void ShowAndWait(QWidget& box) {
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
}

// The standard buttons of a row, left to right as they show.
std::vector<QDialogButtonBox::StandardButton> LeftToRight(const QDialogButtonBox& row) {
  std::vector<QAbstractButton*> buttons;
  for (QAbstractButton* b : row.buttons()) buttons.push_back(b);
  std::sort(buttons.begin(), buttons.end(),
            [](const QAbstractButton* a, const QAbstractButton* b) {
              return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
            });
  std::vector<QDialogButtonBox::StandardButton> order;
  for (QAbstractButton* b : buttons) order.push_back(row.standardButton(b));
  return order;
}

struct Box {
  const char* name;
  std::function<std::unique_ptr<QWidget>()> open;
};

const std::vector<Box>& Boxes() {
  static const std::vector<Box> boxes = {
      {"metadata", [] { return std::make_unique<MetadataDlg>(MetadataSettings{}); }},
      {"rtsp_server", [] { return std::make_unique<RtspServerDlg>(ServeSettings{}); }},
      {"remote_control", [] { return std::make_unique<RemoteControlDlg>(ControlSettings{}); }},
      {"recording", [] { return std::make_unique<RecordingDlg>(RecordingSettings{}); }},
      {"alarms", [] { return std::make_unique<AlarmsDlg>(AlarmConfig{}); }},
      {"outputs", [] { return std::make_unique<OutputsDlg>(std::vector<OutputSettings>(2)); }},
      {"output", [] { return std::make_unique<OutputEditDlg>(OutputSettings{}, std::vector<std::string>{}); }},
      {"statistics", [] { return std::make_unique<StatsDlg>(StatsDlg::Source{}); }},
      {"about", [] { return std::make_unique<AboutDlg>(); }},
      {"upgrade", [] { return std::make_unique<UpgradeDlg>(); }},
      {"message",
       [] {
         return std::unique_ptr<QWidget>(MakeMessageBox(nullptr, QMessageBox::Warning, QStringLiteral("Caption"),
                                                        QStringLiteral("Please enter an integer.")));
       }},
  };
  return boxes;
}

TEST(DialogLooks, EveryBoxIsSlateWithLightLabelsAndOneIconlessButtonRowInTheDesktopsOrder) {
  const struct {
    const char* name;
    QDialogButtonBox::ButtonLayout layout;
  } desktops[] = {
      {"windows", QDialogButtonBox::WinLayout},
      {"kde", QDialogButtonBox::KdeLayout},
      {"gnome", QDialogButtonBox::GnomeLayout},
  };
  for (const auto& desktop : desktops) {
    SCOPED_TRACE(desktop.name);
    const StyleScope style(desktop.layout);

    // What the desktop makes of a plain row: the order every box must show, and the icons
    // that must not be there.
    QDialogButtonBox plain(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ShowAndWait(plain);
    ASSERT_FALSE(plain.button(QDialogButtonBox::Ok)->icon().isNull()) << "the style puts no icons on buttons";
    const auto desktopOrder = LeftToRight(plain);
    ASSERT_EQ(desktopOrder.size(), 2u);

    for (const Box& b : Boxes()) {
      SCOPED_TRACE(b.name);
      std::unique_ptr<QWidget> box = b.open();
      ShowAndWait(*box);

      // The slate shows in the margin, where no control lies.
      const QImage picture = box->grab().toImage();
      EXPECT_EQ(picture.pixelColor(1, picture.height() - 2), DialogColours::kBackground);
      EXPECT_EQ(box->palette().color(QPalette::Window), DialogColours::kBackground);

      for (const QLabel* label : box->findChildren<QLabel*>()) {
        // The link has colours of its own.
        if (qobject_cast<const LinkLabel*>(label) != nullptr || label->window() != box.get()) continue;
        EXPECT_EQ(label->palette().color(QPalette::Active, QPalette::WindowText), DialogColours::kLabelText)
            << label->text().toStdString();
      }

      const QList<QDialogButtonBox*> rows = box->findChildren<QDialogButtonBox*>();
      ASSERT_EQ(rows.size(), 1);
      const QDialogButtonBox& row = *rows.front();
      for (const QPushButton* button : box->findChildren<QPushButton*>()) {
        EXPECT_EQ(button->palette().color(QPalette::Active, QPalette::Button), DialogColours::kControlBackground)
            << button->text().toStdString();
        // No OK, Cancel or Close of its own beside the row.
        if (!row.buttons().contains(const_cast<QPushButton*>(button))) {
          const QString text = QString(button->text()).remove(QLatin1Char('&'));
          EXPECT_FALSE(QStringList({"OK", "Cancel", "Close"}).contains(text)) << text.toStdString();
        }
      }
      for (const QAbstractButton* button : row.buttons()) {
        EXPECT_TRUE(button->icon().isNull()) << button->text().toStdString();
      }
      if (row.standardButtons() == (QDialogButtonBox::Ok | QDialogButtonBox::Cancel)) {
        EXPECT_EQ(LeftToRight(row), desktopOrder);
      }
      if (const QPushButton* ok = row.button(QDialogButtonBox::Ok)) {
        EXPECT_TRUE(ok->isDefault());
      }
    }
  }
}

// The icon beside the lines, the button under them: nothing more than that takes room.
TEST(DialogLooks, TheAboutAndUpgradeBoxesAreAsLargeAsTheirLinesAndButtonNeed) {
  const Box boxes[] = {
      {"about", [] { return std::make_unique<AboutDlg>(); }},
      {"upgrade", [] { return std::make_unique<UpgradeDlg>(); }},
  };
  for (const Box& b : boxes) {
    SCOPED_TRACE(b.name);
    std::unique_ptr<QWidget> box = b.open();
    ShowAndWait(*box);
    const DialogUnits du = DialogUnits::ForFont(box->font());

    QRect lines;
    for (const QLabel* label : box->findChildren<QLabel*>()) {
      if (!label->isVisible()) continue;
      // Every line shows whole.
      EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
      EXPECT_GE(label->height(), label->sizeHint().height()) << label->text().toStdString();
      // As large as the line needs, wherever the layout put it: a label stretched wider counts
      // as room the box did not need.
      lines |= QRect(label->pos(), label->sizeHint());
    }
    ASSERT_FALSE(lines.isEmpty());
    const QDialogButtonBox* row = box->findChild<QDialogButtonBox*>();
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->geometry().intersects(lines));

    // Room for the margins and a gap of a few units between the lines and the button; no more.
    const QMargins margins = box->layout()->contentsMargins();
    const int neededWidth = std::max(lines.width(), row->sizeHint().width()) + margins.left() + margins.right();
    const int neededHeight = lines.height() + du.Y(8) + row->sizeHint().height() + margins.top() + margins.bottom();
    EXPECT_LE(box->width(), neededWidth + du.X(4));
    EXPECT_LE(box->height(), neededHeight);
    EXPECT_EQ(box->minimumSize(), box->maximumSize());
  }
}

}  // namespace
}  // namespace qv
