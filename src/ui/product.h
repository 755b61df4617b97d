// The program's names as its windows show them.
#pragma once

namespace qv {

// The main window's caption while no title has been sent.
inline constexpr const char* kMainCaption = "Talvo QUORVALET-PC Streaming Audio Encoder LE";
// The product: follows a sent title in the caption, and names the About box.
inline constexpr const char* kProductName = "Talvo QUORVALET-PC Encoder LE";
inline constexpr const char* kProductVersion = QV_VERSION;

}  // namespace qv
