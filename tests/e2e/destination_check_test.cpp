// A server destination that could only retry for ever ends the headless front end at its
// set-up, with status 2, instead of starting a stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "process.h"
#include "temp_dir.h"

namespace qv {
namespace {

// A port no server can have: status 2 at once, one line naming the option, nothing started.
TEST(DestinationCheckE2e, APortOutOfRangeEndsTheRunAtItsSetUp) {
  const char* cli = std::getenv("QV_CLI_PATH");
  ASSERT_NE(cli, nullptr);
  test::TempDir dir("qv-port-check");
  ASSERT_TRUE(dir.ok());
  const auto log = dir / "cli.log";
  test::ChildProcess program;
  ASSERT_TRUE(program.Start({cli, "--settings", (dir / "none.conf").string(), "--destination", "icecast", "--url",
                             "127.0.0.1", "--port", "99999", "--device", "alsa:null"},
                            log));
  const std::optional<int> status = program.WaitExit(10000);
  const std::string text = test::ReadTextFile(log);
  ASSERT_TRUE(status.has_value()) << text;
  EXPECT_EQ(*status, 2) << text;
  EXPECT_NE(text.find("--port: please enter an integer between 1 and 65535 (not 99999).\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Connecting"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
