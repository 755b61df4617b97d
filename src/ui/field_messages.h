// What a field check says when a dialog's field does not hold what it must; both dialogs use
// the same words.
#pragma once

#include <QString>

namespace qv {

inline const QString kIntegerMessage = QStringLiteral("Please enter an integer.");
inline const QString kRangeMessage = QStringLiteral("Please enter an integer between %1 and %2.");
inline const QString kLengthMessage = QStringLiteral("Please enter no more than %1 characters.");
inline const QString kPositiveMessage = QStringLiteral("Please enter a positive integer.");
// The built-in RTSP server's login: half of one would let every player in.
inline const QString kLoginMessage = QStringLiteral("Please enter both a user and a password, or neither.");

}  // namespace qv
