// Where the multicast SDP file goes, for every way the environment and the operator can say
// it; and the process's own environment read as it is.
#include "rtp/sdp_file_place.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "scoped_variable.h"

namespace qv {
namespace {

using test::ScopedVariable;

// The rows fix an order of precedence: the configured path wins, then the first state folder, then
// XDG_STATE_HOME, then .local/state under the home folder. A relative value in either variable is
// passed over and the next source is tried, whereas a relative configured path is kept and
// resolved.
TEST(SdpFilePlace, OneDefinedPlacePerEnvironmentAndSetting) {
  struct Row {
    const char* what;
    const char* configured;
    std::optional<std::string> stateDirectory;
    std::optional<std::string> xdgStateHome;
    std::optional<std::string> home;
    // The flag beside the path is true where the place came from XDG_STATE_HOME or the home
    // default, and false where a setting or a state folder named it.
    SdpFilePlace expected;
  };
  const std::string home = "/home/radio";
  // Only the row with the relative setting shows this folder in its result: "sdp/radio.sdp"
  // becomes "/srv/work/sdp/radio.sdp".
  const std::string working = "/srv/work";
  const Row rows[] = {
      {"nothing set: the XDG default under the home folder", "", std::nullopt, std::nullopt, home,
       {"/home/radio/.local/state/quorvalet-encoder/multicast.sdp", true}},
      {"XDG_STATE_HOME set", "", std::nullopt, "/var/state", home,
       {"/var/state/quorvalet-encoder/multicast.sdp", true}},
      {"XDG_STATE_HOME with a trailing slash", "", std::nullopt, "/var/state/", home,
       {"/var/state/quorvalet-encoder/multicast.sdp", true}},
      {"XDG_STATE_HOME relative: ignored", "", std::nullopt, "state", home,
       {"/home/radio/.local/state/quorvalet-encoder/multicast.sdp", true}},
      {"a service's state folder", "", "/var/lib/quorvalet-encoder/station", "/var/state", home,
       {"/var/lib/quorvalet-encoder/station/multicast.sdp", false}},
      {"several state folders: the first", "", "/var/lib/a:/var/lib/b", std::nullopt, home,
       {"/var/lib/a/multicast.sdp", false}},
      {"a relative state folder: ignored", "", "lib/a", std::nullopt, home,
       {"/home/radio/.local/state/quorvalet-encoder/multicast.sdp", true}},
      {"the setting or option: an absolute path", "/srv/sdp/radio.sdp", "/var/lib/a", "/var/state", home,
       {"/srv/sdp/radio.sdp", false}},
      {"a relative one: from the working folder", "sdp/radio.sdp", "/var/lib/a", "/var/state", home,
       {"/srv/work/sdp/radio.sdp", false}},
      {"\"~/\": the home folder", "~/radio.sdp", std::nullopt, std::nullopt, home, {"/home/radio/radio.sdp", false}},
      {"no home at all: the root's folder", "", std::nullopt, std::nullopt, std::nullopt,
       {"/.local/state/quorvalet-encoder/multicast.sdp", true}},
  };
  for (const Row& row : rows) {
    // A new environment for each row keeps values from leaking into the next. It is filled by
    // hand, so the results do not depend on the variables of the machine running the test.
    SdpFileEnvironment environment;
    environment.stateDirectory = row.stateDirectory;
    environment.xdgStateHome = row.xdgStateHome;
    environment.home = row.home;
    environment.workingFolder = working;
    EXPECT_EQ(ResolveSdpFilePlace(row.configured, environment), row.expected) << row.what;
  }
}

TEST(SdpFilePlace, TheProcessEnvironmentAsItIs) {
  {
    // The variables are held by named objects because a temporary would be destroyed at the end of
    // its own statement, before OfProcess reads the environment. The enclosing block ends their
    // lifetime before the next case sets the same names.
    const ScopedVariable state("STATE_DIRECTORY", "/var/lib/x");
    const ScopedVariable xdg("XDG_STATE_HOME", "/var/state");
    const ScopedVariable home("HOME", "/home/radio");
    const SdpFileEnvironment environment = SdpFileEnvironment::OfProcess();
    EXPECT_EQ(environment.stateDirectory, "/var/lib/x");
    EXPECT_EQ(environment.xdgStateHome, "/var/state");
    EXPECT_EQ(environment.home, "/home/radio");
    // The working folder depends on where the test is run, so only its being absolute can be
    // checked.
    EXPECT_TRUE(environment.workingFolder.starts_with('/')) << environment.workingFolder;
  }
  {
    // Unset and empty alike count as not set; the home folder then comes from the password
    // database.
    const ScopedVariable state("STATE_DIRECTORY", nullptr);
    const ScopedVariable xdg("XDG_STATE_HOME", "");
    const ScopedVariable home("HOME", nullptr);
    const SdpFileEnvironment environment = SdpFileEnvironment::OfProcess();
    EXPECT_EQ(environment.stateDirectory, std::nullopt);
    EXPECT_EQ(environment.xdgStateHome, std::nullopt);
    // This has to be an ASSERT: the next line dereferences the optional, which must not happen
    // when no home folder was found.
    ASSERT_TRUE(environment.home);
    EXPECT_TRUE(environment.home->starts_with('/')) << *environment.home;
  }
}

}  // namespace
}  // namespace qv
