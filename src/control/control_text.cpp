/*
 * Builds the control port's answers by appending to a string for Prometheus and by filling an
 * ordered JSON tree for the rest. Both routes take their figures from the same ControlView and
 * share the helpers that turn times into seconds and levels into tenths of a dB. They part over a
 * figure that is absent or not finite: the exposition leaves its sample out, while the JSON keeps
 * the key and writes null. Text is repaired at different points too, label values before they are
 * escaped and JSON strings when the finished tree is dumped. Nothing is kept between calls.
 */
#include "control/control_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "metadata/title_parsers.h"
#include "product/product.h"

namespace qv {

namespace {

using Json = nlohmann::ordered_json;

// Three bytes long, so a repaired text can outgrow the size reserved for it.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// text with every byte that does not begin or continue a well-formed UTF-8 character replaced
// by U+FFFD: the exposition format is UTF-8, and an output's name is the operator's to type.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // A length of 0 marks a byte that starts no valid character. Stepping over that one byte keeps
    // the loop moving and picks up again at the next: "a", 0xFF, "b" comes out as "a", U+FFFD,
    // "b".
    const size_t length = DecodeUtf8At(text, i).length;
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// A label value: backslash, double quote and line feed escaped as the format asks.
std::string LabelValue(std::string_view text) {
  // One pass over the repaired text, so a backslash added here is never escaped again. Going byte
  // by byte is enough, since in UTF-8 the bytes of a multi-byte character are all 0x80 or above
  // and match none of the three.
  std::string out;
  for (char c : ValidUtf8(text)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Plain decimal, as short as still reads back as the same double: "-23.5", "12", "0.001".
std::string Number(double value) {
  // Fixed notation writes out every zero: the largest double has 309 digits before the point, and
  // the smallest need over 320 places after it. 400 characters hold either with its sign, which is
  // why the result's error code is not looked at.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// Counters stay integers, because a double is exact only up to 2^53: 9007199254740993 would be
// written as 9007199254740992.
std::string Number(uint64_t value) { return std::to_string(value); }

// Divides as a double to keep the fraction: 12300 ms gives 12.3.
double Seconds(std::chrono::milliseconds time) { return static_cast<double>(time.count()) / 1000.0; }

// The meters move in whole dB on screen; a tenth is all a figure needs, and it spares the
// float's binary tail ("-12.300000190734863").
double Level(float db) {
  // An infinite or NaN level is reported as silence, so a meter figure always has a number.
  // Otherwise -12.34 becomes -123.4, rounds to -123 and returns as -12.3.
  if (!std::isfinite(db)) return kSilenceDb;
  return std::round(static_cast<double>(db) * 10.0) / 10.0;
}

// Collects the exposition line by line. Family() must come before its samples, because Sample()
// writes the name the last Family() stored; this also keeps a family's lines together, as the
// format requires. The help text goes in unescaped, so it must hold no backslash or line feed.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // labels: already written as name="value" pairs, comma separated; "" for none.
  void Sample(std::string_view labels, const std::string& value) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // An unknown or non-finite figure writes no line at all, which leaves the family with just its
  // HELP and TYPE.
  void Sample(std::string_view labels, std::optional<double> value) {
    if (value && std::isfinite(*value)) Sample(labels, Number(*value));
  }
  // Moves the text out, so it is called last.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::string name_;
};

std::string OutputLabel(const OutputStatus& output) { return "output=\"" + LabelValue(output.name) + "\""; }

Json Optional(std::optional<double> value) {
  if (value && std::isfinite(*value)) return *value;
  return nullptr;
}

Json OutputJson(const OutputStatus& output) {
  const StreamStatsSnapshot& s = output.stats;
  Json json = Json::object();
  // The index counts from 0 and the JSON from 1: index 0 is shown as output 1.
  json["output"] = output.output + 1;
  json["name"] = output.name;
  json["connected"] = output.connected;
  json["bytesSent"] = s.bytesSent;
  json["unitsSent"] = s.unitsSent;
  json["bytesSinceConnect"] = s.bytesSinceConnect;
  json["unitsSinceConnect"] = s.unitsSinceConnect;
  json["bitsPerSecond"] = Optional(s.bitsPerSecond);
  json["rateWindowSeconds"] = RateWindowSeconds(s);
  json["reconnections"] = s.reconnections;
  json["overruns"] = s.overruns;
  json["connectedSeconds"] = Seconds(s.connectedTime);
  json["totalConnectedSeconds"] = Seconds(s.totalConnectedTime);
  // Null means unknown; a known count of zero is written as 0.
  json["listeners"] = s.listeners ? Json(*s.listeners) : Json(nullptr);
  return json;
}

Json ProgrammeJson(const ProgrammeStatus& programme) {
  Json json = Json::object();
  // Two levels of null: without a reading the whole loudness object is null, while with one each
  // figure can still be null by itself.
  if (const std::optional<LoudnessReading>& reading = programme.loudness) {
    Json loudness = Json::object();
    loudness["momentaryLufs"] = Optional(reading->momentaryLufs);
    loudness["shortTermLufs"] = Optional(reading->shortTermLufs);
    loudness["integratedLufs"] = Optional(reading->integratedLufs);
    loudness["rangeLu"] = Optional(reading->rangeLu);
    loudness["peakKind"] = reading->truePeak ? "true" : "sample";
    // nlohmann reads a braced list of pairs that each start with a string as an object, so this
    // gives the keys left and right, not nested arrays.
    loudness["peakDb"] = {{"left", Optional(reading->peakDb[0])}, {"right", Optional(reading->peakDb[1])}};
    json["loudness"] = std::move(loudness);
  } else {
    json["loudness"] = nullptr;
  }
  json["silent"] = programme.silent;
  json["silentSeconds"] = Seconds(programme.silentFor);
  json["clippingAlarms"] = programme.clippingAlarms;
  json["measuredSeconds"] = Seconds(programme.measured);
  json["channels"] = programme.channels;
  return json;
}

Json LevelsObject(const LevelRecord& levels) {
  Json json = Json::object();
  json["leftPeak"] = Level(levels.leftPeak);
  json["rightPeak"] = Level(levels.rightPeak);
  json["leftHold"] = Level(levels.leftHold);
  json["rightHold"] = Level(levels.rightHold);
  return json;
}

// The indent of -1 keeps everything on one line, which an event's data needs. With the replace
// handler, bytes that are not UTF-8 become U+FFFD; the default handler would throw on them.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string MetricsText(const ControlView& view, std::string_view version) {
  Exposition e;
  // The header is written even with no outputs. What the value function returns picks the Sample()
  // overload: a string is always written, an optional can be left out.
  const auto perOutput = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    e.Family(name, type, help);
    for (const OutputStatus& output : view.outputs) e.Sample(OutputLabel(output), value(output));
  };
  perOutput("quorvalet_bytes_sent_total", "counter",
            "Bytes handed to the server since the stream started, ADTS headers included.",
            [](const OutputStatus& o) { return Number(o.stats.bytesSent); });
  perOutput("quorvalet_units_sent_total", "counter", "Encoded units handed to the server since the stream started.",
            [](const OutputStatus& o) { return Number(o.stats.unitsSent); });
  // Bytes, not bits: Prometheus' base unit for data, which its checker insists on.
  perOutput("quorvalet_send_rate_bytes_per_second", "gauge",
            "Bytes per second sent over the last 10 seconds (the bit rate / 8); absent while disconnected and in a "
            "connection's first second.",
            [](const OutputStatus& o) {
              // 32100.5 bits per second gives 4012.5625 bytes; an empty rate stays empty and drops
              // the sample.
              return o.stats.bitsPerSecond ? std::optional<double>(*o.stats.bitsPerSecond / 8.0) : std::nullopt;
            });
  perOutput("quorvalet_reconnections_total", "counter", "Connects after the first one since the stream started.",
            [](const OutputStatus& o) { return Number(o.stats.reconnections); });
  perOutput("quorvalet_connected", "gauge", "1 while the output is connected to its server, else 0.",
            [](const OutputStatus& o) { return std::string(o.connected ? "1" : "0"); });
  perOutput("quorvalet_connected_seconds", "gauge", "Length of the current connection; 0 while disconnected.",
            [](const OutputStatus& o) { return Number(Seconds(o.stats.connectedTime)); });
  perOutput("quorvalet_listeners", "gauge", "Listeners the server reports; absent while unknown.",
            [](const OutputStatus& o) {
              return o.stats.listeners ? std::optional<double>(*o.stats.listeners) : std::nullopt;
            });
  perOutput("quorvalet_capture_overruns_total", "counter", "Blocks the sound input lost because none was free.",
            [](const OutputStatus& o) { return Number(o.stats.overruns); });

  e.Family("quorvalet_streaming", "gauge", "1 between ENCODE and STOP, else 0.");
  e.Sample("", std::string(view.streaming ? "1" : "0"));
  e.Family("quorvalet_input_peak_dbfs", "gauge", "The level meters' peaks in dBFS; -100 is silence.");
  e.Sample("channel=\"left\"", Number(Level(view.levels.leftPeak)));
  e.Sample("channel=\"right\"", Number(Level(view.levels.rightPeak)));

  const std::optional<LoudnessReading>& reading = view.programme.loudness;
  // The member pointer names the figure to read, so the four families share one rule: no sample
  // without a reading, nor when that field is empty.
  const auto loudness = [&](std::string_view name, std::string_view help, std::optional<double> LoudnessReading::*field) {
    e.Family(name, "gauge", help);
    if (reading) e.Sample("", (*reading).*field);
  };
  loudness("quorvalet_loudness_momentary_lufs", "EBU R128 momentary loudness (the last 400 ms) in LUFS.",
           &LoudnessReading::momentaryLufs);
  loudness("quorvalet_loudness_short_term_lufs", "EBU R128 short-term loudness (the last 3 s) in LUFS.",
           &LoudnessReading::shortTermLufs);
  loudness("quorvalet_loudness_integrated_lufs", "EBU R128 integrated loudness since the stream started in LUFS.",
           &LoudnessReading::integratedLufs);
  loudness("quorvalet_loudness_range_lu", "EBU R128 loudness range since the stream started in LU.",
           &LoudnessReading::rangeLu);
  e.Family("quorvalet_peak_db", "gauge",
           "The largest peak since the stream started: dBTP for kind=\"true\", dBFS for kind=\"sample\".");
  // Both channels carry the same kind, and either is left out if its peak is unknown.
  if (reading) {
    const std::string kind = reading->truePeak ? "true" : "sample";
    e.Sample("channel=\"left\",kind=\"" + kind + "\"", reading->peakDb[0]);
    e.Sample("channel=\"right\",kind=\"" + kind + "\"", reading->peakDb[1]);
  }

  e.Family("quorvalet_silence", "gauge", "1 while the silence alarm stands, else 0.");
  e.Sample("", std::string(view.programme.silent ? "1" : "0"));
  e.Family("quorvalet_silence_seconds", "gauge", "How long the programme has been below the silence threshold.");
  e.Sample("", Number(Seconds(view.programme.silentFor)));
  e.Family("quorvalet_clipping_alarms_total", "counter", "Clipping alarms raised since the stream started.");
  e.Sample("", Number(view.programme.clippingAlarms));
  e.Family("quorvalet_build_info", "gauge", "The encoder's version; always 1.");
  e.Sample("version=\"" + LabelValue(version) + "\"", std::string("1"));
  return e.Take();
}

std::string StatusJson(const ControlView& view, std::string_view version) {
  Json json = Json::object();
  json["product"] = kProductName;
  json["version"] = version;
  json["streaming"] = view.streaming;
  json["status"] = view.statusLines;
  json["title"] = view.title;
  // Starts as an array, so that no outputs gives [] and not null.
  Json outputs = Json::array();
  for (const OutputStatus& output : view.outputs) outputs.push_back(OutputJson(output));
  json["outputs"] = std::move(outputs);
  json["programme"] = ProgrammeJson(view.programme);
  json["levels"] = LevelsObject(view.levels);
  return Dump(json);
}

std::string LevelsJson(const LevelRecord& levels) { return Dump(LevelsObject(levels)); }

// The first of the closing line feeds ends the data line and the second, as an empty line, tells
// the browser the event is complete.
std::string EventText(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// Serves as a key to compare, not as something to show. JSON's quoting keeps the parts apart, so
// the status lines "a" and "b" differ from a single line "a,b". One connected output might give
// [true,["a","b"],"T",true,false], and losing its connection turns the fourth element to false.
std::string StatusHeadline(const ControlView& view) {
  Json json = Json::array();
  json.push_back(view.streaming);
  json.push_back(view.statusLines);
  json.push_back(view.title);
  for (const OutputStatus& output : view.outputs) json.push_back(output.connected);
  json.push_back(view.programme.silent);
  return Dump(json);
}

}  // namespace qv
