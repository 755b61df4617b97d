/*
 * Runs ffprobe and ffmpeg as child processes whose output goes to files, which are read back only
 * after an exit code of 0. Probing and decoding leave those files beside the input, so its folder
 * must be writable; the tone is made in a temporary folder of its own. A failed tool gives an
 * empty result rather than a test failure, so callers must check for one.
 */
#include "media_tools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "process.h"
#include "temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Runs a tool with its output into stdoutPath and its complaints into stderrPath; true when it
// ended with 0 in time.
bool Run(const std::vector<std::string>& argv, const fs::path& stdoutPath, const fs::path& stderrPath) {
  const auto code = RunToEnd(argv, stdoutPath, stderrPath, kMediaToolTimeoutMs);
  return code && *code == 0;
}

}  // namespace

ProbedStream ProbeFirstStream(const fs::path& file) {
  ProbedStream probed;
  const fs::path out = file.string() + ".probe";
  // nw=1 drops the section wrappers, leaving plain key=value lines for the loop below.
  if (!Run({"ffprobe", "-v", "error", "-show_streams", "-of", "default=nw=1", file.string()}, out,
           file.string() + ".probe.err")) {
    return probed;
  }
  std::istringstream lines(ReadTextFile(out));
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=' only, so "TAG:title=a=b" gives the key "TAG:title" and the value
    // "a=b".
    const size_t eq = line.find('=');
    // Streams follow one another: the first one's fields win.
    if (eq != std::string::npos) probed.fields.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return probed;
}

void ExpectAacStream(const ProbedStream& probed, const std::string& profile, int rate, int channels) {
  // EXPECT, not ASSERT: one run reports every mismatch, and a failed probe shows up as "<absent>".
  EXPECT_EQ(probed.Field("codec_name"), "aac");
  EXPECT_EQ(probed.Field("profile"), profile);
  EXPECT_EQ(probed.Field("sample_rate"), std::to_string(rate));
  EXPECT_EQ(probed.Field("channels"), std::to_string(channels));
}

std::vector<int16_t> DecodeToPcm(const fs::path& file, int rate, int channels) {
  const fs::path pcm = file.string() + ".pcm";
  if (!Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-f", "s16le", "-ac",
            std::to_string(channels), "-ar", std::to_string(rate), pcm.string()},
           file.string() + ".ffmpeg.out", file.string() + ".ffmpeg.err")) {
    return {};
  }
  const std::string bytes = ReadTextFile(pcm);
  // Counts samples across all channels: 8 bytes of stereo make 4 values, or 2 frames. An odd last
  // byte is dropped.
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::vector<uint8_t> EncodeAdtsTone(int seconds, int rate, int channels, int kbps) {
  const TempDir dir("qv-tone");
  if (!dir.ok()) return {};
  const fs::path file = dir / "tone.aac";
  if (!Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=" + std::to_string(seconds), "-ar", std::to_string(rate), "-ac",
            std::to_string(channels), "-c:a", "aac", "-b:a", std::to_string(kbps) + "k", "-f", "adts", file.string()},
           dir / "encode.out", dir / "encode.err")) {
    return {};
  }
  return ReadFileBytes(file);
}

}  // namespace qv::test
