#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

std::optional<CliOptions> Parse(std::vector<std::string_view> args, std::string* errorOut = nullptr) {
  std::string error;
  auto o = ParseCliOptions(args, error);
  if (errorOut) *errorOut = error;
  return o;
}

TEST(CliOptions, ParsesEveryOptionInBothForms) {
  auto o = Parse({"--device", "qvtest", "--preset=11", "--destination", "icecast", "--url", "http://h",
                  "--port=8000", "--filename", "live.aac", "--user", "u", "--password-file", "/p",
                  "--name", "N", "--description=D", "--title", "T", "--genre", "G", "--stream-url",
                  "https://s/", "--public", "0", "--ttl", "7", "--meters", "--duration", "2.5",
                  "--settings", "/tmp/x.conf", "--list-devices", "--list-presets"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->device, "qvtest");
  EXPECT_EQ(o->preset, 11);
  EXPECT_EQ(o->destination, 3);
  EXPECT_EQ(o->url, "http://h");
  EXPECT_EQ(o->port, 8000);
  EXPECT_EQ(o->fileName, "live.aac");
  EXPECT_EQ(o->user, "u");
  EXPECT_EQ(o->passwordFile, "/p");
  EXPECT_EQ(o->name, "N");
  EXPECT_EQ(o->description, "D");
  EXPECT_EQ(o->title, "T");
  EXPECT_EQ(o->genre, "G");
  EXPECT_EQ(o->streamUrl, "https://s/");
  EXPECT_EQ(o->isPublic, 0);
  EXPECT_EQ(o->ttl, 7);
  EXPECT_TRUE(o->meters && o->listDevices && o->listPresets);
  EXPECT_DOUBLE_EQ(*o->durationSeconds, 2.5);
  EXPECT_EQ(o->settingsFile, "/tmp/x.conf");
  // A value may contain '=' and spaces.
  EXPECT_EQ(Parse({"--title=a=b c"})->title, "a=b c");
}

TEST(CliOptions, DestinationsByNameAndIndex) {
  const std::pair<const char*, std::optional<int>> rows[] = {
      {"rtsp", 0}, {"multicast", 1}, {"shoutcast", 2}, {"icecast", 3}, {"0", 0}, {"3", 3},
      {"4", std::nullopt}, {"-1", std::nullopt}, {"Icecast", std::nullopt}, {"", std::nullopt}};
  for (auto [text, expected] : rows) EXPECT_EQ(ParseDestination(text), expected) << text;
}

TEST(CliOptions, RejectsBadInputWithAReason) {
  const std::vector<std::vector<std::string_view>> rows = {
      {"--port", "80x"}, {"--port"}, {"--preset", ""}, {"--public", "2"}, {"--ttl", "0"},
      {"--ttl", "256"}, {"--duration", "-1"}, {"--duration", "abc"}, {"--bogus"},
      {"--destination", "ftp"}, {"--meters=1"}};
  for (const auto& args : rows) {
    std::string error;
    EXPECT_FALSE(Parse(args, &error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

TEST(CliOptions, PasswordIsNeverAnOptionValue) {
  for (auto arg : {"--password", "--password=secret", "--pass"}) {
    std::string error;
    EXPECT_FALSE(Parse({arg, "secret"}, &error));
    EXPECT_NE(error.find(kPasswordEnvironment), std::string::npos);
    EXPECT_EQ(error.find("secret"), std::string::npos);  // never echoed back
  }
}

}  // namespace
}  // namespace qv
