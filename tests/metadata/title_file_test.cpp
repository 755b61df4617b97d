// The title file poll on real files in a private folder: what each poll hands out, and that the
// file is used up by it.
#include "metadata/title_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct FileRow {
  const char* name;
  std::string content;
  std::string expected;
};
void PrintTo(const FileRow& row, std::ostream* os) { *os << row.name; }

class TitleFileTest : public ::testing::TestWithParam<FileRow> {};

TEST_P(TitleFileTest, HandsTheFirstLineOutOnceAndDeletesTheFile) {
  const FileRow& row = GetParam();
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path path = dir / "title.txt";
  WriteFile(path, row.content);

  EXPECT_EQ(PollTitleFile(path.string()), std::optional<std::string>(row.expected));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // The same title is not handed out twice.
  EXPECT_EQ(PollTitleFile(path.string()), std::nullopt);
}

// 198 ASCII bytes, then a two-byte character over the 199-byte limit.
const std::string kSplitAt199 = std::string(198, 'a') + "\xC3\xBC" + "x";

INSTANTIATE_TEST_SUITE_P(
    Rows, TitleFileTest,
    ::testing::Values(
        FileRow{"crlf_then_second_line", "A - B\r\nsecond line", "A - B"},
        FileRow{"lf_line_end", "A - B\nsecond line\n", "A - B"},
        FileRow{"no_line_end", "A - B", "A - B"},
        FileRow{"empty_file", "", ""},
        FileRow{"empty_first_line", "\r\nA - B\r\n", ""},
        // A CR elsewhere is part of the title.
        FileRow{"cr_inside_line", "A\rB\n", "A\rB"},
        FileRow{"utf8_title", "Motörhead - Ace of Spades\r\n", "Motörhead - Ace of Spades"},
        FileRow{"long_line_cut", std::string(300, 'x') + "\r\nnext", std::string(199, 'x')},
        FileRow{"exactly_the_limit", std::string(199, 'x') + "\r\nnext", std::string(199, 'x')},
        FileRow{"one_over_the_limit_crlf", std::string(200, 'x') + "\r\n", std::string(199, 'x')},
        FileRow{"cut_not_inside_character", kSplitAt199, std::string(198, 'a')},
        FileRow{"character_just_fits", std::string(197, 'a') + "\xC3\xBC" + "x", std::string(197, 'a') + "\xC3\xBC"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TitleFile, NoFileNoTitle) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(PollTitleFile((dir / "title.txt").string()), std::nullopt);
  EXPECT_EQ(PollTitleFile((dir / "missing-folder" / "title.txt").string()), std::nullopt);
}

TEST(TitleFile, StaleTmpFromAnEarlierRunIsReadOnce) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path path = dir / "title.txt";
  WriteFile(path.string() + ".tmp", "Old - Song\r\n");

  EXPECT_EQ(PollTitleFile(path.string()), std::optional<std::string>("Old - Song"));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_EQ(PollTitleFile(path.string()), std::nullopt);
}

TEST(TitleFile, ANewFileReplacesAStaleTmp) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path path = dir / "title.txt";
  WriteFile(path.string() + ".tmp", "Old - Song\r\n");
  WriteFile(path, "New - Song\r\n");

  EXPECT_EQ(PollTitleFile(path.string()), std::optional<std::string>("New - Song"));
  EXPECT_EQ(PollTitleFile(path.string()), std::nullopt);
}

TEST(TitleFile, EachRewriteIsHandedOutOnce) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path path = dir / "title.txt";
  for (const std::string title : {"First - Song", "Second - Song", "Second - Song"}) {
    WriteFile(path, title + "\r\n");
    EXPECT_EQ(PollTitleFile(path.string()), std::optional<std::string>(title));
    EXPECT_EQ(PollTitleFile(path.string()), std::nullopt);
  }
}

TEST(TitleFile, TmpThatCannotBeOpenedIsLeftInPlace) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path path = dir / "title.txt";
  // A link to nowhere: the rename moves it, the open fails (tests run as root, so file modes
  // would not stop an open).
  fs::create_symlink(dir / "nowhere", path);
  EXPECT_EQ(PollTitleFile(path.string()), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path.string() + ".tmp")));
}

}  // namespace
}  // namespace qv
