// The RTSP server settings box: what its switch greys, the checks behind OK, what the caller
// takes over after OK (and nothing after Cancel), the players' address line, and a layout
// whose controls never overlap.
#include "ui/rtsp_server_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTest>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ui/dialog_units.h"
#include "ui/group_box.h"

namespace qv {

// googletest finds this by argument-dependent lookup, so it has to stand in the same namespace as
// ServeSettings; inside the unnamed namespace below it would not be found. The password goes out
// as a byte count only, which keeps its text out of the test log.
void PrintTo(const ServeSettings& v, std::ostream* os) {
  *os << "{enabled " << v.enabled << ", '" << v.address << "':" << v.port << ", user '" << v.user << "', pass "
      << v.password.size() << " bytes, " << v.maxPlayers << " players}";
}

namespace {

using Controls = RtspServerDlg::Controls;

// What the dialog opens with: every value valid and different from Previous().
ServeSettings Edited(bool enabled) {
  // Field order is enabled, port, address, user, password, maxPlayers. Previous() stops after the
  // password, so its maxPlayers keeps whatever default the struct gives it.
  return {enabled, 8600, "192.0.2.5", "listener", "secret", 7};
}

// The caller's values before the dialog.
ServeSettings Previous() { return {false, 8554, "", "", ""}; }

// Builds the dialog with its message hook pointed at messages_, so a refused OK leaves a text to
// compare instead of a box waiting for a click.
class RtspServerDlgTest : public ::testing::Test {
 protected:
  std::unique_ptr<RtspServerDlg> Open(const ServeSettings& values) {
    RtspServerDlg::Environment env;
    // The hook captures the fixture, so a dialog must not outlive it. The tests keep each dialog
    // in a local pointer, which is gone before the fixture is.
    env.showMessage = [this](const QString& text) { messages_.push_back(text); };
    return std::make_unique<RtspServerDlg>(values, env);
  }

  // Shown and active, so the focus a failing check gives can be seen.
  std::unique_ptr<RtspServerDlg> Show(const ServeSettings& values) {
    auto dialog = Open(values);
    dialog->show();
    // EXPECT, because the ASSERT macros return without a value and can't be used in a function
    // that returns the dialog.
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return dialog;
  }

  // Texts in the order they were shown. A test that presses OK several times has to clear it in
  // between.
  std::vector<QString> messages_;
};

TEST_F(RtspServerDlgTest, TheSwitchGreysEveryServerFieldAndNothingElse) {
  auto dialog = Open(Edited(false));
  const Controls& c = dialog->controls();
  const std::vector<QWidget*> serverFields = {c.listenFrame,   c.portLabel,  c.port,      c.maxPlayersLabel,
                                              c.maxPlayers,    c.addressLabel, c.address,  c.loginFrame,
                                              c.userLabel,     c.user,       c.passwordLabel, c.password,
                                              c.playersLabel,  c.players};
  // isEnabled() is also false when a parent is disabled, so this checks what the user meets,
  // however the greying is done. The switch, Cancel and OK must stay usable in both states, or a
  // dialog opened switched off could not be switched on or closed by its buttons.
  auto expectOpen = [&](bool open) {
    for (const QWidget* w : serverFields) EXPECT_EQ(w->isEnabled(), open) << w->accessibleName().toStdString();
    for (const QWidget* w : {static_cast<QWidget*>(c.enabled), static_cast<QWidget*>(c.cancel),
                             static_cast<QWidget*>(c.ok)}) {
      EXPECT_TRUE(w->isEnabled());
    }
  };
  expectOpen(false);  // opened switched off
  c.enabled->click();
  expectOpen(true);
  c.enabled->click();
  expectOpen(false);
  // The temporary dialog lives until the end of the full expression, which is just long enough for
  // this read. A Controls reference kept from it would dangle.
  EXPECT_TRUE(Open(Edited(true))->controls().port->isEnabled());
  EXPECT_TRUE(c.players->isReadOnly());
  EXPECT_EQ(c.password->echoMode(), QLineEdit::Password);
}

enum class Focus { kNone, kPort, kMaxPlayers, kUser, kPassword };

// Null means the row makes no claim about focus, and the caller then skips that check.
QWidget* FocusTarget(const Controls& c, Focus focus) {
  switch (focus) {
    case Focus::kPort: return c.port;
    case Focus::kMaxPlayers: return c.maxPlayers;
    case Focus::kUser: return c.user;
    case Focus::kPassword: return c.password;
    case Focus::kNone: break;
  }
  return nullptr;
}

TEST_F(RtspServerDlgTest, OkChecksThePortThenTheLoginAndStaysOpenOnTheFirstFailure) {
  const char* const kRange = "Please enter an integer between 1 and 65535.";
  const char* const kLogin = "Please enter both a user and a password, or neither.";
  const char* const kPlayersRange = "Please enter an integer between 1 and 1000.";
  struct Row {
    const char* name;
    bool enabled;
    const char* port;
    const char* maxPlayers;
    const char* address;
    const char* user;
    const char* password;
    const char* message;  // "": accepted
    Focus focus;
    ServeSettings taken;  // after OK, from Previous(); unused when refused
  };
  // Blanks around port, player limit, address and user are dropped, so " 1 " is taken as 1 and a
  // user of three blanks counts as none. The password is kept as typed: " pass " arrives with both
  // blanks.
  const Row rows[] = {
      {"port_0", true, "0", "32", "", "", "", kRange, Focus::kPort, {}},
      {"port_65536", true, "65536", "32", "", "", "", kRange, Focus::kPort, {}},
      {"port_negative", true, "-554", "32", "", "", "", kRange, Focus::kPort, {}},
      {"port_text", true, "rtsp", "32", "", "", "", kRange, Focus::kPort, {}},
      {"port_empty", true, "", "32", "", "", "", kRange, Focus::kPort, {}},
      {"user_without_password", true, "8554", "32", "", "listener", "", kLogin, Focus::kPassword, {}},
      {"password_without_user", true, "8554", "32", "", "", "secret", kLogin, Focus::kUser, {}},
      {"blank_user_with_password", true, "8554", "32", "", "   ", "secret", kLogin, Focus::kUser, {}},
      {"players_0", true, "8554", "0", "", "", "", kPlayersRange, Focus::kMaxPlayers, {}},
      {"players_1001", true, "8554", "1001", "", "", "", kPlayersRange, Focus::kMaxPlayers, {}},
      {"players_text", true, "8554", "many", "", "", "", kPlayersRange, Focus::kMaxPlayers, {}},
      {"players_edges_with_blanks", true, "8554", " 1000 ", "", "", "", "", Focus::kNone,
       {true, 8554, "", "", "", 1000}},
      // Only the first failing field speaks.
      {"port_before_login", true, "x", "32", "", "listener", "", kRange, Focus::kPort, {}},
      {"edges_with_blanks", true, " 1 ", "32", " 127.0.0.1 ", " listener ", " pass ", "", Focus::kNone,
       {true, 1, "127.0.0.1", "listener", " pass ", 32}},
      {"open_server_no_address", true, "65535", "32", "", "", "", "", Focus::kNone, {true, 65535, "", "", "", 32}},
      // Switched off: nothing is checked, and the caller keeps its server settings.
      {"off_with_bad_fields", false, "0", "32", "10.0.0.1", "half", "", "", Focus::kNone, Previous()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    messages_.clear();
    // A fresh dialog for each row, so no text or focus carries over from the row before. It has to
    // be shown and active because QApplication::focusWidget() reports focus in the active window
    // only.
    auto dialog = Show(Edited(true));
    const Controls& c = dialog->controls();
    c.port->setText(row.port);
    c.maxPlayers->setText(row.maxPlayers);
    c.address->setText(row.address);
    c.user->setText(row.user);
    c.password->setText(row.password);
    c.enabled->setChecked(row.enabled);
    c.ok->click();

    const bool accepted = std::string(row.message).empty();
    // Comparing the whole list also proves the count: "port_before_login" has a bad port and half
    // a login, yet exactly one message may appear.
    EXPECT_EQ(messages_, accepted ? std::vector<QString>{} : std::vector<QString>{row.message});
    EXPECT_EQ(dialog->isVisible(), !accepted);
    if (QWidget* focus = FocusTarget(c, row.focus)) {
      EXPECT_EQ(QApplication::focusWidget(), focus);
    }
    ServeSettings target = Previous();
    // A refused OK must make TakeOver return false and leave the target untouched, so the target
    // starts from Previous() again for each row.
    EXPECT_EQ(dialog->TakeOver(target), accepted);
    EXPECT_EQ(target, accepted ? row.taken : Previous());
  }
}

// The edits made here would pass the checks behind OK (port 9000, both user and password given),
// so it is Cancel alone that keeps them from the caller.
TEST_F(RtspServerDlgTest, CancelLeavesTheCallersValuesAsTheyWere) {
  auto dialog = Open(Edited(false));
  const Controls& c = dialog->controls();
  c.enabled->click();
  c.port->setText("9000");
  c.user->setText("someone");
  c.password->setText("else");
  c.cancel->click();

  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  ServeSettings target = Previous();
  EXPECT_FALSE(dialog->TakeOver(target));
  EXPECT_EQ(target, Previous());
  EXPECT_TRUE(messages_.empty());
}

TEST_F(RtspServerDlgTest, ThePlayersLineFollowsThePortAndAddressAsTheyAreTyped) {
  const QString thisHost = QSysInfo::machineHostName();
  ASSERT_FALSE(thisHost.isEmpty());
  struct Row {
    const char* address;
    const char* port;
    bool login;  // a user and a password typed
    QString shown;
  };
  const Row rows[] = {
      {"192.0.2.5", "8600", true, "rtsp://192.0.2.5:8600/live"},  // as opened
      {"127.0.0.1", "8600", true, "rtsp://127.0.0.1:8600/live"},
      {"127.0.0.1", " 554 ", true, "rtsp://127.0.0.1:554/live"},
      // No address: every interface (this machine's name) once players log in, else this
      // machine only.
      {"", "554", true, "rtsp://" + thisHost + ":554/live"},
      {"", "554", false, "rtsp://127.0.0.1:554/live"},
      {"0.0.0.0", "8554", false, "rtsp://" + thisHost + ":8554/live"},
      {"0.0.0.0", "8554", true, "rtsp://" + thisHost + ":8554/live"},
      {"::1", "8554", true, "rtsp://[::1]:8554/live"},
      {"radio.lan", "65536", true, ""},  // no port the server can take: nothing to open
      {"radio.lan", "85x", true, ""},
      {"radio.lan", "1", false, "rtsp://radio.lan:1/live"},
  };
  // One dialog serves all rows, so each row sets all four fields. It must be shown and switched on
  // for the key clicks to reach them.
  auto dialog = Show(Edited(true));
  const Controls& c = dialog->controls();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.address) + " / " + row.port + (row.login ? " with a login" : " open"));
    c.user->setText(row.login ? "listener" : "");
    c.password->setText(row.login ? "secret" : "");
    c.address->selectAll();
    QTest::keyClicks(c.address, row.address);
    // Typing replaces the selected text, but an empty string sends no keys and would leave the
    // previous row's address standing.
    if (*row.address == '\0') c.address->clear();
    c.port->selectAll();
    QTest::keyClicks(c.port, row.port);
    EXPECT_EQ(c.address->text(), row.address);
    EXPECT_EQ(c.players->text(), row.shown);
  }
}

TEST_F(RtspServerDlgTest, FixedSizeInDialogUnitsWithNoControlsOverlapping) {
  auto dialog = Show(Edited(true));
  // The expected size comes from the dialog's own font, so the test holds on machines with
  // different fonts.
  const DialogUnits du = DialogUnits::ForFont(dialog->font());
  EXPECT_EQ(dialog->size(), QSize(du.X(200), du.Y(160)));
  // Equal minimum and maximum sizes are what stop the user from resizing the window.
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());

  std::vector<QWidget*> placed;
  // Keeps only grandchildren of the dialog that are not group boxes. geometry() is relative to the
  // parent, so the comparisons below rely on these controls sharing one panel that starts at the
  // dialog's top left corner.
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    // Frames hold controls; the panel itself and the fields' own parts are not placed here.
    if (qobject_cast<GroupBox*>(w) || w->parentWidget() == dialog.get() ||
        w->parentWidget()->parentWidget() != dialog.get()) {
      continue;
    }
    placed.push_back(w);
  }
  // Without this floor, a change in nesting could empty the list and let the loops below pass with
  // nothing checked.
  ASSERT_GE(placed.size(), 12u);
  for (size_t i = 0; i < placed.size(); ++i) {
    EXPECT_TRUE(dialog->rect().contains(placed[i]->geometry())) << placed[i]->accessibleName().toStdString();
    // Every label shows its whole text.
    if (const auto* label = qobject_cast<const QLabel*>(placed[i])) {
      // The '&' marks the shortcut letter and is not drawn, so it is taken out before measuring.
      EXPECT_LE(label->fontMetrics().horizontalAdvance(QString(label->text()).remove(QLatin1Char('&'))),
                label->contentsRect().width())
          << label->text().toStdString();
    }
    // Starting at i + 1 compares each pair once and never a control with itself. Neighbours that
    // merely touch pass: one ending at x 49 and one starting at x 50 share no pixel.
    for (size_t j = i + 1; j < placed.size(); ++j) {
      EXPECT_FALSE(placed[i]->geometry().intersects(placed[j]->geometry()))
          << placed[i]->metaObject()->className() << " '" << placed[i]->accessibleName().toStdString() << "' and "
          << placed[j]->metaObject()->className() << " '" << placed[j]->accessibleName().toStdString() << "'";
    }
  }
}

}  // namespace
}  // namespace qv
