// The title file poll on real files in a private folder: what each poll hands out, and that the
// file is used up by it.
#include "metadata/title_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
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

// What may sit at the title path besides the file an automation system writes.
enum class Kind { RegularFile, LinkToReadableFile, Fifo, Folder, Device };

struct KindRow {
  const char* name;
  Kind kind;
  std::optional<std::string> expected;
};
void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }

class TitleFileKindTest : public ::testing::TestWithParam<KindRow> {};

// A poll that would hang on a FIFO shows as not finished by then; it never takes this long.
constexpr auto kPollBound = std::chrono::seconds(10);

TEST_P(TitleFileKindTest, OnlyARegularFileIsRead) {
  const KindRow& row = GetParam();
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path path = dir / "title.txt";
  // A file the encoder may read but must not publish, as a root-only file would be.
  const fs::path secret = dir / "secret";
  WriteFile(secret, "Private - Line\n");
  switch (row.kind) {
    case Kind::RegularFile:
      WriteFile(path, "A - B\r\n");
      break;
    case Kind::LinkToReadableFile:
      fs::create_symlink(secret, path);
      break;
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::Folder:
      fs::create_directory(path);
      WriteFile(path / "inside", "Inside - Folder\n");
      break;
    case Kind::Device:
      // The null device: reading it would give an empty title.
      if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "no device node can be made here";
      break;
  }
  const fs::path taken = path.string() + ".tmp";

  auto poll = std::async(std::launch::async, [&] { return PollTitleFile(path.string()); });
  if (poll.wait_for(kPollBound) != std::future_status::ready) {
    // Let the hung poll go before failing, so the test ends.
    const int writer = ::open(taken.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "the poll blocked";
  }
  EXPECT_EQ(poll.get(), row.expected);

  if (row.kind == Kind::RegularFile) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(taken)));
  } else {
    // Refused as one that cannot be opened: left where the rename put it, nothing deleted.
    EXPECT_TRUE(fs::exists(fs::symlink_status(taken)));
    std::ifstream in(secret, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Private - Line\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TitleFileKindTest,
    ::testing::Values(KindRow{"regular_file", Kind::RegularFile, "A - B"},
                      KindRow{"link_to_readable_file", Kind::LinkToReadableFile, std::nullopt},
                      KindRow{"fifo", Kind::Fifo, std::nullopt},
                      KindRow{"folder", Kind::Folder, std::nullopt},
                      KindRow{"device", Kind::Device, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv
