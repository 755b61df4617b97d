// The sound libraries never write into the program's output: their messages go to the log
// function a front end sets, or nowhere.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/sound_input.h"
#include "temp_dir.h"

namespace qv {
namespace {

// Runs body with the process's stderr sent to a file; returns what was written there.
template <typename Body>
std::string CaptureStderr(Body body) {
  const test::TempDir dir("qv_stderr");
  const int file = ::open((dir / "stderr.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return "<no temporary file>";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buffer[4096];
  ::lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(file);
  return text;
}

// Opens inputs that make ALSA complain: a card that does not exist, and the sound-server
// plugin with no server to reach.
void OpenFailingInputs() {
  const PcmFormat stereo{44100, 2, 16};
  for (const char* key : {"alsa:hw:7", "alsa:pulse"}) {
    SoundInput input;
    EXPECT_EQ(input.Open(key, stereo, 4096, [](int, size_t) {}), CaptureError::OpenDevice) << key;
  }
}

TEST(SoundLibraryLog, AlsaMessagesGoToTheLogOrNowhereButNeverToStderr) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/qv-no-server", 1);

  SetSoundLibraryLog(nullptr);
  const std::string quiet = CaptureStderr(OpenFailingInputs);
  EXPECT_EQ(quiet, "");

  std::vector<std::string> lines;
  SetSoundLibraryLog([&lines](const std::string& line) { lines.push_back(line); });
  const std::string logged = CaptureStderr(OpenFailingInputs);
  SetSoundLibraryLog(nullptr);
  EXPECT_EQ(logged, "");
  ASSERT_FALSE(lines.empty());
  bool namesTheCard = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("ALSA: ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    namesTheCard = namesTheCard || line.find("card index for 7") != std::string::npos;
  }
  EXPECT_TRUE(namesTheCard);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace qv
