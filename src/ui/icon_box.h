// The program's small boxes (About, Upgrade): its icon left of their words and one OK button
// under them, the box as large as its contents need and in the program's look.
#pragma once

class QDialog;
class QLayout;

namespace qv {

// Lays `box` out around `words` (which it takes over); OK accepts the box.
void LayOutIconBox(QDialog& box, QLayout* words);

}  // namespace qv
