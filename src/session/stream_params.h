// The record that describes one stream from ENCODE to STOP, and the preset table it is
// filled from. The session keeps its own copy; every later stage reads only that copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// One row of the preset table. The operator picks a row by its display text and never
// types a rate or bitrate, so every valid combination lives here.
struct EncoderPreset {
  std::string_view displayText;
  int32_t codec;        // 2 = AAC-LC, 1 = HE-AAC (SBR)
  int32_t channels;     // PCM channels captured and fed to the encoder
  int32_t bitrate;      // bits per second
  int32_t sampleRate;   // Hz, capture rate and encoder input rate alike (never resampled)
  int32_t channelMode;  // 1 mono, 2 stereo, 4 parametric stereo (HE-AAC v2)
};

inline constexpr int kPresetCount = 26;
extern const std::array<EncoderPreset, kPresetCount> kEncoderPresets;

// Codec codes of a preset row and of EncoderConfig::codec.
inline constexpr int32_t kCodecAacPlus = 1;
inline constexpr int32_t kCodecAac = 2;
// Channel modes.
inline constexpr int32_t kChannelModeMono = 1;
inline constexpr int32_t kChannelModeStereo = 2;
inline constexpr int32_t kChannelModeParametricStereo = 4;

// The six words handed unchanged to the encoder's Configure.
struct EncoderConfig {
  int32_t sampleRate = 0;
  int32_t channelMode = 0;
  int32_t codec = 0;
  int32_t bitrate = 0;
  int32_t reserved4 = 0;  // must stay 0: the encoder refuses anything else
  int32_t reserved5 = 0;

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

// Destination codes held in StreamParams::type.
enum StreamType : int32_t {
  kStreamRtspUnicast = 0,
  kStreamRtpMulticast = 2,
  kStreamShoutcast = 3,
  kStreamIcecast2 = 5,
  kStreamInvalid = -1,
};

// Encoder output formats.
enum OutputFormat : int32_t {
  kOutputAdts = 0,       // every unit carries its own ADTS header (HTTP family)
  kOutputRawAccessUnits = 4,  // bare access units, AudioSpecificConfig published apart (RTP)
};

// The destination list of the dialog, index by index: 0, 1, 2, 3 -> 0, 2, 3, 5.
StreamType StreamTypeFromDestinationIndex(int index);

// PCM capture format. Derived from the preset, never typed.
struct WaveFormat {
  uint16_t formatTag = 0;  // 1 = PCM
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t extraSize = 0;

  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// Time-to-live of multicast packets when nothing else sets it. 16 keeps the stream inside
// a site's routed network (a value of 1 would not cross the first router, 255 would leak
// everywhere a misconfigured router lets it).
inline constexpr int32_t kDefaultMulticastTtl = 16;

// The web address announced for the RTP family, where no stream URL setting applies.
inline constexpr std::string_view kMakerWebAddress = "https://quorvalet.example.org/";

struct StreamParams {
  int32_t type = kStreamInvalid;
  std::string host;
  std::string user;
  int32_t port = 0;
  std::string fileName;
  std::string password;
  EncoderConfig encoderConfig;
  WaveFormat waveFormat;
  std::string name;
  std::string description;
  std::string genre;
  std::string url;
  std::string title;
  int32_t isPublic = 0;
  int32_t channels = 0;
  int32_t bitsPerSample = 0;
  int32_t outputFormat = kOutputAdts;
  int32_t deviceId = 0;
  // The sound input's back-end key ("pulse:<source>", "alsa:<pcm>") that deviceId stood for
  // when the record was built; capture opens this one, so a device list that changes
  // between retries cannot switch the stream to another input.
  std::string deviceKey;
  int32_t metersOn = 0;
  int32_t multicast = 0;
  int32_t multicastTtl = kDefaultMulticastTtl;
};

// What the dialog's controls hold when ENCODE is pressed; both front ends fill it.
struct DialogValues {
  int destinationIndex = 0;  // 0 RTSP unicast, 1 multicast, 2 SHOUTcast, 3 Icecast2
  std::string url;           // "URL" as typed, scheme prefix and all
  std::string user;
  int port = 0;
  std::string fileName;
  std::string password;
  int presetIndex = 0;
  std::string name;
  std::string description;
  std::string genre;
  std::string title;
  std::string streamUrl;     // metadata settings "Stream URL" (HTTP family only)
  bool directoryListing = false;  // metadata settings "Directory Listing" (HTTP family only)
  int deviceId = 0;
  std::string deviceKey;
  bool metersOn = true;
  int multicastTtl = kDefaultMulticastTtl;
};

// Removes every occurrence of prefix from text (case-sensitive); nothing else is parsed.
std::string RemoveAll(std::string text, std::string_view prefix);

// Derives the PCM capture format for a channel count and sample rate (16 bits per sample).
WaveFormat MakeWaveFormat(int32_t channels, int32_t sampleRate);

// The three start operations. Each returns nullopt for a preset index outside the table.
std::optional<StreamParams> BuildHttpStreamParams(const DialogValues& values);
std::optional<StreamParams> BuildRtspStreamParams(const DialogValues& values);
std::optional<StreamParams> BuildMulticastStreamParams(const DialogValues& values);

}  // namespace qv
