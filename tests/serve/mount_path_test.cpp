// The paths further outputs are served at, from the names operators give them, and which paths
// the server takes: every made path is one the server takes, whatever bytes the name holds.
#include "serve/mount_path.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(MountPathTest, AnOutputsNameBecomesOneUrlSafeSegment) {
  struct Row {
    std::string name;
    std::string path;
  };
  const Row rows[] = {
      {"mobile", "/mobile"},
      {"mobile 2/x", "/mobile_2_x"},
      {"", "/output"},
      {"Aa-Zz_09.~", "/Aa-Zz_09.~"},
      {"a?b#c%d&e=f+g", "/a_b_c_d_e_f_g"},
      {"/live", "/_live"},
      {" ", "/_"},
      {"\xC3\xA9t\xC3\xA9", "/__t__"},  // UTF-8 "été": each byte of a letter outside the set
      {std::string("a\0b", 3), "/a_b"},
      {".", "/_"},
      {"..", "/__"},
      {"...", "/..."},
      {".hidden", "/.hidden"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("name \"" + row.name + "\"");
    const std::string path = MountPathForOutput(row.name);
    EXPECT_EQ(path, row.path);
    EXPECT_TRUE(IsServableMountPath(path));
  }
}

TEST(MountPathTest, OnlyOneSegmentOfUnreservedCharactersIsServable) {
  struct Row {
    std::string path;
    bool servable;
  };
  const Row rows[] = {
      {"/live", true},
      {"/a", true},
      {"/Mobile-2_x.~", true},
      {"", false},
      {"/", false},
      {"live", false},
      {"//live", false},
      {"/live/", false},
      {"/live/2", false},
      {"/li ve", false},
      {"/live?x=1", false},
      {"/%41", false},
      {"/\xC3\xA9", false},
      {std::string("/a\0", 3), false},
      {"/.", false},
      {"/..", false},
      {"/...", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsServableMountPath(row.path), row.servable) << "\"" << row.path << "\"";
  }
}

}  // namespace
}  // namespace qv
