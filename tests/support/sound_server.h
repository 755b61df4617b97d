// A private PulseAudio server for tests: started in a fresh temporary folder with one null
// sink (44100 Hz, stereo, s16le) whose monitor is a paced source, and this process pointed at
// it. ALSA in this process reaches it through the "pulse" PCM; an ALSA `file` PCM over it
// gives capture with exactly known content.
//
//   qv::test::SoundServer server;
//   ASSERT_TRUE(server.Start()) << server.Error();
//   ASSERT_TRUE(server.UseFileInput("tone.raw", TonePcm(44100, 2, 30, 0.5, 1000)));
//   ... capture from "alsa:qvtest" ...
//
// Start sets HOME, XDG_RUNTIME_DIR and PULSE_SERVER in this process (Stop restores them), so
// create it before the first sound client of the test process, and keep one alive at a time.
// While nothing plays, the null sink works in 2 s chunks: the first block of a capture that
// starts on an idle sink can take up to about 2 s to arrive; after that it is paced in real
// time. Measure pace from the first block on, not from Start.
// Start from the thread that stays alive for the server's life: the server is told to end
// when that thread does, so a crashed test leaves no process behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace qv::test {

class SoundServer {
 public:
  static constexpr const char* kSinkName = "nullsink";
  static constexpr const char* kMonitorSource = "nullsink.monitor";
  static constexpr int kSinkRate = 44100;
  static constexpr int kSinkChannels = 2;
  // The ALSA file PCM UseFileInput defines, and its description in the device list.
  static constexpr const char* kFileInputPcm = "qvtest";
  static constexpr const char* kFileInputDescription = "Deterministic test input";

  SoundServer();
  ~SoundServer();  // Stop()
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Makes the folder, sets the environment, starts `pulseaudio` and waits (at most 10 s)
  // until `pactl info` answers. False with a reason in Error() otherwise.
  bool Start();
  // Stops players and the server (SIGTERM, SIGKILL after 3 s), restores the environment and
  // removes the folder. Safe twice.
  void Stop();
  // Ends the server process alone, as a crash or a desktop restarting it would (SIGKILL),
  // keeping the folder, the environment and the files; Resume starts it again on the same
  // socket. Clients see their connection drop.
  void KillServer();
  bool Resume();
  bool IsRunning() const { return server_.running(); }
  const std::string& Error() const { return error_; }

  // The server's folder (empty while it is stopped); tests may keep files of their own there.
  const std::filesystem::path& Dir() const;
  std::filesystem::path Home() const { return Dir() / "home"; }
  std::string ServerAddress() const { return "unix:" + (Dir() / "native").string(); }

  // Writes raw bytes / 16-bit samples (native order: little endian here) to Dir()/fileName.
  std::filesystem::path WriteRawFile(const std::string& fileName, std::span<const uint8_t> bytes);
  std::filesystem::path WriteRawPcm(const std::string& fileName, std::span<const int16_t> samples);

  // Writes $HOME/.asoundrc defining pcm.<pcmName>: a `file` PCM over "pulse" that returns
  // infile's bytes on capture, listed in the device hints with `description`. Drops ALSA's
  // cached configuration so the next ALSA call reads it.
  bool WriteAsoundrc(const std::string& pcmName, const std::filesystem::path& infile,
                     const std::string& description);

  // Both of the above in one: writes the samples to Dir()/fileName and makes the PCM
  // kFileInputPcm return them on capture. False when either write failed.
  bool UseFileInput(const std::string& fileName, std::span<const int16_t> samples);

  // Plays a raw s16le file into the null sink with pacat in the background, so the monitor
  // source carries it. False when pacat cannot be started.
  bool PlayIntoSink(const std::filesystem::path& rawFile, int rate = kSinkRate,
                    int channels = kSinkChannels);
  void StopPlayers();

 private:
  // Starts the pulseaudio process in the prepared folder and waits until it answers.
  bool Launch();
  bool WaitUntilAnswering();
  void SetEnvironment();
  void RestoreEnvironment();

  std::optional<TempDir> dir_;
  std::string error_;
  ChildProcess server_;
  std::vector<std::unique_ptr<ChildProcess>> players_;
  struct SavedVariable {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<SavedVariable> savedEnvironment_;
};

}  // namespace qv::test
