// The headless front end under a descriptor limit too low for its session or its sender: it
// says so and exits with the fatal-error status, never with a crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "process.h"
#include "temp_dir.h"

namespace qv {
namespace {

TEST(ResourceLimitsE2e, TooFewDescriptorsGiveTheOutOfResourcesErrorNotACrash) {
  const char* cli = std::getenv("QV_CLI_PATH");
  ASSERT_NE(cli, nullptr);
  test::TempDir dir("qv-limits");
  ASSERT_TRUE(dir.ok());
  int senderRefused = 0;
  // From a limit that leaves nothing for the session's own events to one that leaves room
  // for everything; the server port takes no connection, so nothing streams.
  for (int limit = 4; limit <= 8; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const auto log = dir / ("cli_" + std::to_string(limit) + ".log");
    // Descriptors inherited from whatever started the tests are closed first, so the limit
    // counts only what the program opens itself.
    const std::string script = "fds=$(ls /proc/$$/fd); for fd in $fds; do "
                               "if [ \"$fd\" -gt 2 ]; then eval \"exec $fd>&-\" 2>/dev/null; fi; done; "
                               "ulimit -n " + std::to_string(limit) + " && exec '" + cli +
                               "' --destination icecast --url 127.0.0.1 --port 9 --device alsa:null --duration 3" +
                               " --settings '" + (dir / "none.conf").string() + "'";
    test::ChildProcess program;
    ASSERT_TRUE(program.Start({"bash", "-c", script}, log));
    const std::optional<int> status = program.WaitExit(20000);
    const std::string text = test::ReadTextFile(log);
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_LT(*status, 128) << "ended by a signal\n" << text;
    if (*status == 1) {
      EXPECT_NE(text.find("runs out of resources"), std::string::npos) << text;
      senderRefused += text.find("while creating http object") != std::string::npos ? 1 : 0;
    } else {
      EXPECT_EQ(*status, 0) << text;
    }
  }
  EXPECT_GE(senderRefused, 1) << "no limit was low enough for the sender alone";
}

}  // namespace
}  // namespace qv
