// The now-playing text that automation systems hand us, taken apart by pure functions so every
// rule can be checked without a socket or a serial port. Titles are UTF-8; nothing here ever
// cuts a multi-byte character in two.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A serial automation line is looked at up to this many bytes; the rest of a longer line is
// noise from a device that lost its line ends.
inline constexpr size_t kSerialLineMaxBytes = 1023;

// Position (byte offset into text) of the first occurrence of word in text, ignoring letter case;
// nullopt for an empty word or no match. Letters are folded per character, not per byte: ASCII,
// Latin-1, Latin Extended-A and Additional, Greek and Cyrillic capitals match their small forms,
// also where the two forms differ in byte length (U+1E9E and "ß", the Kelvin sign and "k").
// Bytes that are not valid UTF-8 compare as themselves. A match always starts on a character.
std::optional<size_t> FindNoCase(std::string_view text, std::string_view word);

// The length of the longest prefix of text that holds at most maxBytes bytes and does not end
// inside a UTF-8 character. Invalid bytes count as characters of their own.
size_t Utf8PrefixLength(std::string_view text, size_t maxBytes);

// The UTF-8 character that starts at text[at]: its code point and its length in bytes. Length 0
// where no well-formed character starts there (a continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF, a sequence cut short).
struct Utf8Char {
  char32_t value = 0;
  size_t length = 0;
};
Utf8Char DecodeUtf8At(std::string_view text, size_t at);

// A title from outside (a title file, a serial line, an automation server's reply, a media
// player) made fit for one status line, a window and a terminal, before anything shows or
// sends it: a peer must not be able to forge status lines or steer the terminal.
// - Line breaks (LF, CR, VT, FF, NEL, U+2028, U+2029) and TAB: a run of them is one space, none
//   at the start or the end.
// - Every other control character is dropped: C0 (NUL, ESC, BEL, BS...), DEL, and C1 written as
//   UTF-8 (U+0080..U+009F).
// - Everything else stays byte for byte: UTF-8 characters, and bytes that are not UTF-8 (a
//   Latin-1 or Windows code page title goes to the server as it always did; a window and a
//   UTF-8 terminal show such a byte as a replacement character, never as a control).
// The result is never longer than the text and never ends inside a UTF-8 character the text
// held whole, so the byte limits of the sources still hold.
std::string CleanTitle(std::string_view text);

// The now-playing text from an automation server's status reply (HTTP status line and headers
// may come first). "ARTIST" and "TITLE" are each found anywhere, case ignored, then one separator
// character is skipped and the value runs to the first carriage return or the end: only CR ends a
// value, so a reply with bare LF line ends carries the rest of the reply into it. A value of
// exactly "[Unknown]" counts as none, and a keyword that ends the reply (nothing to skip) counts as
// absent. "artist - title", or whichever of the two is there; nullopt when neither is.
std::optional<std::string> ParseOtsDjReply(std::string_view reply);

// The now-playing text from one serial automation line (without its line end), as
// "ARTIST=...^TITLE=...^". Only the first kSerialLineMaxBytes bytes count; the keywords are
// found as in ParseOtsDjReply, values run to the first '^' or the end, and "[Unknown]" is an
// ordinary value here. nullopt when the line names neither artist nor title.
std::optional<std::string> ParseSerialLine(std::string_view line);

}  // namespace qv
