// The pure title parsers: case-blind search over UTF-8, the automation server's status reply and
// the serial automation line, each as a table of inputs and the text they must give.
#include "metadata/title_parsers.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <ostream>
#include <string>

namespace qv {
namespace {

struct FindRow {
  const char* name;
  std::string text;
  std::string word;
  std::optional<size_t> expected;
};
void PrintTo(const FindRow& row, std::ostream* os) { *os << row.name; }

class FindNoCaseTest : public ::testing::TestWithParam<FindRow> {};

TEST_P(FindNoCaseTest, FindsTheFirstMatchAtItsByteOffset) {
  const FindRow& row = GetParam();
  EXPECT_EQ(FindNoCase(row.text, row.word), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FindNoCaseTest,
    ::testing::Values(
        FindRow{"ascii_mixed_case", "now: ArTiSt=X", "artist", 5},
        FindRow{"first_of_two", "title TITLE", "TITLE", 0},
        FindRow{"no_match", "ARTIST=X", "TITLE", std::nullopt},
        FindRow{"empty_word", "ARTIST", "", std::nullopt},
        FindRow{"empty_text", "", "A", std::nullopt},
        FindRow{"word_longer_than_rest", "xTITL", "TITLE", std::nullopt},
        // Latin-1 capitals fold to their small forms, both two bytes.
        FindRow{"latin1_umlaut_capital", "x ÄRTIST", "ärtist", 2},
        FindRow{"latin1_both_mixed", "Die Überschrift", "überSCHRIFT", 4},
        // Offsets count bytes of the original text: "Größe " is 8 bytes.
        FindRow{"after_multibyte", "Größe TITLE", "title", 8},
        FindRow{"latin_extended_a", "Łódź ŁÓDŹ", "łódź", 0},
        FindRow{"latin_extended_a_second", "x ŽLUŤOUČKÝ", "žluťoučký", 2},
        FindRow{"greek", "Τραγούδι ΤΊΤΛΟΣ", "τίτλος", 17},
        FindRow{"cyrillic", "Песня: НАЗВАНИЕ", "название", 12},
        FindRow{"cyrillic_yo", "ЁЛКА", "ёлка", 0},
        // Capital sharp s is three bytes, its small form two: the walk is per character.
        FindRow{"lengths_differ_in_text", "STRAẞE title", "straße", 0},
        FindRow{"lengths_differ_before_match", "ẞ title", "TITLE", 4},
        FindRow{"kelvin_sign_in_text", "20 \u212A", "k", 3},
        FindRow{"kelvin_sign_in_word", "a k", "\u212A", 2},
        // A letter in the middle of a character is no match.
        FindRow{"no_match_inside_character", "\xC3\xA9", "\xA9", std::nullopt},
        FindRow{"invalid_byte_as_itself", "a\xFF" "b", "\xFF" "B", 1},
        FindRow{"invalid_byte_not_a_letter", "a\xC3", "\xE3", std::nullopt},
        FindRow{"truncated_sequence_then_ascii", "\xE2\x82X", "x", 2}),
    [](const auto& row) { return std::string(row.param.name); });

struct ParseRow {
  const char* name;
  std::string input;
  std::optional<std::string> expected;
};
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class OtsDjReplyTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(OtsDjReplyTest, GivesTheNowPlayingText) {
  const ParseRow& row = GetParam();
  EXPECT_EQ(ParseOtsDjReply(row.input), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OtsDjReplyTest,
    ::testing::Values(
        ParseRow{"artist_and_title", "ARTIST=X\r\nTITLE=Y\r\n", "X - Y"},
        ParseRow{"title_first", "TITLE=Y\r\nARTIST=X\r\n", "X - Y"},
        ParseRow{"unknown_artist", "ARTIST=[Unknown]\r\nTITLE=Y\r\n", "Y"},
        ParseRow{"unknown_title", "ARTIST=X\r\nTITLE=[Unknown]\r\n", "X"},
        ParseRow{"both_unknown", "ARTIST=[Unknown]\r\nTITLE=[Unknown]\r\n", std::nullopt},
        // Only the exact text is the placeholder.
        ParseRow{"unknown_lower_case_is_a_name", "ARTIST=[unknown]\r\nTITLE=Y\r\n", "[unknown] - Y"},
        ParseRow{"empty_values", "ARTIST=\r\nTITLE=\r\n", std::nullopt},
        ParseRow{"neither_word", "STATUS=PLAYING\r\nALBUM=Z\r\n", std::nullopt},
        ParseRow{"empty_reply", "", std::nullopt},
        ParseRow{"lower_case_keywords", "artist=X\r\ntitle=Y\r\n", "X - Y"},
        ParseRow{"any_separator", "ARTIST:X\r\nTITLE Y\r\n", "X - Y"},
        ParseRow{"value_to_end_without_cr", "TITLE=Y", "Y"},
        // Only CR ends a value: with bare LF line ends the rest of the reply comes along.
        ParseRow{"lf_only_line_ends", "ARTIST=X\nTITLE=Y\n", "X\nTITLE=Y\n - Y\n"},
        ParseRow{"keyword_ends_reply", "ARTIST=X\r\nTITLE", "X"},
        ParseRow{"keyword_ends_reply_alone", "TITLE", std::nullopt},
        ParseRow{"separator_ends_reply", "ARTIST=X\r\nTITLE=", "X"},
        // "TITLE" is searched from the start, so a "title" inside the artist's name is found
        // first and the title is read from there.
        ParseRow{"artist_named_titles", "ARTIST=Titles\r\nTITLE=Y\r\n", "Titles"},
        ParseRow{"artist_holding_title", "ARTIST=The Titleholders\r\nTITLE=Y\r\n", "The Titleholders - olders"},
        ParseRow{"http_headers_first",
                 "HTTP/1.0 200 OK\r\nServer: OtsDJ\r\nContent-Type: text/plain\r\n\r\n"
                 "ARTIST=Some Band\r\nTITLE=Some Song\r\n",
                 "Some Band - Some Song"},
        ParseRow{"utf8_values", "ARTIST=Motörhead\r\nTITLE=Ace of Spades\r\n", "Motörhead - Ace of Spades"}),
    [](const auto& row) { return std::string(row.param.name); });

class SerialLineTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(SerialLineTest, GivesTheNowPlayingText) {
  const ParseRow& row = GetParam();
  EXPECT_EQ(ParseSerialLine(row.input), row.expected);
}

// A title that starts at byte 6 and runs to the end of a long line.
std::string LongTitleLine(const std::string& tail) { return "TITLE=" + std::string(1016, 'a') + tail; }

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialLineTest,
    ::testing::Values(
        ParseRow{"title_only", "TITLE=Y^", "Y"},
        ParseRow{"artist_only", "ARTIST=X^", "X"},
        ParseRow{"artist_and_title", "ARTIST=X^TITLE=Y", "X - Y"},
        ParseRow{"example_line", "ARTIST=Some Band^TITLE=Some Song^", "Some Band - Some Song"},
        ParseRow{"lower_case_keywords", "artist=X^title=Y^", "X - Y"},
        ParseRow{"neither_word", "ALBUM=Z^", std::nullopt},
        ParseRow{"empty_values", "ARTIST=^TITLE=^", std::nullopt},
        // No placeholder rule on the serial line.
        ParseRow{"unknown_is_a_name", "ARTIST=[Unknown]^TITLE=Y^", "[Unknown] - Y"},
        // A carriage return is part of the value here; only '^' ends it.
        ParseRow{"cr_inside_value", "TITLE=Y\r", "Y\r"},
        ParseRow{"artist_named_titles", "ARTIST=Titles^TITLE=Y^", "Titles"},
        ParseRow{"keyword_ends_line", "ARTIST=X^TITLE", "X"},
        ParseRow{"keyword_alone", "ARTIST", std::nullopt},
        // Only the first 1023 bytes count: the title is cut there...
        ParseRow{"long_line_cut", LongTitleLine(std::string(100, 'b')), std::string(1016, 'a') + "b"},
        // ...a keyword past them is not seen...
        ParseRow{"keyword_past_limit", std::string(1030, 'x') + "^TITLE=Y^", std::nullopt},
        // ...and a character that straddles byte 1023 is dropped whole.
        ParseRow{"cut_not_inside_character", LongTitleLine("\xC3\xA9tail"), std::string(1016, 'a')}),
    [](const auto& row) { return std::string(row.param.name); });

struct CleanRow {
  const char* name;
  std::string input;
  std::string expected;
};
void PrintTo(const CleanRow& row, std::ostream* os) { *os << row.name; }

class CleanTitleTest : public ::testing::TestWithParam<CleanRow> {};

TEST_P(CleanTitleTest, LeavesNoControlCharacter) {
  const CleanRow& row = GetParam();
  const std::string cleaned = CleanTitle(row.input);
  EXPECT_EQ(cleaned, row.expected);
  EXPECT_LE(cleaned.size(), row.input.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CleanTitleTest,
    ::testing::Values(
        CleanRow{"plain_text_unchanged", "Some Band - Some Song", "Some Band - Some Song"},
        CleanRow{"empty", "", ""},
        // What an automation server's reply with bare LF line ends forged: the status lines
        // become part of the one title line and the colour escape loses its ESC.
        CleanRow{"forged_status_lines",
                 "Song\nDisconnected\nRetrying: HTTP over TCP connection failed.\x1b[31m",
                 "Song Disconnected Retrying: HTTP over TCP connection failed.[31m"},
        CleanRow{"crlf_is_one_space", "A\r\nB", "A B"},
        CleanRow{"run_of_breaks_is_one_space", "A\r\n\n\r\x0B\x0C\tB", "A B"},
        CleanRow{"lone_cr", "A\rB", "A B"},
        CleanRow{"tab_is_a_space", "A\tB", "A B"},
        CleanRow{"breaks_at_the_ends_dropped", "\r\n\tA B\r\n", "A B"},
        CleanRow{"only_breaks", "\n\r\n", ""},
        CleanRow{"spaces_of_the_text_kept", "  A  B  ", "  A  B  "},
        CleanRow{"c0_controls_dropped", std::string("A\0B\x01\x07\x08\x1b\x1f" "C", 9), "ABC"},
        CleanRow{"control_between_breaks", "A\n\x1b\nB", "A B"},
        CleanRow{"del_dropped", "A\x7F" "B", "AB"},
        // C1 controls written as UTF-8: CSI (U+009B) would start an escape in some terminals.
        CleanRow{"c1_as_utf8_dropped", "A\xC2\x9B" "31mB\xC2\x80\xC2\x9F" "C", "A31mBC"},
        CleanRow{"nel_is_a_break", "A\xC2\x85" "B", "A B"},
        CleanRow{"line_and_paragraph_separators", "A\xE2\x80\xA8" "B\xE2\x80\xA9" "C", "A B C"},
        // U+00A0 and up are characters, the neighbours of the C1 range included.
        CleanRow{"utf8_kept", "Motörhead – Ace of Spades \xC2\xA0\xC2\x7F", "Motörhead – Ace of Spades \xC2\xA0\xC2"},
        CleanRow{"cjk_and_emoji_kept", "\xE6\x9B\xB2 \xF0\x9F\x8E\xB5", "\xE6\x9B\xB2 \xF0\x9F\x8E\xB5"},
        // Bytes that are not UTF-8 stay as they are: Latin-1 or Windows code page titles.
        CleanRow{"latin1_bytes_kept", "Mot\xF6rhead \xE9t\xE9", "Mot\xF6rhead \xE9t\xE9"},
        CleanRow{"windows_quote_byte_kept", "Don\x92t Stop", "Don\x92t Stop"},
        CleanRow{"truncated_character_kept", "A\xE2\x82", "A\xE2\x82"},
        // An overlong form of a control is not that control: its bytes stand for themselves.
        CleanRow{"overlong_nul_kept_as_bytes", "A\xC0\x80" "B", "A\xC0\x80" "B"},
        // Dropping a control must not join stray bytes into a control character.
        CleanRow{"joined_c1_dropped_too", "A\xC2\x01\x9B" "B", "AB"},
        CleanRow{"joined_twice", "A\xC2\xC2\x01\x9B\x07\x9B" "B", "AB"},
        CleanRow{"joined_separator_is_a_break", "A\xE2\x01\x80\xA8" "B", "A B"},
        CleanRow{"joined_letter_kept", "A\xC3\x01\xA9" "B", "A\xC3\xA9" "B"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Utf8PrefixLength, EndsOnACharacterBoundary) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // "a", two-byte e acute, three-byte euro sign
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6};
  for (size_t limit = 0; limit < std::size(expected); ++limit) {
    EXPECT_EQ(Utf8PrefixLength(text, limit), expected[limit]) << "limit " << limit;
  }
  // Stray continuation bytes are characters of their own and may be cut anywhere.
  EXPECT_EQ(Utf8PrefixLength("\x80\x80\x80\x80\x80", 3), 3u);
}

}  // namespace
}  // namespace qv
