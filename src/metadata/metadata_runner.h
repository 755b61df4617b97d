// Runs the chosen now-playing title source while an HTTP-family stream runs: the title file
// and the automation server's status are polled, the media player asked, on a thread of the
// runner's own, so no front end ever waits on a file, a server or the bus; serial automation
// lines arrive on the serial reader's thread. Everything found is handed to the front end
// through callbacks that only post.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/event.h"

namespace qv {

class SerialReader;

// The sources, by their place in the settings' list.
enum class MetadataSource : int32_t {
  File = 0,
  MediaPlayer = 1,
  SerialSimian = 2,
  HttpOtsDj = 3,
  // Titles pushed from outside (POST /title on the control port): nothing to poll or read, so
  // the runner starts nothing for it; the front end hands each pushed title to the stream.
  HttpPush = 4,
};

// The source a stored "Metadata Type" names; nullopt for a value outside the list (a hand-edited
// or newer file). Such a value starts no source at all: guessing the nearest one could poll a
// server or open a port the operator never chose. The stored value itself is left as it is.
std::optional<MetadataSource> StoredMetadataSource(int32_t stored);

// Why a source stopped on its own; the front end clears "enabled" and shows the text.
enum class MetadataFailure { ComPort, MediaPlayer, OtsDj };
std::string_view MetadataFailureText(MetadataFailure failure);

// The period of the polled sources unless the settings give another.
inline constexpr int kDefaultPollPeriodMs = 15000;

// The title a source's finding hands to the stream: what it found, or (nullopt, a status reply
// naming none) the current title again. What the media player, serial and automation sources
// find also becomes the current title; the file's text goes to the stream as it is.
std::string TitleToHandOver(MetadataSource source, const std::optional<std::string>& found, std::string& current);

struct MetadataConfig {
  MetadataSource source = MetadataSource::File;
  std::string fileLocation;
  std::string serialDevice;  // the device path the serial source opens
  std::string otsDjServer;
  int otsDjPort = 80;
  std::chrono::milliseconds period{kDefaultPollPeriodMs};
};

class MetadataRunner {
 public:
  struct Callbacks {
    // A title to hand to the stream; nullopt: hand the current one over again (a status reply
    // that names none). Called on the runner's or the serial reader's thread: only post.
    std::function<void(std::optional<std::string> title)> onTitle;
    // The source failed and has stopped. Called at most once, on the runner's thread: only post.
    std::function<void(MetadataFailure failure)> onFailure;
    // The media player's title, "" when it names none; nullopt when no player runs. Called on
    // the runner's thread, so it may block (boundedly), but it must give up at once when stop
    // is set: Stop joins the thread, and a hung player must not hold STOP up. What it returns
    // then is dropped.
    std::function<std::optional<std::string>(Event& stop)> queryPlayer;
  };

  MetadataRunner();
  ~MetadataRunner();  // Stop()
  MetadataRunner(const MetadataRunner&) = delete;
  MetadataRunner& operator=(const MetadataRunner&) = delete;

  // Starts the source: the serial port opens now (false when it cannot: nothing runs, the
  // caller reports MetadataFailure::ComPort); a polled source polls first one period from now
  // (false only when no thread can be made for it).
  // A running source is stopped first. HttpPush starts nothing (true): its titles never pass
  // through the runner.
  bool Start(const MetadataConfig& config, Callbacks callbacks);
  // The file location and server a poll reads when it runs: a change applies to the next poll.
  void UpdateLocations(const std::string& fileLocation, const std::string& otsDjServer, int otsDjPort);
  // Ends the source at once: a poll under way is abandoned, the serial port released, the
  // thread joined. No callback comes after it returns. Safe twice.
  void Stop();
  bool running() const { return thread_.joinable() || serial_ != nullptr; }

 private:
  // Every title of every source leaves through here, made fit to show (CleanTitle).
  void HandOver(std::optional<std::string> title);
  void PollLoop();
  // One poll; false when the source failed and the loop ends.
  bool PollOnce();

  MetadataConfig config_;
  std::mutex configLock_;  // the locations change on the front end's thread
  Callbacks callbacks_;
  Event stop_{Event::Mode::ManualReset};
  std::thread thread_;
  std::unique_ptr<SerialReader> serial_;
};

}  // namespace qv
