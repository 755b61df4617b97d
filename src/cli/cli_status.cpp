/*
 * Turns notifications, statistics and levels into finished text for the log, without keeping any
 * state between calls. Where a line depends on one output's destination, OutputView first reduces
 * the request to that output, so the same formatting serves output 1 and the further ones. Tagged
 * then puts the output's name before each line, as the last step, once the text is complete.
 */
#include "cli/cli_status.h"

#include <iomanip>
#include <locale>
#include <sstream>

#include "session/destination.h"
#include "session/player_address.h"
#include "session/programme_line.h"

namespace qv {

std::string Tagged(std::string_view name, std::string_view lines) {
  if (name.empty()) return std::string(lines);
  const std::string tag = "[" + std::string(name) + "] ";
  std::string tagged;
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    // The length takes in the '\n', so each piece keeps its own line end; a last piece without one
    // is taken whole. Empty input never enters the loop and gives "" even with a name.
    const size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    tagged += tag;
    tagged += lines.substr(0, length);
    lines.remove_prefix(length);
  }
  return tagged;
}

StreamRequest OutputView(const StreamRequest& request, size_t output) {
  StreamRequest view = request;
  // Emptied on the copy, so a view describes a single output and no further ones.
  view.outputs.clear();
  // Outputs count from 1 here, with 0 for output 1's own fields: index 2 reads outputs[1].
  if (output == 0 || output > request.outputs.size()) return view;
  const OutputRequest& o = request.outputs[output - 1];
  view.destination = o.destination;
  view.url = o.url;
  view.user = o.user;
  view.port = o.port;
  view.fileName = o.fileName;
  view.password = o.password;
  view.sdpFile = o.sdpFile;
  view.presetIndex = o.presetIndex;
  // DestinationLines takes its tag from this field, so it must follow the output too.
  view.mainOutputName = o.name;
  return view;
}

std::string StatusLines(const Notification& n, const StreamRequest& request) {
  std::string lines;
  switch (n.event) {
    case SessionEvent::SessionStatus: {
      lines = SessionStepText(n.step);
      const StreamRequest v = OutputView(request, n.output);
      // Serving only, there is no destination to name nor a listener's address: the
      // "Serving:" line says what players open.
      if (n.step == SessionStep::Connected && v.destination != Destination::ServeOnly) {
        lines += ": " + DestinationText(v.destination, v.url, v.port, v.fileName, n.text);
        // Multicast players open the SDP file: named only once it is written (a Warning
        // says so when it could not be).
        const bool multicast = v.destination == Destination::RtpMulticast;
        // The multicast address comes with the notification, while the others are worked out from
        // the view and so belong to the output in question.
        const std::string listen = multicast ? n.playerAddress : PlayerAddress(v);
        if (!listen.empty()) lines += "\nListen: " + listen;
      }
      lines += '\n';
      break;
    }
    case SessionEvent::ConnectionLost:
      lines = std::string(kDisconnectedText) + '\n';
      lines += ConnectionLostText(n.family, n.cause);
      lines += '\n';
      // Why, when the program knows, on a line of its own: the retry line stays as it is for
      // whatever reads the log.
      if (!n.text.empty()) lines += n.text + '\n';
      break;
    case SessionEvent::Warning:
    case SessionEvent::Alarm:
      lines = n.text + '\n';
      break;
    case SessionEvent::InputLost:
      lines = std::string(kDisconnectedText) + '\n' + std::string(kInputLostText) + '\n';
      break;
    case SessionEvent::TitleSent:
      lines = "Title: " + n.text + '\n';
      break;
    case SessionEvent::SessionError:
      lines = std::string(SessionErrorText(n.error)) + '\n';
      break;
    case SessionEvent::ServerStatus:
      // Only a server that is up gets the prefix; for other states the text stands alone.
      if (n.server == ServerStatus::Serving) lines = "Serving: ";
      lines += n.text + '\n';
      break;
    case SessionEvent::RecordingStatus:
      lines = RecordingStatusText(n.recording, n.text) + '\n';
      break;
    // Leaves the text empty, and Tagged keeps it so: levels are formatted by LevelsLine instead.
    case SessionEvent::Levels:
      break;
  }
  return Tagged(n.outputName, lines);
}

std::string StatsLines(const std::vector<OutputStatus>& outputs) {
  std::string lines;
  for (const OutputStatus& output : outputs) lines += Tagged(output.name, FormatStatsLine(output.stats) + '\n');
  // The sum carries no tag, which tells it from the outputs' own lines.
  return lines + FormatStatsLine(SumOfStats(outputs)) + '\n';
}

std::string LevelsLine(const LevelRecord& r, const ProgrammeStatus& programme) {
  std::ostringstream line;
  // A decimal point whatever the process's locale: scripts read these lines.
  line.imbue(std::locale::classic());
  // Fixed with one decimal keeps the width of the fraction steady: -20 prints as -20.0.
  line << std::fixed << std::setprecision(1) << "Levels L " << r.leftPeak << " (hold " << r.leftHold << ") R "
       << r.rightPeak << " (hold " << r.rightHold << ") dB";
  if (const std::string shortTerm = ShortTermMeterText(programme); !shortTerm.empty()) line << ", " << shortTerm;
  line << '\n';
  return line.str();
}

std::string DestinationLines(const StreamRequest& request) {
  const bool several = !request.outputs.empty();
  std::string lines;
  // The bound is inclusive because 0 stands for output 1: with two further outputs the loop runs
  // for 0, 1 and 2.
  for (size_t output = 0; output <= request.outputs.size(); ++output) {
    const StreamRequest view = OutputView(request, output);
    const std::string address = PlayerAddress(view);
    if (!address.empty()) lines += Tagged(several ? view.mainOutputName : std::string(), address + '\n');
  }
  return lines;
}

}  // namespace qv
