#include "recording/recording_path.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string_view>

namespace qv {
namespace {

TEST(RecordingPattern, ExpandsNameHomeAndTime) {
  std::tm at{};
  at.tm_year = 2024 - 1900;
  at.tm_mon = 2;
  at.tm_mday = 5;
  at.tm_hour = 7;
  at.tm_min = 8;
  at.tm_sec = 9;
  at.tm_wday = 2;
  at.tm_yday = 64;
  struct Row {
    std::string_view pattern;
    std::string_view name;
    std::string_view home;
    std::string_view expected;
    std::string_view output = {};
  };
  const Row rows[] = {
      {"/r/{name}-{output}/%H.aac", "Radio", "/h", "/r/Radio-mobile/07.aac", "mobile"},
      {"/r/{output}{name}{output}.aac", "n", "/h", "/r/main_nmain_.aac", "main/"},  // made one component
      {"/r/{output}.aac", "n", "/h", "/r/main.aac"},                             // one output: "main"
      {"/r/{output}.aac", "n", "/h", "/r/50%Y.aac", "50%Y"},                    // no time codes in it
      {kDefaultRecordingPattern, "Radio One", "/home/ann", "/home/ann/Music/Radio One/2024-03-05_07-08-09.aac"},
      {kDefaultRecordingPattern, "../x", "/h", "/h/Music/_._x/2024-03-05_07-08-09.aac"},
      {kDefaultRecordingPattern, ".hidden", "/h", "/h/Music/_hidden/2024-03-05_07-08-09.aac"},
      {kDefaultRecordingPattern, "a/b", "/h", "/h/Music/a_b/2024-03-05_07-08-09.aac"},
      {kDefaultRecordingPattern, "50%off", "/h", "/h/Music/50%off/2024-03-05_07-08-09.aac"},
      {kDefaultRecordingPattern, "", "/h", "/h/Music/stream/2024-03-05_07-08-09.aac"},
      {kDefaultRecordingPattern, "..", "/h", "/h/Music/_./2024-03-05_07-08-09.aac"},
      {kDefaultRecordingPattern, "a.b.", "/h", "/h/Music/a.b./2024-03-05_07-08-09.aac"},
      {"/rec/{name}-%H.aac", "%Y%m", "/h", "/rec/%Y%m-07.aac"},         // codes in the name stay text
      {"/rec/%{name}.aac", "Y", "/h", "/rec/%Y.aac"},                    // nor does a '%' before it join
      {"/rec/{name}/{name}%%.aac", "/x/", "/h", "/rec/_x_/_x_%.aac"},    // every occurrence
      {"~/r/%j.aac", "n", "/home/50%Y", "/home/50%Y/r/065.aac"},         // the home folder is text too
      {"~/r/%j.aac", "n", "/h/", "/h//r/065.aac"},
      {"/x/~/y.aac", "n", "/h", "/x/~/y.aac"},                           // '~' only at the start
      {"~user/y.aac", "n", "/h", "~user/y.aac"},
      {"rel/{name}.aac", "n", "/h", "rel/n.aac"},
      {"{Name}{name", "n", "/h", "{Name}{name"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ExpandRecordingPattern(row.pattern, row.name, at, row.home, row.output), row.expected)
        << row.pattern << " / " << row.name;
  }
  // A NUL would cut the path short where the system reads it.
  EXPECT_EQ(RecordingNameComponent(std::string_view("a\0b", 3)), "a_b");
}

TEST(RecordingPattern, NumberedNamesGoBeforeTheExtension) {
  struct Row {
    std::string_view path;
    // 0 leaves the path as it is; other values add "-n" before the last component's extension, or
    // at its end if it has none.
    int n;
    std::string_view expected;
  };
  const Row rows[] = {
      {"/r/2024-03-05_10-00-00.aac", 0, "/r/2024-03-05_10-00-00.aac"},
      {"/r/2024-03-05_10-00-00.aac", 1, "/r/2024-03-05_10-00-00-1.aac"},
      {"/r/a.b.aac", 12, "/r/a.b-12.aac"},
      {"/r/noext", 2, "/r/noext-2"},
      {"/r.d/noext", 1, "/r.d/noext-1"},  // a dot in a folder is no extension
      {"/r/.aac", 1, "/r/.aac-1"},        // nor is a leading dot
      {"file.aac", 3, "file-3.aac"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(NumberedRecordingPath(row.path, row.n), row.expected) << row.path << " " << row.n;
  }
}

}  // namespace
}  // namespace qv
