// A text field's character limit: nothing can be typed or pasted beyond it, but a longer text
// the program puts in (a hand-edited setting) stays whole, so its field check can name the
// problem instead of the text being cut silently; it can still be shortened.
#pragma once

#include <QString>
#include <QValidator>

class QLineEdit;

namespace qv {

class LengthLimit : public QValidator {
  Q_OBJECT

 public:
  // Installs itself as the field's validator; the field owns it.
  LengthLimit(int limit, QLineEdit* edit);

  State validate(QString& input, int& position) const override;
  int limit() const { return limit_; }

 private:
  int limit_;
  // The field already holds the proposed text when it asks; what it held before comes from here.
  qsizetype previous_;
};

}  // namespace qv
