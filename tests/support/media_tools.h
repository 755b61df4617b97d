// ffmpeg and ffprobe as the tests' independent judges of AAC: real ADTS streams made from a
// tone, what ffprobe says about a file, and a file decoded back to PCM. Every run is bounded
// in time; an empty answer means the tool is missing or failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv::test {

// How long one run of ffmpeg or ffprobe may take on the short files of the tests.
inline constexpr int kMediaToolTimeoutMs = 30000;

// What ffprobe says about the first stream of a file.
struct ProbedStream {
  std::map<std::string, std::string> fields;  // codec_name, profile, sample_rate, channels, ...
  std::string Field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "<absent>" : it->second;
  }
};
ProbedStream ProbeFirstStream(const std::filesystem::path& file);

// Expects ffprobe to have found an AAC stream of this profile ("LC", "HE-AAC", "HE-AACv2"),
// sample rate and channel count.
void ExpectAacStream(const ProbedStream& probed, const std::string& profile, int rate, int channels);

// The file decoded by ffmpeg to interleaved 16-bit PCM with `channels` channels at `rate`.
std::vector<int16_t> DecodeToPcm(const std::filesystem::path& file, int rate, int channels);

// `seconds` of a 440 Hz sine encoded by ffmpeg's AAC LC encoder at rate / channels / kbps, as
// the bytes of an ADTS stream.
std::vector<uint8_t> EncodeAdtsTone(int seconds, int rate, int channels, int kbps);

}  // namespace qv::test
