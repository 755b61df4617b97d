#include "metadata/title_parsers.h"

#include <utility>

namespace qv {

Utf8Char DecodeUtf8At(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t value;
  char32_t smallest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, smallest = 0x10000;
  } else {
    return {};
  }
  if (text.size() - at < length) return {};
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {};
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

namespace {

// A byte that is not part of valid UTF-8 stands for itself, above every code point, so it can
// only ever match the same byte.
constexpr char32_t kRawByteBase = 0x110000;

struct Unit {
  char32_t value;  // code point, or kRawByteBase + byte
  size_t bytes;    // how many bytes of the text it takes
};

// The character that starts at text[at]. Overlong forms, surrogates and truncated sequences are
// not characters: their first byte then stands alone, and the next unit starts right after it.
Unit DecodeAt(std::string_view text, size_t at) {
  const Utf8Char c = DecodeUtf8At(text, at);
  if (c.length == 0) return {kRawByteBase + static_cast<unsigned char>(text[at]), 1};
  return {c.value, c.length};
}

// For blocks where capitals sit on even code points and their small letters right after.
constexpr char32_t EvenCapital(char32_t c) { return (c & 1) ? c : c + 1; }
constexpr char32_t OddCapital(char32_t c) { return (c & 1) ? c + 1 : c; }

// The small form of a letter in the scripts that station names and song titles mostly use
// (Western and Central European Latin, Vietnamese, Greek, Cyrillic). A table of our own instead
// of towlower: that one follows the process locale, which is "C" (ASCII only) in a service.
char32_t Fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c < 0x100) {
    if (c == 0xB5) return 0x3BC;  // the micro sign reads as Greek mu
    return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 0x20 : c;
  }
  if (c <= 0x17F) {
    switch (c) {
      case 0x130: return 'i';   // capital I with dot above
      case 0x131: case 0x138: case 0x149: return c;  // small letters without a capital here
      case 0x178: return 0xFF;  // capital Y with diaeresis lives in Latin-1
      case 0x17F: return 's';   // long s
      default: break;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return OddCapital(c);
    return EvenCapital(c);
  }
  if (c >= 0x370 && c <= 0x3FF) {
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c == 0x3C2) return 0x3C3;  // final sigma is the same letter as sigma
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    if (c <= 0x40F) return c + 0x50;
    if (c <= 0x42F) return c + 0x20;
    if (c < 0x460) return c;
    if (c <= 0x481 || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) return EvenCapital(c);
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return OddCapital(c);
    return c;
  }
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return EvenCapital(c);
  switch (c) {
    case 0x1E9E: return 0xDF;  // capital sharp s: three bytes against the two of its small form
    case 0x212A: return 'k';   // Kelvin sign
    case 0x212B: return 0xE5;  // Angstrom sign
    default: return c;
  }
}

// Byte range [first, second) of the first case-blind match of word in text. Both sides are
// walked character by character, so a match may take more or fewer bytes of text than the word
// has.
std::optional<std::pair<size_t, size_t>> MatchNoCase(std::string_view text, std::string_view word) {
  if (word.empty()) return std::nullopt;
  for (size_t start = 0; start < text.size(); start += DecodeAt(text, start).bytes) {
    size_t t = start;
    size_t w = 0;
    while (w < word.size() && t < text.size()) {
      const Unit a = DecodeAt(text, t);
      const Unit b = DecodeAt(word, w);
      if (Fold(a.value) != Fold(b.value)) break;
      t += a.bytes;
      w += b.bytes;
    }
    if (w == word.size()) return std::pair{start, t};
  }
  return std::nullopt;
}

// The value after a keyword: one separator character (whatever it is) skipped, then up to the
// first `end` byte or the end of the text. nullopt when the keyword is missing or ends the text.
std::optional<std::string_view> ValueAfter(std::string_view text, std::string_view keyword, char end) {
  const auto match = MatchNoCase(text, keyword);
  if (!match || match->second >= text.size()) return std::nullopt;
  const size_t start = match->second + DecodeAt(text, match->second).bytes;
  const size_t stop = text.find(end, start);
  return text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
}

// Empty parts are absent.
std::optional<std::string> Combine(std::string_view artist, std::string_view title) {
  if (!artist.empty() && !title.empty()) return std::string(artist) + " - " + std::string(title);
  if (!title.empty()) return std::string(title);
  if (!artist.empty()) return std::string(artist);
  return std::nullopt;
}

// The automation server writes this when its library has no tag for the field.
constexpr std::string_view kUnknownValue = "[Unknown]";

}  // namespace

std::optional<size_t> FindNoCase(std::string_view text, std::string_view word) {
  const auto match = MatchNoCase(text, word);
  if (!match) return std::nullopt;
  return match->first;
}

size_t Utf8PrefixLength(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  // Look back at most three bytes for the lead byte of a character that runs past the cut.
  for (size_t back = 1; back <= 3 && back <= maxBytes; ++back) {
    const size_t at = maxBytes - back;
    const Unit unit = DecodeAt(text, at);
    if (unit.bytes > 1) return at + unit.bytes > maxBytes ? at : maxBytes;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) break;
  }
  return maxBytes;
}

namespace {

// One pass of CleanTitle. joinable: a control was dropped right after a byte that is not UTF-8,
// so the bytes on its two sides now meet and may form a character (and a control at that:
// "\xC2\x01\x9B" leaves U+009B); the result needs another pass then.
std::string CleanOnce(std::string_view text, bool& joinable) {
  // Control characters by code point; the bytes that are not UTF-8 (kRawByteBase and above)
  // are none of these.
  auto isBreak = [](char32_t c) {
    return c == '\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
  };
  auto isControl = [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); };
  std::string out;
  out.reserve(text.size());
  joinable = false;
  bool breakPending = false;
  bool lastKeptRaw = false;
  for (size_t at = 0; at < text.size();) {
    const Unit unit = DecodeAt(text, at);
    if (isBreak(unit.value)) {
      breakPending = true;  // the space it leaves keeps its neighbours apart
    } else if (isControl(unit.value)) {
      if (lastKeptRaw && !breakPending) joinable = true;
    } else {
      if (breakPending && !out.empty()) out += ' ';
      breakPending = false;
      out.append(text.substr(at, unit.bytes));
      lastKeptRaw = unit.value >= kRawByteBase;
    }
    at += unit.bytes;
  }
  return out;
}

}  // namespace

std::string CleanTitle(std::string_view text) {
  bool joinable = false;
  std::string out = CleanOnce(text, joinable);
  // Each further pass follows a dropped control, so the text is shorter every time.
  while (joinable) out = CleanOnce(out, joinable);
  return out;
}

std::optional<std::string> ParseOtsDjReply(std::string_view reply) {
  std::string_view artist = ValueAfter(reply, "ARTIST", '\r').value_or("");
  if (artist == kUnknownValue) artist = {};
  // Searched from the start of the reply, not after the artist: for an artist whose name holds
  // "title" (a band called "Titles") the title is read from inside the artist's value. Kept on
  // purpose, so a station's titles read as they always have with this automation server.
  std::string_view title = ValueAfter(reply, "TITLE", '\r').value_or("");
  if (title == kUnknownValue) title = {};
  return Combine(artist, title);
}

std::optional<std::string> ParseSerialLine(std::string_view line) {
  const std::string_view text = line.substr(0, Utf8PrefixLength(line, kSerialLineMaxBytes));
  return Combine(ValueAfter(text, "ARTIST", '^').value_or(""), ValueAfter(text, "TITLE", '^').value_or(""));
}

}  // namespace qv
