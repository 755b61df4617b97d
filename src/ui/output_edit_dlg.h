// Settings → Outputs → Add or Edit: one further output. The same destination fields as the
// main window's "Destination Server" box, behaving as they do there (ui/destination_fields.h),
// its own preset, its name and whether titles and the recording reach it.
//
// The dialog edits its own copy; the caller takes it over only when it was accepted:
//
//   OutputEditDlg dialog(values, otherNames, {}, this);
//   if (dialog.exec() == QDialog::Accepted) dialog.TakeOver(values);
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "ui/destination_fields.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace qv {

class OutputEditDlg : public QDialog {
  Q_OBJECT

 public:
  // What the dialog reaches outside itself; tests put their own in.
  struct Environment {
    // A message box over the dialog, waiting until it is dismissed.
    std::function<void(const QString& text)> showMessage;
  };

  // The name goes into status lines, the built-in server's path and file names: short, and on
  // one line.
  static constexpr int kNameLimit = 32;

  // otherNames: the other further outputs' names, which this one's must differ from.
  OutputEditDlg(const OutputSettings& values, std::vector<std::string> otherNames, Environment env = {},
                QWidget* parent = nullptr);

  // After OK: every field as the checks passed it. False, leaving the target alone, unless the
  // dialog was accepted.
  bool TakeOver(OutputSettings& target) const;

  // Why `name` (blanks around it already dropped) cannot name an output beside `others`, in
  // the words of a field message; nullopt when it can. Case does not tell names apart.
  static std::optional<QString> NameProblem(const QString& name, const std::vector<std::string>& others);

  // The controls, for tests and pictures.
  struct Controls {
    QLineEdit* name = nullptr;
    QComboBox* preset = nullptr;
    QCheckBox* sendTitles = nullptr;
    QCheckBox* record = nullptr;
    QComboBox* destination = nullptr;
    QComboBox* rtpType = nullptr;
    QLineEdit* url = nullptr;
    QLineEdit* port = nullptr;
    QLineEdit* fileName = nullptr;
    QLineEdit* user = nullptr;
    QLineEdit* password = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
  };
  const Controls& controls() const { return c_; }

 private:
  void BuildControls();
  void PushFields();
  // The destination's fields into v_, as the main window's CopyFields takes them: false at a
  // port that is no integer (the message shows, the focus goes there).
  bool CopyFields();
  // After the Server list changed: the address and file name rewritten, each family's port kept.
  void ApplyServerType();
  // Every enabled state, from the destination shown.
  void EnableFields();
  void ShowMessage(const QString& text);
  void Refuse(QLineEdit* field, const QString& message);
  void OnOk();

  Environment env_;
  Controls c_;
  OutputSettings v_;
  std::vector<std::string> otherNames_;
  FamilyPorts ports_;
  // The destination the fields show; what a field it leaves unused held stays in v_.
  Destination shown_ = Destination::Icecast2;
};

}  // namespace qv
