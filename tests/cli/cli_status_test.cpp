// The headless front end's status lines from notifications made up here: each line about one
// output of several begins with its name, and names that output's own destination.
#include "cli/cli_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "scoped_variable.h"
#include "temp_dir.h"

namespace qv {
namespace {

// Output 1 to Icecast2, output 2 ("mobile") to SHOUTcast, output 3 ("backup") to RTSP.
StreamRequest ThreeOutputs() {
  // Output 1 lives in the request's own fields and the further ones in the outputs list, so a
  // notification's number 0 is the request itself and number 2 is outputs[1].
  StreamRequest r;
  r.destination = Destination::Icecast2;
  r.url = "main.example.net";
  r.port = 8000;
  r.fileName = "live.aac";
  OutputRequest mobile;
  mobile.name = "mobile";
  mobile.destination = Destination::Shoutcast;
  mobile.url = "sc.example.net";
  mobile.port = 8010;
  OutputRequest backup;
  backup.name = "backup";
  backup.destination = Destination::RtspPush;
  backup.url = "rtsp://media.example.net";
  backup.port = 554;
  backup.fileName = "backup.sdp";
  r.outputs = {mobile, backup};
  return r;
}

// Tags a notification as the several-output rows need it. The number picks the destination to show
// and the name becomes the prefix; left unset, as in the single-output row, a line has no prefix.
Notification Named(Notification n, size_t output, std::string name) {
  n.output = output;
  n.outputName = std::move(name);
  return n;
}

// The tag goes before the start of each line, not after each line break: text that ends in a break
// gets no tag behind it, and empty text stays empty.
TEST(CliStatus, EachLineBeginsWithTheNameItIsTaggedWith) {
  const struct {
    const char* name;
    const char* lines;
    const char* tagged;
  } rows[] = {
      {"", "Connected\n", "Connected\n"},
      {"mobile", "Connected\n", "[mobile] Connected\n"},
      {"b", "Disconnected\nRetrying: x\nWhy.\n", "[b] Disconnected\n[b] Retrying: x\n[b] Why.\n"},
      {"b", "no line end", "[b] no line end"},
      {"b", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(Tagged(row.name, row.lines), row.tagged) << row.lines;
}

TEST(CliStatus, NotificationsOfSeveralOutputsCarryTheirNames) {
  const test::TempDir dir("qv-cli-status");
  ASSERT_TRUE(dir.ok());
  const test::ScopedVariable home("HOME", dir.path().c_str());
  const StreamRequest request = ThreeOutputs();
  struct Row {
    const char* what;
    Notification n;
    std::string lines;
  };
  // Taken from the text function itself, so a new wording does not break the row, while the order
  // of the three lines is still checked.
  const std::string lost = std::string(ConnectionLostText(StreamFamily::Rtp));
  // A connection gives two lines, the address as configured and the one players open, and both
  // carry the tag. InputLost concerns the whole stream, so it has no tag although the request has
  // three outputs.
  const Row rows[] = {
      // One output: no names, as always. The destination as typed, then what players open.
      {"output 1 alone", Notification::Status(SessionStep::Connected),
       "Connected: main.example.net:8000/live.aac\nListen: http://main.example.net:8000/live.aac\n"},
      {"output 1 of several", Named(Notification::Status(SessionStep::Connected), 0, "main"),
       "[main] Connected: main.example.net:8000/live.aac\n[main] Listen: http://main.example.net:8000/live.aac\n"},
      {"a further output names its own destination", Named(Notification::Status(SessionStep::Connected), 1, "mobile"),
       "[mobile] Connected: sc.example.net:8010\n[mobile] Listen: http://sc.example.net:8010/\n"},
      {"a step before it connects", Named(Notification::Status(SessionStep::Connecting), 2, "backup"),
       "[backup] " + std::string(SessionStepText(SessionStep::Connecting)) + "\n"},
      {"every line of a lost connection",
       Named(Notification::Lost(StreamFamily::Rtp, LostCause::Connection, "Nothing answers at media.example.net:554."),
             2, "backup"),
       "[backup] Disconnected\n[backup] " + lost + "\n[backup] Nothing answers at media.example.net:554.\n"},
      {"a warning", Named(Notification::Warning(std::string(kTlsUncheckedText)), 1, "mobile"),
       "[mobile] " + std::string(kTlsUncheckedText) + "\n"},
      {"a title", Named(Notification::Title("Artist - Song"), 1, "mobile"), "[mobile] Title: Artist - Song\n"},
      {"the stream's own: untagged", Notification::InputLost(),
       std::string(kDisconnectedText) + "\n" + std::string(kInputLostText) + "\n"},
      {"levels print nothing", Named(Notification::Levels(LevelRecord{}), 0, "main"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(StatusLines(row.n, request), row.lines);
  }
  // The Connected line of output 2 names the RTSP server it pushes to, not output 1's.
  const std::string backup = StatusLines(Named(Notification::Status(SessionStep::Connected), 2, "backup"), request);
  // First that output 1's host is absent, then that the line starts as it should; the rest of the
  // line is left open.
  EXPECT_EQ(backup.find("main.example.net"), std::string::npos) << backup;
  EXPECT_NE(backup.find("[backup] Connected: rtsp://media.example.net"), std::string::npos) << backup;
}

// The expected lines come from FormatStatsLine and SumOfStats, so this checks the order, the tags
// and the untagged last line; the summed figures are checked separately at the end.
TEST(CliStatus, StatsOfEachOutputThenTheirSum) {
  OutputStatus main;
  main.name = "main";
  main.stats.bytesSent = 1000;
  main.stats.unitsSent = 10;
  main.stats.connected = true;
  OutputStatus mobile;
  mobile.output = 1;
  mobile.name = "mobile";
  mobile.stats.bytesSent = 2500;
  mobile.stats.unitsSent = 25;
  const std::vector<OutputStatus> outputs = {main, mobile};
  const std::string lines = StatsLines(outputs);
  EXPECT_EQ(lines, "[main] " + FormatStatsLine(main.stats) + "\n[mobile] " + FormatStatsLine(mobile.stats) + "\n" +
                       FormatStatsLine(SumOfStats(outputs)) + "\n");
  // The last line is the sum: 3,500 bytes in 35 units.
  const std::string sum = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
  // The search for the last line starts at the last character but one, to skip the closing line
  // break. 1000 + 2500 bytes and 10 + 25 units give the figures, with a comma between thousands.
  EXPECT_TRUE(sum.starts_with("Stats: 3,500 bytes / 35 units sent")) << sum;
}

// --meters: the peak levels as they always were, then the short-term loudness while loudness
// is measured; a dash before it has a figure, nothing with loudness off.
TEST(CliStatus, TheMetersLineAddsTheShortTermLoudness) {
  // The order is left, right, held left, held right, as the text of peaks shows.
  const LevelRecord levels{-20.0f, -19.5f, -6.0f, -100.0f};
  // Builds two kinds of absence: no reading at all when loudness is off, and a reading whose
  // short-term figure is still missing.
  auto programme = [](bool loudness, std::optional<double> shortTerm) {
    ProgrammeStatus p;
    if (loudness) {
      p.loudness = LoudnessReading{};
      p.loudness->shortTermLufs = shortTerm;
    }
    return p;
  };
  const std::string peaks = "Levels L -20.0 (hold -6.0) R -19.5 (hold -100.0) dB";
  // One decimal is printed: -23.04 gives -23.0. The value -8.25 lies exactly halfway and must
  // become -8.3, away from zero, where rounding to the even digit would give -8.2.
  const struct {
    const char* what;
    ProgrammeStatus programme;
    std::string line;
  } rows[] = {
      {"a figure", programme(true, -23.04), peaks + ", S -23.0 LUFS\n"},
      {"a loud one", programme(true, -8.25), peaks + ", S -8.3 LUFS\n"},
      {"none yet", programme(true, std::nullopt), peaks + ", S \xE2\x80\x94 LUFS\n"},
      {"loudness off", programme(false, std::nullopt), peaks + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(LevelsLine(levels, row.programme), row.line);
  }
}

TEST(CliStatus, TheDestinationOfEachOutput) {
  const test::TempDir dir("qv-cli-status");
  ASSERT_TRUE(dir.ok());
  const test::ScopedVariable home("HOME", dir.path().c_str());
  StreamRequest one = ThreeOutputs();
  one.outputs.clear();
  // With no further outputs the name is left out, as nothing has to be told apart.
  EXPECT_EQ(DestinationLines(one), "http://main.example.net:8000/live.aac\n");
  EXPECT_EQ(DestinationLines(ThreeOutputs()),
            "[main] http://main.example.net:8000/live.aac\n[mobile] http://sc.example.net:8010/\n"
            "[backup] rtsp://media.example.net:554/backup.sdp\n");
  // Output 1 under another name, when another output took its place.
  StreamRequest renamed = ThreeOutputs();
  // The name replaces main in the tag; the address stays output 1's.
  renamed.mainOutputName = "east";
  EXPECT_TRUE(DestinationLines(renamed).starts_with("[east] http://main.example.net")) << DestinationLines(renamed);
  // Serving only, output 1 has no address a player opens; the others still do.
  StreamRequest serving = ThreeOutputs();
  serving.destination = Destination::ServeOnly;
  EXPECT_EQ(DestinationLines(serving),
            "[mobile] http://sc.example.net:8010/\n[backup] rtsp://media.example.net:554/backup.sdp\n");
  serving.outputs.clear();
  // No output is left with an address, so the text is empty, without even a line break.
  EXPECT_EQ(DestinationLines(serving), "");
}

}  // namespace
}  // namespace qv
