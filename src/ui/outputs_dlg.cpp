/*
 * Lists outputs and edits them by rebuilding: Add, Edit and Remove change outputs_, and ShowList
 * then draws the rows afresh. A row's number is also its index in outputs_ and in states_, so
 * whatever adds or removes an output must do the same to states_ before ShowList runs. Add and
 * Edit both go through RunEditor on a separate OutputSettings, so a cancelled editor leaves the
 * list as it was. EnableControls greys the buttons by selection and streaming, and the three
 * handlers test streaming_ again themselves. The caller's list changes only when TakeOver finds
 * the dialog accepted.
 */
#include "ui/outputs_dlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <string>

#include "encoder/encoder_preset.h"
#include "session/destination.h"
#include "ui/destination_fields.h"
#include "ui/dialog_colours.h"
#include "ui/dialog_units.h"
#include "ui/output_edit_dlg.h"

namespace qv {

namespace {

// The state an output has at construction, when it is added and again once streaming stops.
const QString kNotStreaming = QStringLiteral("Not streaming");

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Where the output streams to, in the form the status box shows once it is connected.
QString WhereTo(const DestinationSettings& d) {
  if (d.method == Destination::RtpMulticast) return QStringLiteral("RTP multicast to a group drawn at each ENCODE");
  return Q(DestinationText(d.method, d.url, d.port, d.fileName, {}));
}

}  // namespace

// states_ is sized from the member outputs_, because the parameter has been moved from by then;
// this relies on outputs_ being declared before states_ in the class. The first row starts
// selected when there is one, so Edit and Remove can be used at once.
OutputsDlg::OutputsDlg(std::vector<OutputSettings> outputs, Environment env, QWidget* parent)
    : QDialog(parent), env_(std::move(env)), outputs_(std::move(outputs)), states_(outputs_.size(), kNotStreaming) {
  setWindowTitle(QStringLiteral("Outputs"));
  BuildControls();
  ShowList(outputs_.empty() ? std::nullopt : std::optional<size_t>(0));
  EnableControls();
}

void OutputsDlg::BuildControls() {
  const DialogUnits du = DialogUnits::ForFont(font());
  // Two short lines: one long one would make the box wider than its list.
  auto* note = new QLabel(QStringLiteral("Output 1 is the main window's Destination Server.\nThese stream the same "
                                         "sound beside it, each to its own server with its own preset."),
                          this);

  c_.list = new QTreeWidget(this);
  c_.list->setColumnCount(kColumnCount);
  c_.list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Destination"), QStringLiteral("Preset"),
                            QStringLiteral("State")});
  c_.list->setRootIsDecorated(false);
  c_.list->setUniformRowHeights(true);
  c_.list->setAllColumnsShowFocus(true);
  c_.list->setSelectionMode(QAbstractItemView::SingleSelection);
  c_.list->setAccessibleName(QStringLiteral("Further outputs"));
  // Room for a name of the longest kind, the longest Server list text and preset, and a state
  // line; the state column takes what is left.
  const QFontMetrics metrics = c_.list->fontMetrics();
  const int padding = du.X(8);
  int presetWidth = 0;
  // Measuring the texts fits the column to its widest entry in whatever font is set. displayText
  // is passed with its length, so it need not end in a null.
  for (const EncoderPreset& preset : kEncoderPresets) {
    presetWidth = std::max(presetWidth, metrics.horizontalAdvance(QString::fromUtf8(preset.displayText.data(),
                                                                                   static_cast<qsizetype>(preset.displayText.size()))));
  }
  int serverWidth = 0;
  for (const DestinationTraits& traits : kDestinationTraits) {
    serverWidth = std::max(serverWidth, metrics.horizontalAdvance(ServerListText(traits.destination)));
  }
  c_.list->setColumnWidth(kNameColumn, metrics.horizontalAdvance(QStringLiteral("Mobile HE-AAC xx")) + padding);
  c_.list->setColumnWidth(kDestinationColumn, serverWidth + padding);
  c_.list->setColumnWidth(kPresetColumn, presetWidth + padding);
  const int stateWidth = metrics.horizontalAdvance(QStringLiteral("Connecting to remote server...")) + padding;
  // The name column's width and stateWidth already hold their padding, so only the destination and
  // preset columns add theirs here: 2 * padding.
  c_.list->setMinimumWidth(c_.list->columnWidth(kNameColumn) + serverWidth + presetWidth + 2 * padding + stateWidth +
                           du.X(4));
  c_.list->setMinimumHeight(du.Y(72));  // six rows before it scrolls

  auto button = [&](const QString& text, const QString& tip) {
    auto* b = new QPushButton(text, this);
    b->setMinimumSize(du.X(50), du.Y(14));
    b->setToolTip(tip);
    b->setAutoDefault(false);  // Enter in the list is OK's
    return b;
  };
  c_.add = button(QStringLiteral("&Add..."), QStringLiteral("A further output: its own server and preset"));
  c_.edit = button(QStringLiteral("&Edit..."), QStringLiteral("Change the selected output"));
  c_.remove = button(QStringLiteral("&Remove"), QStringLiteral("Take the selected output out of the list"));
  auto* side = new QVBoxLayout;
  side->addWidget(c_.add);
  side->addWidget(c_.edit);
  side->addWidget(c_.remove);
  side->addStretch();
  auto* middle = new QHBoxLayout;
  // The stretch of 1 gives the list the width the dialog gains; the buttons beside it keep theirs.
  middle->addWidget(c_.list, 1);
  middle->addLayout(side);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  for (QAbstractButton* b : buttons->buttons()) b->setMinimumSize(du.X(50), du.Y(14));
  c_.ok = buttons->button(QDialogButtonBox::Ok);
  c_.cancel = buttons->button(QDialogButtonBox::Cancel);
  c_.ok->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(note);
  layout->addLayout(middle, 1);
  layout->addWidget(buttons);
  DialogColours::ApplyToDialog(this);

  connect(c_.add, &QPushButton::clicked, this, &OutputsDlg::Add);
  connect(c_.edit, &QPushButton::clicked, this, &OutputsDlg::Edit);
  connect(c_.remove, &QPushButton::clicked, this, &OutputsDlg::Remove);
  connect(c_.list, &QTreeWidget::itemSelectionChanged, this, &OutputsDlg::EnableControls);
  // A double-click does not pass through the Edit button, so the button's state is asked here:
  // during a stream it opens nothing.
  connect(c_.list, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (c_.edit->isEnabled()) Edit();
  });
  // accept and reject set result(), which TakeOver reads afterwards.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// states_ must be as long as outputs_, since states_[i] is read without a check. `select` counts
// rows of the new list; nullopt or a number beyond the last row leaves nothing selected.
void OutputsDlg::ShowList(std::optional<size_t> select) {
  const QSignalBlocker filling(c_.list);  // one EnableControls at the end
  // This deletes the items, so a selection to be kept has to be read as a row number beforehand.
  c_.list->clear();
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const OutputSettings& o = outputs_[i];
    auto* item = new QTreeWidgetItem(c_.list);
    item->setText(kNameColumn, Q(o.name));
    item->setText(kDestinationColumn, ServerListText(ClampedDestination(DestinationIndex(o.destination.method))));
    item->setToolTip(kDestinationColumn, WhereTo(o.destination));
    item->setText(kPresetColumn, PresetListText(o.presetIndex));
    item->setText(kStateColumn, states_[i]);
    item->setToolTip(kStateColumn, states_[i]);
  }
  if (select && *select < outputs_.size()) {
    // In single selection mode, making an item current also selects it, and the selection is what
    // Selected reads.
    c_.list->setCurrentItem(c_.list->topLevelItem(static_cast<int>(*select)));
  }
  EnableControls();
}

void OutputsDlg::EnableControls() {
  const bool selected = Selected().has_value();
  c_.add->setEnabled(!streaming_);
  c_.edit->setEnabled(!streaming_ && selected);
  c_.remove->setEnabled(!streaming_ && selected);
}

// Asks for the selected item, not the current one: an item can be current without being selected,
// and then Edit and Remove have nothing to work on.
std::optional<size_t> OutputsDlg::Selected() const {
  const QList<QTreeWidgetItem*> items = c_.list->selectedItems();
  if (items.isEmpty()) return std::nullopt;
  const int row = c_.list->indexOfTopLevelItem(items.front());
  if (row < 0) return std::nullopt;
  return static_cast<size_t>(row);
}

// Starting only locks the buttons; the state texts are left to SetState. Stopping resets every
// state and redraws. Selected() is evaluated before ShowList clears the rows, so the same row
// stays selected.
void OutputsDlg::SetStreaming(bool streaming) {
  streaming_ = streaming;
  if (!streaming) {
    std::fill(states_.begin(), states_.end(), kNotStreaming);
    ShowList(Selected());
  }
  EnableControls();
}

// An index beyond the list is ignored. The text is kept in states_ as well as in the row, because
// the next ShowList fills the column from there. Changing the cell in place leaves the selection
// alone.
void OutputsDlg::SetState(size_t index, const QString& state) {
  if (index >= states_.size()) return;
  states_[index] = state;
  if (QTreeWidgetItem* item = c_.list->topLevelItem(static_cast<int>(index))) {
    item->setText(kStateColumn, state);
    item->setToolTip(kStateColumn, state);
  }
}

bool OutputsDlg::RunEditor(OutputSettings& values, std::optional<size_t> editing) {
  std::vector<std::string> others;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    // An index never equals nullopt, so Add hands over every name. Editing row 1 of three hands
    // over the names of rows 0 and 2, so an output does not clash with its own name.
    if (i != editing) others.push_back(outputs_[i].name);
  }
  OutputEditDlg editor(values, std::move(others), OutputEditDlg::Environment{env_.showMessage}, this);
  const bool accepted = env_.runDialog ? env_.runDialog(editor) : editor.exec() == QDialog::Accepted;
  // `values` is written here, by the editor's TakeOver, and only after acceptance; otherwise the
  // caller's copy is as it was.
  return accepted && editor.TakeOver(values);
}

void OutputsDlg::Add() {
  if (streaming_) return;
  // A new output starts as an Icecast2 stream for mobiles: the usual reason for a second one.
  OutputSettings added;
  added.destination.method = Destination::Icecast2;
  added.destination.url = std::string(TraitsOf(Destination::Icecast2).scheme);
  added.destination.port = TraitsOf(Destination::Icecast2).defaultPort;
  added.destination.fileName = std::string(TraitsOf(Destination::Icecast2).defaultFileName);
  // After a cancel the new output exists only in this local and goes with it.
  if (!RunEditor(added, std::nullopt)) return;
  outputs_.push_back(std::move(added));
  // Keeps states_ in step with outputs_ before ShowList reads both.
  states_.push_back(kNotStreaming);
  ShowList(outputs_.size() - 1);
}

void OutputsDlg::Edit() {
  const std::optional<size_t> row = Selected();
  if (streaming_ || !row) return;
  // The editor gets a copy, which replaces the entry only once accepted. The row keeps its place,
  // so states_ needs no change.
  OutputSettings edited = outputs_[*row];
  if (!RunEditor(edited, row)) return;
  outputs_[*row] = std::move(edited);
  ShowList(row);
}

void OutputsDlg::Remove() {
  const std::optional<size_t> row = Selected();
  if (streaming_ || !row) return;
  // No question: Cancel still brings it back.
  outputs_.erase(outputs_.begin() + static_cast<std::ptrdiff_t>(*row));
  // Erased at the same index, or the states of the outputs below would show against the wrong
  // rows.
  states_.erase(states_.begin() + static_cast<std::ptrdiff_t>(*row));
  // Selects the output that moved up into the gap, or the new last one: removing row 2 of three
  // leaves two, and min(2, 1) gives row 1. The empty list is handled apart because size() - 1
  // would wrap around at zero.
  ShowList(outputs_.empty() ? std::nullopt : std::optional<size_t>(std::min(*row, outputs_.size() - 1)));
}

// Copies the list instead of moving it, so outputs() still returns it afterwards.
bool OutputsDlg::TakeOver(std::vector<OutputSettings>& target) const {
  if (result() != QDialog::Accepted) return false;
  target = outputs_;
  return true;
}

}  // namespace qv
