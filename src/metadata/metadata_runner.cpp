/*
 * Gets song titles from the configured source and passes them to the onTitle callback. File, media
 * player and OtsDJ sources are polled on a thread of the runner's own, serial lines arrive through
 * the reader's callback, and for pushed titles nothing runs here. The poll thread works on a copy
 * of the configuration taken under configLock_, so changed locations count from the next poll. The
 * stop event ends the wait between polls and is also handed to the player and OtsDJ queries.
 */
#include "metadata/metadata_runner.h"

#include <system_error>

#include "metadata/otsdj_query.h"
#include "metadata/serial_reader.h"
#include "metadata/title_file.h"
#include "metadata/title_parsers.h"

namespace qv {

std::string_view MetadataFailureText(MetadataFailure failure) {
  switch (failure) {
    case MetadataFailure::ComPort:
      return "Unable to open COM port.";
    case MetadataFailure::MediaPlayer:
      return "Unable to connect to a media player.\n\nMake sure a player with MPRIS support is running.    \n\n"
             "Metadata is now disabled.\n";
    case MetadataFailure::OtsDj:
      return "Unable to connect to OtsDJ.\n\nCheck server address and port.\nMake sure OtsDJ Remote Access Control "
             "is enabled.    \n\nMetadata is now disabled.\n";
  }
  return {};
}

// A stored number that matches no listed source gives nullopt, so a bad setting never becomes an
// enum value the switches do not know.
std::optional<MetadataSource> StoredMetadataSource(int32_t stored) {
  switch (stored) {
    case static_cast<int32_t>(MetadataSource::File): return MetadataSource::File;
    case static_cast<int32_t>(MetadataSource::MediaPlayer): return MetadataSource::MediaPlayer;
    case static_cast<int32_t>(MetadataSource::SerialSimian): return MetadataSource::SerialSimian;
    case static_cast<int32_t>(MetadataSource::HttpOtsDj): return MetadataSource::HttpOtsDj;
    case static_cast<int32_t>(MetadataSource::HttpPush): return MetadataSource::HttpPush;
    default: return std::nullopt;
  }
}

// A file title is returned without becoming current. With current "A", a file title "B" returns
// "B", and a later call with nothing found returns "A" again; from any other source "B" would have
// replaced "A".
std::string TitleToHandOver(MetadataSource source, const std::optional<std::string>& found, std::string& current) {
  if (!found) return current;
  if (source != MetadataSource::File) current = *found;
  return *found;
}

MetadataRunner::MetadataRunner() = default;

MetadataRunner::~MetadataRunner() { Stop(); }

bool MetadataRunner::Start(const MetadataConfig& config, Callbacks callbacks) {
  Stop();
  {
    std::lock_guard lock(configLock_);
    config_ = config;
  }
  callbacks_ = std::move(callbacks);
  // Stop above left the event set; without the reset the poll loop would end at its first wait.
  stop_.Reset();
  if (config.source == MetadataSource::HttpPush) return true;
  if (config.source == MetadataSource::SerialSimian) {
    auto reader = std::make_unique<SerialReader>();
    const bool opened = reader->Open(config.serialDevice, [this](std::string line) {
      if (std::optional<std::string> title = ParseSerialLine(line)) HandOver(std::move(title));
    });
    if (!opened) return false;
    serial_ = std::move(reader);
    return true;
  }
  try {
    thread_ = std::thread([this] { PollLoop(); });
  } catch (const std::system_error&) {
    return false;  // no thread to be had: nothing runs
  }
  return true;
}

// Source and period stay as Start set them, which is why PollLoop may read the period without the
// lock.
void MetadataRunner::UpdateLocations(const std::string& fileLocation, const std::string& otsDjServer, int otsDjPort) {
  std::lock_guard lock(configLock_);
  config_.fileLocation = fileLocation;
  config_.otsDjServer = otsDjServer;
  config_.otsDjPort = otsDjPort;
}

// The event is set before the join, or the join could last a whole period. Must not run on the
// poll thread, so not from a callback made there: the thread would join itself.
void MetadataRunner::Stop() {
  stop_.Set();
  if (thread_.joinable()) thread_.join();
  if (serial_) {
    serial_->Stop();
    serial_.reset();
  }
}

void MetadataRunner::HandOver(std::optional<std::string> title) {
  if (!callbacks_.onTitle) return;
  if (title) *title = CleanTitle(*title);
  callbacks_.onTitle(std::move(title));
}

void MetadataRunner::PollLoop() {
  // The first poll comes one period after the start, then one every period.
  const auto period = static_cast<int>(config_.period.count());
  while (!WaitForEvent(stop_, period)) {
    // After a reported failure the thread ends, and polling resumes only with another Start.
    if (!PollOnce()) return;
  }
}

bool MetadataRunner::PollOnce() {
  MetadataConfig config;
  {
    // Copied so that a slow query does not hold the lock and block UpdateLocations.
    std::lock_guard lock(configLock_);
    config = config_;
  }
  switch (config.source) {
    case MetadataSource::File:
      // Each version of the file counts once: nothing comes until it is written again.
      if (std::optional<std::string> title = PollTitleFile(config.fileLocation)) HandOver(std::move(title));
      return true;
    case MetadataSource::MediaPlayer: {
      std::optional<std::string> title = callbacks_.queryPlayer ? callbacks_.queryPlayer(stop_) : std::nullopt;
      // Checked before the result, so a query cut short by Stop is not reported as a failure.
      if (stop_.IsSet()) return false;
      if (!title) {
        if (callbacks_.onFailure) callbacks_.onFailure(MetadataFailure::MediaPlayer);
        return false;
      }
      // Handed over at every poll, changed or not, as the player reports it.
      HandOver(std::move(title));
      return true;
    }
    case MetadataSource::HttpOtsDj: {
      OtsDjResult result = QueryOtsDjTitle(config.otsDjServer, config.otsDjPort, stop_);
      if (stop_.IsSet()) return false;
      if (result.code < 0) {
        if (callbacks_.onFailure) callbacks_.onFailure(MetadataFailure::OtsDj);
        return false;
      }
      // A reply without a title hands the current one over again.
      HandOver(std::move(result.title));
      return true;
    }
    case MetadataSource::SerialSimian:
    case MetadataSource::HttpPush:
      return false;  // line-driven or pushed, never polled
  }
  return false;
}

}  // namespace qv
