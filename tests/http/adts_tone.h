// A 440 Hz tone as ADTS-framed AAC, made by ffmpeg, cut into its frames: real stream units for
// the tests against a real server.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::test {

using AdtsFrame = std::vector<uint8_t>;

// The frames of an ADTS stream; stops at the first byte that is not a frame header.
inline std::vector<AdtsFrame> SplitAdts(const std::vector<uint8_t>& data) {
  std::vector<AdtsFrame> frames;
  size_t at = 0;
  while (at + 7 <= data.size() && data[at] == 0xFF && (data[at + 1] & 0xF6) == 0xF0) {
    const size_t length = (static_cast<size_t>(data[at + 3] & 0x03) << 11) | (static_cast<size_t>(data[at + 4]) << 3) |
                          (data[at + 5] >> 5);
    if (length < 7 || at + length > data.size()) break;
    frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return frames;
}

// True when the bytes hold an ADTS frame header followed by a second one where the first
// frame's length says (a listener may join in the middle of a frame).
inline bool ContainsAdtsFrames(const std::vector<uint8_t>& data) {
  for (size_t at = 0; at + 7 <= data.size(); ++at) {
    if (data[at] != 0xFF || (data[at + 1] & 0xF6) != 0xF0) continue;
    const size_t length = (static_cast<size_t>(data[at + 3] & 0x03) << 11) | (static_cast<size_t>(data[at + 4]) << 3) |
                          (data[at + 5] >> 5);
    const size_t next = at + length;
    if (length >= 7 && next + 2 <= data.size() && data[next] == 0xFF && (data[next + 1] & 0xF6) == 0xF0) return true;
  }
  return false;
}

// seconds of tone at sampleRate / channels / kbps; empty when ffmpeg is missing or fails.
inline std::vector<AdtsFrame> MakeAdtsTone(int seconds, int sampleRate, int channels, int kbps) {
  char path[] = "/tmp/qv_tone_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  // ffmpeg on a five-second tone finishes in well under a second; `timeout` bounds it anyway.
  const std::string command = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
                              std::to_string(seconds) + " -ar " + std::to_string(sampleRate) + " -ac " +
                              std::to_string(channels) + " -c:a aac -b:a " + std::to_string(kbps) +
                              "k -f adts " + path;
  const int status = std::system(command.c_str());
  std::vector<uint8_t> data;
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::ifstream in(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(path);
  return SplitAdts(data);
}

}  // namespace qv::test
