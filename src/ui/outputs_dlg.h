// Settings → Outputs: the outputs beside the main window's destination (output 1), each with
// its name, its destination, its preset and, while a stream runs, its state. Add and Edit
// open the output's editor (OutputEditDlg), Remove takes the selected one out.
//
// The dialog edits its own copy of the list; the caller takes it over only when it was
// accepted, so Cancel discards every change made in it:
//
//   OutputsDlg dialog(outputs, {}, this);
//   if (dialog.exec() == QDialog::Accepted) dialog.TakeOver(outputs);
//
// While a stream runs the list can be watched (the state column follows the stream) but not
// changed: the running outputs keep what they started with.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "settings/settings.h"

class QPushButton;
class QTreeWidget;

namespace qv {

class OutputsDlg : public QDialog {
  Q_OBJECT

 public:
  // What the dialog reaches outside itself; tests put their own in.
  struct Environment {
    // A message box over the editor, waiting until it is dismissed.
    std::function<void(const QString& text)> showMessage;
    // Runs the editor modally, true when it was accepted. Unset: exec().
    std::function<bool(QDialog& dialog)> runDialog;
  };

  // The columns, left to right.
  enum Column { kNameColumn, kDestinationColumn, kPresetColumn, kStateColumn, kColumnCount };

  OutputsDlg(std::vector<OutputSettings> outputs, Environment env = {}, QWidget* parent = nullptr);

  // Whether a stream runs: the list can then be watched but not changed. Off again, the
  // states go back to "Not streaming".
  void SetStreaming(bool streaming);
  // The state column of the output at `index` in the list (output index + 2).
  void SetState(size_t index, const QString& state);

  // After OK: the list as edited. False, leaving the target alone, unless it was accepted.
  bool TakeOver(std::vector<OutputSettings>& target) const;
  const std::vector<OutputSettings>& outputs() const { return outputs_; }

  // The controls, for tests and pictures.
  struct Controls {
    QTreeWidget* list = nullptr;
    QPushButton* add = nullptr;
    QPushButton* edit = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
  };
  const Controls& controls() const { return c_; }

 private:
  void BuildControls();
  // The rows from outputs_, the one at `select` selected.
  void ShowList(std::optional<size_t> select);
  // Every enabled state, from the stream and the selection.
  void EnableControls();
  std::optional<size_t> Selected() const;
  void Add();
  void Edit();
  void Remove();
  // The editor over `values`; true, with values changed, when it was accepted.
  bool RunEditor(OutputSettings& values, std::optional<size_t> editing);

  Environment env_;
  Controls c_;
  std::vector<OutputSettings> outputs_;
  std::vector<QString> states_;
  bool streaming_ = false;
};

}  // namespace qv
