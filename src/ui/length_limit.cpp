/*
 * Weighs each proposed text against the limit and the last length, which textChanged updates only
 * after validation.
 */
#include "ui/length_limit.h"

#include <QLineEdit>

namespace qv {

LengthLimit::LengthLimit(int limit, QLineEdit* edit)
    : QValidator(edit), limit_(limit), previous_(edit->text().size()) {
  connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { previous_ = text.size(); });
  edit->setValidator(this);
}

QValidator::State LengthLimit::validate(QString& input, int&) const {
  // With limit 5 and 8 characters held, 7 pass but 9 are refused.
  return input.size() > limit_ && input.size() > previous_ ? Invalid : Acceptable;
}

}  // namespace qv
