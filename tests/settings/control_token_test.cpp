// Where the control port's token comes from: the command line's file, then the environment,
// then the stored file; what a file must hold to be one; and that a file the operator named
// but that cannot give a token stops the start instead of opening the port without one.
#include "settings/control_token.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "scoped_variable.h"
#include "temp_dir.h"

namespace qv {
namespace {

class ControlTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::string File(const char* name, const std::string& bytes) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  test::TempDir dir_{"qv-token"};
};

TEST_F(ControlTokenTest, TheOptionsFileThenTheEnvironmentThenTheStoredFile) {
  const std::string option = File("option", "from-option\n");
  const std::string stored = File("stored", "from-stored\n");
  const struct {
    const char* name;
    std::optional<std::string> fileOption;
    const char* environment;  // null: not set
    std::string storedFile;
    std::string token;
  } rows[] = {
      {"all three", option, "from-environment", stored, "from-option"},
      {"environment and stored", std::nullopt, "from-environment", stored, "from-environment"},
      {"stored alone", std::nullopt, nullptr, stored, "from-stored"},
      // Set but empty, as a service manager leaves a variable it clears: not set.
      {"empty environment", std::nullopt, "", stored, "from-stored"},
      {"nothing", std::nullopt, nullptr, "", ""},
      {"empty environment alone", std::nullopt, "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const test::ScopedVariable variable(kControlTokenEnvironment, row.environment);
    std::string error;
    EXPECT_EQ(ChooseControlToken(row.fileOption, row.storedFile, error), row.token);
    EXPECT_EQ(error, "");
  }
}

TEST_F(ControlTokenTest, WhatAFileMustHold) {
  const test::ScopedVariable variable(kControlTokenEnvironment, nullptr);
  const std::string longest(4096, 'k');
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> token;  // nullopt: refused
  } rows[] = {
      {"first line only", "s3cret-token\nsecond line\n", "s3cret-token"},
      {"no line break", "s3cret-token", "s3cret-token"},
      {"windows line break", "s3cret-token\r\nx", "s3cret-token"},
      {"4096 characters", longest + "\n", longest},
      {"4097 characters", longest + "k\n", std::nullopt},
      {"4097 characters without a line break", longest + "k", std::nullopt},
      {"empty file", "", std::nullopt},
      {"empty first line", "\ns3cret-token\n", std::nullopt},
      {"a blank inside", "two words\n", std::nullopt},
      {"a trailing blank", "s3cret-token \n", std::nullopt},
      {"a control byte", std::string("s3cret\x01token\n"), std::nullopt},
      {"not ASCII", "geheim\xc3\xa4\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = File("token", row.bytes);
    for (const bool stored : {false, true}) {
      SCOPED_TRACE(stored ? "stored file" : "option's file");
      std::string error;
      const std::optional<std::string> token =
          stored ? ChooseControlToken(std::nullopt, path, error) : ChooseControlToken(path, "", error);
      EXPECT_EQ(token, row.token);
      if (!row.token) {
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find("first line"), std::string::npos) << error;
      }
    }
  }
}

// A file that is not there stops the start even when another source has a token: the operator
// named it, so a fall-through would run with a token they did not mean.
TEST_F(ControlTokenTest, AnUnreadableFileIsAnErrorNotAFallThrough) {
  const test::ScopedVariable variable(kControlTokenEnvironment, "from-environment");
  const std::string missing = (dir_ / "missing").string();
  std::string error;
  EXPECT_EQ(ChooseControlToken(missing, "", error), std::nullopt);
  EXPECT_EQ(error, "Cannot read the control token file " + missing);

  // The stored file comes after the environment: it is not even opened.
  error.clear();
  EXPECT_EQ(ChooseControlToken(std::nullopt, missing, error), "from-environment");
  EXPECT_EQ(error, "");

  const test::ScopedVariable unset(kControlTokenEnvironment, nullptr);
  EXPECT_EQ(ChooseControlToken(std::nullopt, missing, error), std::nullopt);
  EXPECT_EQ(error, "Cannot read the control token file " + missing);
}

TEST_F(ControlTokenTest, AnEnvironmentValueThatIsNoTokenIsRefused) {
  const test::ScopedVariable variable(kControlTokenEnvironment, "two words");
  std::string error;
  EXPECT_EQ(ChooseControlToken(std::nullopt, File("stored", "from-stored"), error), std::nullopt);
  EXPECT_EQ(error, std::string(kControlTokenEnvironment) + " must hold one word of printable characters");
}

}  // namespace
}  // namespace qv
