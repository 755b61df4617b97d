// The headless front end's command line, as a service file or a script hands it over: the input
// cut at NUL bytes into the arguments after the program name, through ParseCliOptions, and a
// --settings value on into the settings file's path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_options.h"
#include "session/programme_watch.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qv::fuzz::Text(data, size);
  // No bytes: no arguments; otherwise every NUL ends one (an empty argument included).
  std::vector<std::string_view> args;
  for (size_t start = 0; size > 0 && start <= text.size();) {
    const size_t end = std::min(text.find('\0', start), text.size());
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  std::string error;
  const std::optional<qv::CliOptions> options = qv::ParseCliOptions(args, error);
  if (!options) {
    QV_FUZZ_CHECK(!error.empty());
    return 0;
  }
  if (options->settingsFile) {
    const std::string path = qv::SettingsFilePath(*options->settingsFile);
    QV_FUZZ_CHECK(!path.empty());
    // A name without '/' stays inside the settings folder: it is one file's name.
    if (options->settingsFile->find('/') == std::string::npos) {
      QV_FUZZ_CHECK(path.ends_with(".conf"));
    }
  }
  if (options->metadata && options->metadata->source == qv::MetadataSource::HttpOtsDj) {
    QV_FUZZ_CHECK(!options->metadata->otsDjServer.empty());
    QV_FUZZ_CHECK(options->metadata->otsDjPort >= 1 && options->metadata->otsDjPort <= 65535);
  }
  if (options->metadataIntervalSeconds) {
    QV_FUZZ_CHECK(*options->metadataIntervalSeconds >= qv::kMinPollIntervalSeconds &&
                  *options->metadataIntervalSeconds <= qv::kMaxPollIntervalSeconds);
  }
  if (options->durationSeconds) QV_FUZZ_CHECK(*options->durationSeconds > 0);
  // The alarms' values the parser took are ones the watch takes as they are.
  if (options->silenceThreshold) {
    QV_FUZZ_CHECK(*options->silenceThreshold >= qv::kMinSilenceThreshold &&
                  *options->silenceThreshold <= qv::kMaxSilenceThreshold);
  }
  if (options->silenceSeconds) {
    QV_FUZZ_CHECK(*options->silenceSeconds >= qv::kMinSilenceSeconds &&
                  *options->silenceSeconds <= qv::kMaxSilenceSeconds);
  }
  QV_FUZZ_CHECK(!(options->truePeak && options->noLoudness));
  // An added output's name heads its status lines and names its password variable: one the
  // parser took is a name an output can have, and no other added output has it.
  for (size_t i = 0; i < options->addedOutputs.size(); ++i) {
    const qv::CliOutputOptions& output = options->addedOutputs[i];
    QV_FUZZ_CHECK(qv::OutputNameFault(output.name).empty());
    for (size_t j = 0; j < i; ++j) QV_FUZZ_CHECK(!qv::SameOutputName(options->addedOutputs[j].name, output.name));
    if (output.destination) QV_FUZZ_CHECK(*output.destination != qv::Destination::ServeOnly);
  }
  for (const qv::OutputPasswordFile& file : options->outputPasswordFiles) {
    QV_FUZZ_CHECK(!file.output.empty() && !file.file.empty());
    QV_FUZZ_CHECK(!qv::SameOutputName(file.output, "main"));
  }
  return 0;
}
