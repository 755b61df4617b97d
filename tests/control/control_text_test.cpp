// The control port's texts byte for byte: the Prometheus exposition and the JSON status for a
// table of streams (two outputs, nothing measured yet, loudness off, not streaming), the level
// events, and what makes the page's status go out at once.
#include "control/control_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "control_views.h"

namespace qv {
namespace {

using test::LoudnessOff;
using test::NotStreaming;
using test::NothingMeasured;
using test::Output;
using test::TwoOutputs;

// The sample lines of an exposition, without its HELP and TYPE lines.
std::vector<std::string> Samples(const std::string& text) {
  // std::getline drops the line feed and gives back an unterminated last line too, so neither a
  // blank line nor a missing final line feed shows in the result. MetricsTextEndsWithALineFeed
  // checks those two on the raw text.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The test for an empty line comes first, so that line[0] is a real character when it is
    // compared.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// The families, in order, and each one's HELP and TYPE lines: the same for every view.
constexpr const char* kFamilies[][3] = {
    {"quorvalet_bytes_sent_total", "counter", "Bytes handed to the server since the stream started, ADTS headers included."},
    {"quorvalet_units_sent_total", "counter", "Encoded units handed to the server since the stream started."},
    {"quorvalet_send_rate_bytes_per_second", "gauge",
     "Bytes per second sent over the last 10 seconds (the bit rate / 8); absent while disconnected and in a "
     "connection's first second."},
    {"quorvalet_reconnections_total", "counter", "Connects after the first one since the stream started."},
    {"quorvalet_connected", "gauge", "1 while the output is connected to its server, else 0."},
    {"quorvalet_connected_seconds", "gauge", "Length of the current connection; 0 while disconnected."},
    {"quorvalet_listeners", "gauge", "Listeners the server reports; absent while unknown."},
    {"quorvalet_capture_overruns_total", "counter", "Blocks the sound input lost because none was free."},
    {"quorvalet_streaming", "gauge", "1 between ENCODE and STOP, else 0."},
    {"quorvalet_input_peak_dbfs", "gauge", "The level meters' peaks in dBFS; -100 is silence."},
    {"quorvalet_loudness_momentary_lufs", "gauge", "EBU R128 momentary loudness (the last 400 ms) in LUFS."},
    {"quorvalet_loudness_short_term_lufs", "gauge", "EBU R128 short-term loudness (the last 3 s) in LUFS."},
    {"quorvalet_loudness_integrated_lufs", "gauge", "EBU R128 integrated loudness since the stream started in LUFS."},
    {"quorvalet_loudness_range_lu", "gauge", "EBU R128 loudness range since the stream started in LU."},
    {"quorvalet_peak_db", "gauge",
     "The largest peak since the stream started: dBTP for kind=\"true\", dBFS for kind=\"sample\"."},
    {"quorvalet_silence", "gauge", "1 while the silence alarm stands, else 0."},
    {"quorvalet_silence_seconds", "gauge", "How long the programme has been below the silence threshold."},
    {"quorvalet_clipping_alarms_total", "counter", "Clipping alarms raised since the stream started."},
    {"quorvalet_build_info", "gauge", "The encoder's version; always 1."},
};

// One view and the two texts it must give. The view goes through MetricsText and Samples to be
// compared with samples, and through StatusJson to be compared with json, so a change to a view's
// figures needs both expectations changed.
struct TextRow {
  const char* name;
  // A function, not a stored view: each test calls it and gets a view of its own, so nothing one
  // test does can reach another.
  ControlView (*view)();
  // In the exposition's order: family by family, and within a family output by output. A figure
  // that is unknown has no line here at all, where the JSON has null.
  std::vector<std::string> samples;
  std::string json;
};

// The figures come from the views: 32100.5 bits per second / 8 = 4012.5625 bytes, 754500 ms =
// 754.5 s, and output index 0 is numbered 1 in the JSON. Whole numbers differ between the texts:
// an integrated loudness of -23 is "-23" as a sample but "-23.0" in the JSON. Zero listeners is a
// known figure and gets its sample; unknown listeners get none. Loudness switched off is
// "loudness":null, while a meter without figures yet is an object full of nulls; the exposition
// leaves out the loudness samples in both cases.
const TextRow kRows[] = {
    {"TwoOutputs", TwoOutputs,
     {
         R"(quorvalet_bytes_sent_total{output="main"} 1234567)",
         R"(quorvalet_bytes_sent_total{output="backup"} 1000)",
         R"(quorvalet_units_sent_total{output="main"} 5432)",
         R"(quorvalet_units_sent_total{output="backup"} 4)",
         R"(quorvalet_send_rate_bytes_per_second{output="main"} 4012.5625)",
         R"(quorvalet_reconnections_total{output="main"} 2)",
         R"(quorvalet_reconnections_total{output="backup"} 0)",
         R"(quorvalet_connected{output="main"} 1)",
         R"(quorvalet_connected{output="backup"} 0)",
         R"(quorvalet_connected_seconds{output="main"} 754.5)",
         R"(quorvalet_connected_seconds{output="backup"} 0)",
         R"(quorvalet_listeners{output="main"} 3)",
         R"(quorvalet_capture_overruns_total{output="main"} 1)",
         R"(quorvalet_capture_overruns_total{output="backup"} 1)",
         R"(quorvalet_streaming 1)",
         R"(quorvalet_input_peak_dbfs{channel="left"} -12.3)",
         R"(quorvalet_input_peak_dbfs{channel="right"} -11)",
         R"(quorvalet_loudness_momentary_lufs -20.25)",
         R"(quorvalet_loudness_short_term_lufs -21.5)",
         R"(quorvalet_loudness_integrated_lufs -23)",
         R"(quorvalet_loudness_range_lu 5.75)",
         R"(quorvalet_peak_db{channel="left",kind="true"} -1.5)",
         R"(quorvalet_peak_db{channel="right",kind="true"} -0.25)",
         R"(quorvalet_silence 0)",
         R"(quorvalet_silence_seconds 1.5)",
         R"(quorvalet_clipping_alarms_total 3)",
         R"(quorvalet_build_info{version="1.2.3"} 1)",
     },
     R"({"product":"Talvo QUORVALET-PC Encoder LE","version":"1.2.3","streaming":true,)"
     R"("status":["Connected to server.","Sent title."],"title":"Artist - Title","outputs":[)"
     R"({"output":1,"name":"main","connected":true,"bytesSent":1234567,"unitsSent":5432,)"
     R"("bytesSinceConnect":34567,"unitsSinceConnect":152,"bitsPerSecond":32100.5,"rateWindowSeconds":10,)"
     R"("reconnections":2,"overruns":1,"connectedSeconds":754.5,"totalConnectedSeconds":3723.0,"listeners":3},)"
     R"({"output":2,"name":"backup","connected":false,"bytesSent":1000,"unitsSent":4,)"
     R"("bytesSinceConnect":0,"unitsSinceConnect":0,"bitsPerSecond":null,"rateWindowSeconds":0,)"
     R"("reconnections":0,"overruns":1,"connectedSeconds":0.0,"totalConnectedSeconds":2.5,"listeners":null}],)"
     R"("programme":{"loudness":{"momentaryLufs":-20.25,"shortTermLufs":-21.5,"integratedLufs":-23.0,)"
     R"("rangeLu":5.75,"peakKind":"true","peakDb":{"left":-1.5,"right":-0.25}},)"
     R"("silent":false,"silentSeconds":1.5,"clippingAlarms":3,"measuredSeconds":754.0,"channels":2},)"
     R"("levels":{"leftPeak":-12.3,"rightPeak":-11.0,"leftHold":-6.0,"rightHold":-5.5}})"},
    {"NothingMeasured", NothingMeasured,
     {
         R"(quorvalet_bytes_sent_total{output="main"} 0)",
         R"(quorvalet_units_sent_total{output="main"} 0)",
         R"(quorvalet_reconnections_total{output="main"} 0)",
         R"(quorvalet_connected{output="main"} 0)",
         R"(quorvalet_connected_seconds{output="main"} 0)",
         R"(quorvalet_capture_overruns_total{output="main"} 0)",
         R"(quorvalet_streaming 1)",
         R"(quorvalet_input_peak_dbfs{channel="left"} -100)",
         R"(quorvalet_input_peak_dbfs{channel="right"} -100)",
         R"(quorvalet_silence 0)",
         R"(quorvalet_silence_seconds 0)",
         R"(quorvalet_clipping_alarms_total 0)",
         R"(quorvalet_build_info{version="1.2.3"} 1)",
     },
     R"({"product":"Talvo QUORVALET-PC Encoder LE","version":"1.2.3","streaming":true,)"
     R"("status":["Connecting..."],"title":"","outputs":[)"
     R"({"output":1,"name":"main","connected":false,"bytesSent":0,"unitsSent":0,)"
     R"("bytesSinceConnect":0,"unitsSinceConnect":0,"bitsPerSecond":null,"rateWindowSeconds":0,)"
     R"("reconnections":0,"overruns":0,"connectedSeconds":0.0,"totalConnectedSeconds":0.0,"listeners":null}],)"
     R"("programme":{"loudness":{"momentaryLufs":null,"shortTermLufs":null,"integratedLufs":null,)"
     R"("rangeLu":null,"peakKind":"sample","peakDb":{"left":null,"right":null}},)"
     R"("silent":false,"silentSeconds":0.0,"clippingAlarms":0,"measuredSeconds":0.0,"channels":2},)"
     R"("levels":{"leftPeak":-100.0,"rightPeak":-100.0,"leftHold":-100.0,"rightHold":-100.0}})"},
    {"LoudnessOff", LoudnessOff,
     {
         R"(quorvalet_bytes_sent_total{output="main"} 20)",
         R"(quorvalet_units_sent_total{output="main"} 1)",
         R"(quorvalet_reconnections_total{output="main"} 0)",
         R"(quorvalet_connected{output="main"} 1)",
         R"(quorvalet_connected_seconds{output="main"} 0.999)",
         R"(quorvalet_listeners{output="main"} 0)",
         R"(quorvalet_capture_overruns_total{output="main"} 0)",
         R"(quorvalet_streaming 1)",
         R"(quorvalet_input_peak_dbfs{channel="left"} -100)",
         R"(quorvalet_input_peak_dbfs{channel="right"} -100)",
         R"(quorvalet_silence 1)",
         R"(quorvalet_silence_seconds 65)",
         R"(quorvalet_clipping_alarms_total 0)",
         R"(quorvalet_build_info{version="1.2.3"} 1)",
     },
     R"({"product":"Talvo QUORVALET-PC Encoder LE","version":"1.2.3","streaming":true,)"
     R"("status":["Connected to server."],"title":"Jingle","outputs":[)"
     R"({"output":1,"name":"main","connected":true,"bytesSent":20,"unitsSent":1,)"
     R"("bytesSinceConnect":0,"unitsSinceConnect":0,"bitsPerSecond":null,"rateWindowSeconds":0,)"
     R"("reconnections":0,"overruns":0,"connectedSeconds":0.999,"totalConnectedSeconds":0.999,"listeners":0}],)"
     R"("programme":{"loudness":null,"silent":true,"silentSeconds":65.0,"clippingAlarms":0,)"
     R"("measuredSeconds":70.0,"channels":1},)"
     R"("levels":{"leftPeak":-100.0,"rightPeak":-100.0,"leftHold":-100.0,"rightHold":-100.0}})"},
    {"NotStreaming", NotStreaming,
     {
         R"(quorvalet_streaming 0)",
         R"(quorvalet_input_peak_dbfs{channel="left"} -100)",
         R"(quorvalet_input_peak_dbfs{channel="right"} -100)",
         R"(quorvalet_silence 0)",
         R"(quorvalet_silence_seconds 0)",
         R"(quorvalet_clipping_alarms_total 0)",
         R"(quorvalet_build_info{version="1.2.3"} 1)",
     },
     R"({"product":"Talvo QUORVALET-PC Encoder LE","version":"1.2.3","streaming":false,)"
     R"("status":["Ready."],"title":"","outputs":[],)"
     R"("programme":{"loudness":null,"silent":false,"silentSeconds":0.0,"clippingAlarms":0,)"
     R"("measuredSeconds":0.0,"channels":0},)"
     R"("levels":{"leftPeak":-100.0,"rightPeak":-100.0,"leftHold":-100.0,"rightHold":-100.0}})"},
};

// Holds no state: GetParam() gives the row, and each TEST_P below runs once for every row of
// kRows. A new view needs only a new row.
class ControlTextRows : public testing::TestWithParam<TextRow> {};

TEST_P(ControlTextRows, MetricsSamplesByteForByte) {
  // Comparing whole vectors checks the order and the number of samples as well as their bytes, so
  // an extra sample or one in the wrong place fails too.
  EXPECT_EQ(Samples(MetricsText(GetParam().view(), "1.2.3")), GetParam().samples);
}

// Every family keeps its HELP and TYPE lines whatever it has to show, and its samples follow
// them before the next family begins, as the format asks.
TEST_P(ControlTextRows, MetricsFamiliesInOrderWithTheirSamples) {
  // Reads the text itself and not Samples(), which would drop the HELP and TYPE lines this test is
  // about.
  std::istringstream in(MetricsText(GetParam().view(), "1.2.3"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Index of the first line not yet accounted for. It only moves forward, so a family out of its
  // place in kFamilies fails instead of being found further on.
  size_t at = 0;
  for (const auto& family : kFamilies) {
    // Stops the test here, since the two lines read next would lie past the end. Written as at + 1
    // < size() because size() - 1 would wrap round to a huge number for an empty text.
    ASSERT_LT(at + 1, lines.size()) << family[0];
    EXPECT_EQ(lines[at], std::string("# HELP ") + family[0] + " " + family[2]);
    EXPECT_EQ(lines[at + 1], std::string("# TYPE ") + family[0] + " " + family[1]);
    at += 2;
    // Takes lines up to the next '#', which may be none: with no outputs, the HELP line of the
    // next family follows at once. An empty line reads as '\0' here, so it is taken for a sample
    // and fails the name check below.
    while (at < lines.size() && lines[at][0] != '#') {
      const std::string& sample = lines[at];
      const std::string name(family[0]);
      // rfind(..., 0) == 0 asks whether the line starts with the text. The space or brace after
      // the name matters: without it a quorvalet_connected_seconds sample would pass as one of
      // quorvalet_connected.
      EXPECT_TRUE(sample.rfind(name + " ", 0) == 0 || sample.rfind(name + "{", 0) == 0) << sample;
      ++at;
    }
  }
  // Nothing may be left after the last family, so a family added to the exposition must be added
  // to kFamilies as well.
  EXPECT_EQ(at, lines.size());
}

// The whole document is compared as text, so the order of the keys and the way numbers are written
// count, not only the values.
TEST_P(ControlTextRows, StatusJsonByteForByte) { EXPECT_EQ(StatusJson(GetParam().view(), "1.2.3"), GetParam().json); }

// The row's name becomes the end of the test's name, as in
// Views/ControlTextRows.StatusJsonByteForByte/TwoOutputs. GoogleTest wants these names unique and
// made of letters, digits and underscores, which binds the names in kRows.
INSTANTIATE_TEST_SUITE_P(Views, ControlTextRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<TextRow>& row) { return std::string(row.param.name); });

// The exposition's end: every line, the last one included, ends in a line feed.
TEST(ControlText, MetricsTextEndsWithALineFeed) {
  const std::string text = MetricsText(NotStreaming(), "1.2.3");
  // Must stop the test on an empty text, because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Two line feeds in a row would be a blank line, which Samples() skips without a word. This view
  // has no outputs, so many families without samples stand directly one after another.
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

// An output's name is typed by the operator: a label value escapes what the format asks for
// and carries no byte that is not UTF-8; the JSON keeps the same name readable.
TEST(ControlText, OutputNamesAreEscapedAndMadeUtf8) {
  ControlView v;
  v.streaming = true;
  // The literal is cut after \xFF because a hex escape takes every hex digit that follows, and the
  // 'e' of "end" is one. The expected texts below are cut after \xBD for the same reason.
  v.outputs = {Output(0, "a\"b\\c\nd", true), Output(1, "Caf\xC3\xA9 \xFF" "end", false)};
  const std::vector<std::string> samples = Samples(MetricsText(v, "1.2.3"));
  // The first family has one sample per output, so the first two samples carry the two names. The
  // check stops the test before they are indexed.
  ASSERT_GE(samples.size(), 2u);
  // In the raw string each escape is two characters, a backslash and what follows it. A line feed
  // left as it is would break the sample into two lines.
  EXPECT_EQ(samples[0], R"(quorvalet_bytes_sent_total{output="a\"b\\c\nd"} 0)");
  // The two bytes of the valid é pass unchanged; the lone FF becomes U+FFFD, which is EF BF BD in
  // UTF-8.
  EXPECT_EQ(samples[1], "quorvalet_bytes_sent_total{output=\"Caf\xC3\xA9 \xEF\xBF\xBD" "end\"} 0");
  const std::string json = StatusJson(v, "1.2.3");
  // For the quote, the backslash and the line feed, JSON's escapes are the same as those of a
  // label value.
  EXPECT_NE(json.find(R"("name":"a\"b\\c\nd")"), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\":\"Caf\xC3\xA9 \xEF\xBF\xBD" "end\""), std::string::npos) << json;
}

// A title or status line from a source that sends Latin-1 must not make the status unreadable.
TEST(ControlText, TitleThatIsNotUtf8StillGivesJson) {
  ControlView v = NotStreaming();
  // F6 is ö in Latin-1 but no valid UTF-8 here. Only that byte is replaced, and the "rk" after it
  // stays. No cut in the literal is needed, as 'r' is not a hex digit.
  v.title = "Bj\xF6rk";
  v.statusLines = {"Sent title: Bj\xF6rk"};
  const std::string json = StatusJson(v, "1.2.3");
  EXPECT_NE(json.find("\"title\":\"Bj\xEF\xBF\xBDrk\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"status\":[\"Sent title: Bj\xEF\xBF\xBDrk\"]"), std::string::npos) << json;
}

// Levels are rounded to one decimal: -12.34 gives -12.3 and -0.06 gives -0.1. Whole values keep
// their ".0", and kSilenceDb comes out as -100.0.
TEST(ControlText, LevelEventsByteForByte) {
  EXPECT_EQ(LevelsJson(LevelRecord{-12.34f, -0.06f, 0.0f, kSilenceDb}),
            R"({"leftPeak":-12.3,"rightPeak":-0.1,"leftHold":0.0,"rightHold":-100.0})");
  // A server-sent event: its name, its data on one line, then the blank line that ends it. The
  // data goes in as given, so the JSON has to be free of line breaks.
  EXPECT_EQ(EventText("levels", R"({"a":1})"), "event: levels\ndata: {\"a\":1}\n\n");
}

// The page's status goes out at once when what the operator reads changes, not for the
// figures that move every second.
TEST(ControlText, HeadlineChangesWithStateNotWithFigures) {
  // The rows below rely on this view: it has a second status line, a second output and a loudness
  // reading to change. It is also streaming, with the backup down and no silence alarm, so each
  // change to those really alters the value.
  const ControlView base = TwoOutputs();
  const struct {
    const char* what;
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer.
    void (*change)(ControlView&);
    bool headlineChanges;
  } rows[] = {
      {"bytes sent", [](ControlView& v) { v.outputs[0].stats.bytesSent += 1000; }, false},
      {"loudness", [](ControlView& v) { v.programme.loudness->momentaryLufs = -30.0; }, false},
      {"levels", [](ControlView& v) { v.levels.leftPeak = -1.0f; }, false},
      {"status line", [](ControlView& v) { v.statusLines[1] = "Reconnecting..."; }, true},
      {"title", [](ControlView& v) { v.title = "Other - Song"; }, true},
      {"an output's connection", [](ControlView& v) { v.outputs[1].connected = true; }, true},
      {"silence alarm", [](ControlView& v) { v.programme.silent = true; }, true},
      {"streaming", [](ControlView& v) { v.streaming = false; }, true},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row, so that changes don't add up and a difference can only come from
    // the row's own change.
    ControlView changed = base;
    row.change(changed);
    // Checks both ways: a figure that slipped into the headline fails a false row, and a state
    // missing from it fails a true one. The connection row sets the output's own connected flag
    // and not the one in its stats, so it is the former that must show in the headline.
    EXPECT_EQ(StatusHeadline(changed) != StatusHeadline(base), row.headlineChanges) << row.what;
  }
}

}  // namespace
}  // namespace qv
