// The product's own constants: its names as the windows show them, its version and the maker's
// web address. Plain values every floor may use.
#pragma once

#include <string_view>

namespace qv {

// The main window's caption while no title has been sent.
inline constexpr const char* kMainCaption = "Talvo QUORVALET-PC Streaming Audio Encoder LE";
// The product: follows a sent title in the caption, and names the About box.
inline constexpr const char* kProductName = "Talvo QUORVALET-PC Encoder LE";
inline constexpr const char* kProductVersion = QV_VERSION;
// The maker's web address: the Upgrade box links to it, a first run's "Stream URL" holds it, and
// the RTP family announces it, where no stream URL setting applies.
inline constexpr std::string_view kMakerWebAddress = "https://quorvalet.example.org/";

}  // namespace qv
