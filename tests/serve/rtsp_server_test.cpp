// The built-in RTSP server against real players: ffmpeg and GStreamer's own RTSP client open
// rtsp://127.0.0.1:PORT/live while a feeder thread pushes FDK-encoded tone units in real time,
// and what they record must decode to that tone at the encoder's rate and channel count. Also:
// Digest authentication, a port that is already taken, a stop while players are connected, and
// players that stop reading, which must slow neither the encoder's thread nor the others. And a
// server of several streams: each path's players hear that path's stream and nothing else.
#include "serve/rtsp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "adts.h"
#include "encoder/aac_encoder.h"
#include "encoder/encoder_preset.h"
#include "file_bytes.h"
#include "gst_rtsp_player.h"
#include "loopback_peer.h"
#include "media_tools.h"
#include "platform/deadline.h"
#include "platform/unique_fd.h"
#include "process.h"
#include "rtsp_ask.h"
#include "serve/mount_path.h"
#include "temp_dir.h"
#include "tone.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::FileBytes;
using test::WaitForFileBytes;

constexpr double kToneHz = 440;  // on a bin of the 100-ms blocks at every preset rate
constexpr double kOtherToneHz = 880;  // a second stream's, on a bin too
constexpr double kToneAmplitude = 0.5;
// Encoded once and served in a loop for as long as a test runs.
constexpr int kToneSeconds = 4;
// What each player records.
constexpr int kListenSeconds = 3;
// A player's whole run: connecting, recording, writing out. Far above what it needs.
constexpr int kPlayerTimeoutMs = 20000;
// Time a player gets to end by itself (after SIGINT, or after the server closed on it).
constexpr int kPlayerExitMs = 10000;
// How long players stay frozen in the stall test.
constexpr auto kStall = 4s;
// The longest PushUnit call allowed. A push that waited for a frozen player would take seconds
// (the whole stall); a non-blocking one takes microseconds. The bound leaves room for a slow,
// loaded machine and a sanitizer build.
constexpr double kLongestPushMs = 250;
constexpr int kPcmBytesPerSample = 2;

double MsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// FDK-encoded units of a tone, in the encoder's ADTS or raw form, and the format the server
// is told about.
struct EncodedTone {
  std::vector<std::vector<uint8_t>> units;
  RtspServerFormat format;
};

EncodedTone EncodeTone(int presetIndex, bool adts, double hz = kToneHz) {
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(presetIndex)];
  EncodedTone tone;
  AacEncoder encoder;
  encoder.SetUnitHandler([&tone](std::span<const uint8_t> unit) {
    tone.units.emplace_back(unit.begin(), unit.end());
    return true;
  });
  const EncoderConfig config{preset.sampleRate, preset.channelMode, preset.codec, preset.bitrate};
  size_t blockBytes = 0;
  if (!encoder.Create(preset.sampleRate, preset.channels, 16) || !encoder.Configure(config) ||
      !encoder.SetOutputFormat(adts ? kOutputAdts : kOutputRawAccessUnits) || !encoder.GetInputBlockSize(blockBytes) ||
      !encoder.Encode(test::PcmBytes(
          test::TonePcm(preset.sampleRate, preset.channels, kToneSeconds, kToneAmplitude, hz)))) {
    return {};
  }
  tone.format.adts = adts;
  tone.format.audioSpecificConfig = encoder.ConfigString();
  tone.format.sampleRate = preset.sampleRate;
  tone.format.channels = preset.channels;
  tone.format.samplesPerUnit =
      static_cast<uint32_t>(blockBytes / (static_cast<size_t>(preset.channels) * kPcmBytesPerSample));
  return tone;
}

// The encoder's thread as the session runs it: one unit after the other at the pace of the
// audio, the tone over and over, each push timed. Into the given stream, or without an index
// as a server of one stream is fed.
class UnitFeeder {
 public:
  UnitFeeder(RtspServer& server, const EncodedTone& tone, std::optional<size_t> stream = std::nullopt)
      : server_(server), tone_(tone), stream_(stream) {
    thread_ = std::thread([this] { Run(); });
  }
  ~UnitFeeder() {
    stop_ = true;
    thread_.join();
  }
  UnitFeeder(const UnitFeeder&) = delete;
  UnitFeeder& operator=(const UnitFeeder&) = delete;

  // The longest push so far, a push still under way included.
  double LongestPushMs() const {
    const int64_t started = pushStartedUs_.load();
    const int64_t running = started == 0 ? 0 : NowUs() - started;
    return static_cast<double>(std::max(longestPushUs_.load(), running)) / 1000.0;
  }

 private:
  void Run() {
    const auto start = Clock::now();
    const auto unitTime = std::chrono::duration<double>(static_cast<double>(tone_.format.samplesPerUnit) /
                                                         tone_.format.sampleRate);
    for (uint64_t i = 0; !stop_; ++i) {
      const auto& unit = tone_.units[i % tone_.units.size()];
      const int64_t before = NowUs();
      pushStartedUs_ = before;
      if (stream_) {
        server_.PushUnit(*stream_, unit);
      } else {
        server_.PushUnit(unit);
      }
      pushStartedUs_ = 0;
      longestPushUs_ = std::max(longestPushUs_.load(), NowUs() - before);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(unitTime * (i + 1)));
    }
  }

  static int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  }

  RtspServer& server_;
  const EncodedTone& tone_;
  const std::optional<size_t> stream_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longestPushUs_{0};
  std::atomic<int64_t> pushStartedUs_{0};  // when the push under way began; 0 between pushes
  std::thread thread_;
};

RtspServerConfig LoopbackConfig(const std::string& user = "", const std::string& password = "") {
  RtspServerConfig config;
  config.port = 0;
  config.bindAddress = "127.0.0.1";
  config.user = user;
  config.password = password;
  return config;
}

std::string LiveUrl(int port, const std::string& credentials = "") {
  return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port) + "/live";
}

// ffmpeg as a player: `seconds` of the stream, the AAC copied as it came into an ADTS file.
std::vector<std::string> FfmpegCopy(const std::string& url, const char* transport, int seconds, const fs::path& out) {
  return {"ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", transport, "-i", url, "-t", std::to_string(seconds),
          "-c", "copy", "-f", "adts", "-y", out.string()};
}

// ffmpeg as a listener: the stream decoded to 16-bit PCM, each packet written at once.
std::vector<std::string> FfmpegDecode(const std::string& url, int seconds, const fs::path& out, int rate,
                                      int channels) {
  return {"ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", "tcp", "-i", url, "-t", std::to_string(seconds),
          "-f", "s16le", "-ac", std::to_string(channels), "-ar", std::to_string(rate), "-flush_packets", "1", "-y",
          out.string()};
}

// Runs a player to its end within kPlayerTimeoutMs; its exit code, or -1 when it overran.
int RunPlayer(const std::vector<std::string>& argv, const fs::path& log) {
  const auto code = test::RunToEnd(argv, log, log.string() + ".err", kPlayerTimeoutMs);
  return code ? *code : -1;
}

// Every channel of the PCM carries the tone, clean and at the level it was encoded with; and
// when the length is known, it lasts that long (give or take 0.3 s).
void ExpectTone(const std::vector<int16_t>& pcm, int rate, int channels, const std::string& what,
                int expectedSeconds = 0, double hz = kToneHz) {
  for (int channel = 0; channel < channels; ++channel) {
    const test::ToneReading tone = test::MeasureTone(pcm, channels, channel, rate, hz);
    if (expectedSeconds > 0) {
      EXPECT_NEAR(static_cast<double>(tone.blocks), expectedSeconds * 10, 3) << what;
    }
    EXPECT_GE(tone.blocks, 10u) << what << ": too little audio";
    EXPECT_GT(tone.toneShare, 0.9) << what << ", channel " << channel;
    EXPECT_NEAR(tone.amplitude, kToneAmplitude, 0.05) << what << ", channel " << channel;
  }
}

// ---------------------------------------------------------------------------------------------
// What players hear: the encoder's own units, described so that a player decodes them, for
// ADTS and raw units, AAC-LC and HE-AAC, over both transports.

struct ServeRow {
  const char* name;
  int preset;
  bool adts;
  const char* transport;  // the player's: "tcp" (interleaved) or "udp"
  const char* profile;    // as ffprobe names it
  int channels;           // what the decoder puts out
};

void PrintTo(const ServeRow& row, std::ostream* os) { *os << row.name; }

class RtspServerServeTest : public ::testing::TestWithParam<ServeRow> {};

TEST_P(RtspServerServeTest, PlayerRecordsTheEncodedToneAtTheEncodersFormat) {
  const ServeRow& row = GetParam();
  const EncodedTone tone = EncodeTone(row.preset, row.adts);
  ASSERT_GT(tone.units.size(), 20u);
  test::TempDir dir("qv-rtsp-server");
  ASSERT_TRUE(dir.ok());

  RtspServer server;
  RtspServerConfig config = LoopbackConfig();
  // Shorter than the player listens: a player that plays keeps its connection however quiet
  // it is on it.
  config.requestTimeoutMs = 2000;
  ASSERT_EQ(server.Start(config, tone.format), RtspServer::StartResult::Started);
  UnitFeeder feeder(server, tone);
  const fs::path recording = dir / "heard.aac";
  const int exitCode = RunPlayer(FfmpegCopy(LiveUrl(server.port()), row.transport, kListenSeconds, recording),
                                 dir / "ffmpeg.log");
  ASSERT_EQ(exitCode, 0) << test::ReadTextFile(dir / "ffmpeg.log.err");

  // The stream as the SDP and the packets described it, judged by an independent decoder.
  const int rate = tone.format.sampleRate;
  test::ExpectAacStream(test::ProbeFirstStream(recording), row.profile, rate, row.channels);
  // The player stopped after kListenSeconds by the packets' timestamps: as much audio as that
  // came, so the timestamps advance by one unit's samples per unit.
  ExpectTone(test::DecodeToPcm(recording, rate, row.channels), rate, row.channels, row.name, kListenSeconds);
  EXPECT_LT(feeder.LongestPushMs(), kLongestPushMs);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RtspServerServeTest,
    ::testing::Values(ServeRow{"LcStereoAdtsTcp", 11, true, "tcp", "LC", 2},
                      ServeRow{"LcStereoRawUdp", 11, false, "udp", "LC", 2},
                      ServeRow{"LcMono24kRawTcp", 0, false, "tcp", "LC", 1},
                      ServeRow{"HeAacStereoAdtsTcp", 22, true, "tcp", "HE-AAC", 2},
                      ServeRow{"HeAacV2RawTcp", 25, false, "tcp", "HE-AACv2", 2}),
    [](const ::testing::TestParamInfo<ServeRow>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Two GStreamer players at once, one over TCP and one over UDP, share the one pipeline and
// both get the whole stream.

TEST(RtspServerPlayersTest, TwoGStreamerPlayersAtOnceBothGetTheStream) {
  const EncodedTone tone = EncodeTone(11, true);
  ASSERT_GT(tone.units.size(), 20u);
  test::TempDir dir("qv-rtsp-server");
  ASSERT_TRUE(dir.ok());
  RtspServer server;
  ASSERT_EQ(server.Start(LoopbackConfig(), tone.format), RtspServer::StartResult::Started);
  UnitFeeder feeder(server, tone);

  const char* transports[] = {"tcp", "udp"};
  test::ChildProcess players[2];
  for (int i = 0; i < 2; ++i) {
    const std::string name = std::string("gst-") + transports[i];
    ASSERT_TRUE(players[i].Start(test::GstRtspPlayer(LiveUrl(server.port()), transports[i], dir / (name + ".aac")),
                                 dir / (name + ".log")));
  }
  // Both are receiving at the same time: each file grows to a second of audio (8 kB at 64 kbps).
  for (const char* transport : transports) {
    EXPECT_TRUE(WaitForFileBytes(dir / (std::string("gst-") + transport + ".aac"), 8000, 15s)) << transport;
  }
  // Then both record on, each until it holds kListenSeconds of audio.
  for (const char* transport : transports) {
    EXPECT_TRUE(WaitForFileBytes(dir / (std::string("gst-") + transport + ".aac"), 8000 * kListenSeconds, 15s))
        << transport;
  }
  for (int i = 0; i < 2; ++i) {
    players[i].Signal(SIGINT);
    const fs::path log = dir / (std::string("gst-") + transports[i] + ".log");
    EXPECT_EQ(players[i].WaitExit(kPlayerExitMs), 0)
        << transports[i] << ":\n" << test::ReadTextFile(log);
  }
  for (const char* transport : transports) {
    const std::string name = std::string("gst-") + transport;
    const std::vector<uint8_t> heard = test::ReadFileBytes(dir / (name + ".aac"));
    const test::AdtsHeader header = test::FirstAdtsHeader(heard);
    EXPECT_EQ(header.sampleRate, 44100) << name;
    EXPECT_EQ(header.channelConfig, 2) << name;
    // Every unit arrived whole: the file is one unbroken run of frames.
    EXPECT_EQ(test::SplitAdts(heard).size(), header.frames) << name;
    ExpectTone(test::DecodeToPcm(dir / (name + ".aac"), 44100, 2), 44100, 2, name);
  }
}

// ---------------------------------------------------------------------------------------------
// A server of several streams, as one per output: each path's player hears that path's
// encoder, at its format, and none of another stream's units.

struct StreamsRow {
  const char* name;
  int presets[2];
  bool adts[2];
  int rates[2];
  int channels[2];
};

void PrintTo(const StreamsRow& row, std::ostream* os) { *os << row.name; }

class RtspServerStreamsTest : public ::testing::TestWithParam<StreamsRow> {};

// The SDP line players read a stream's clock rate and channels from.
std::string RtpMap(int rate, int channels) {
  return "a=rtpmap:96 MPEG4-GENERIC/" + std::to_string(rate) + "/" + std::to_string(channels) + "\r\n";
}

TEST_P(RtspServerStreamsTest, EachPathsPlayerHearsItsOwnStreamOnly) {
  const StreamsRow& row = GetParam();
  // A tone of its own per stream: a unit of the other stream in a player's audio shows as the
  // other tone (or, across formats, as audio broken up and too short).
  const double hz[2] = {kToneHz, kOtherToneHz};
  const EncodedTone tones[2] = {EncodeTone(row.presets[0], row.adts[0], hz[0]),
                                EncodeTone(row.presets[1], row.adts[1], hz[1])};
  for (const EncodedTone& tone : tones) ASSERT_GT(tone.units.size(), 20u);
  test::TempDir dir("qv-rtsp-server");
  ASSERT_TRUE(dir.ok());

  RtspServer server;
  const RtspServerStream streams[] = {{"/live", tones[0].format}, {MountPathForOutput("mobile"), tones[1].format}};
  ASSERT_EQ(server.Start(LoopbackConfig(), streams), RtspServer::StartResult::Started);
  const std::string origin = "rtsp://127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(server.streamCount(), 2u);
  EXPECT_EQ(server.PlayerUrl(0), origin + "/live");
  EXPECT_EQ(server.PlayerUrl(), origin + "/live");
  EXPECT_EQ(server.PlayerUrl(1), origin + "/mobile");
  EXPECT_EQ(server.PlayerUrl(2), "");

  UnitFeeder feeders[] = {{server, tones[0], 0}, {server, tones[1], 1},
                          // Units for a stream the server does not have: they must reach no one,
                          // neither stream 0 (an index taken round) nor stream 1 (one clamped).
                          {server, tones[1], 2}};

  // What a player reads first: each path describes its own stream.
  for (size_t i = 0; i < 2; ++i) {
    UniqueFd fd;
    ASSERT_TRUE(test::ConnectLoopback(fd, server.port(), 2000));
    const std::string answer = test::AskRtsp(
        fd.get(), "DESCRIBE " + server.PlayerUrl(i) + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    EXPECT_EQ(answer.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find(RtpMap(row.rates[i], row.channels[i])), std::string::npos) << streams[i].mountPath << ":\n"
                                                                                     << answer;
  }

  // A player on each path at once, each recording its stream.
  test::ChildProcess players[2];
  for (size_t i = 0; i < 2; ++i) {
    const std::string name = "player" + std::to_string(i);
    ASSERT_TRUE(players[i].Start(FfmpegCopy(server.PlayerUrl(i), "tcp", kListenSeconds, dir / (name + ".aac")),
                                 dir / (name + ".log")));
  }
  for (size_t i = 0; i < 2; ++i) {
    const std::string name = "player" + std::to_string(i);
    SCOPED_TRACE(streams[i].mountPath);
    ASSERT_EQ(players[i].WaitExit(kPlayerTimeoutMs), 0) << test::ReadTextFile(dir / (name + ".log"));
    const fs::path recording = dir / (name + ".aac");
    test::ExpectAacStream(test::ProbeFirstStream(recording), "LC", row.rates[i], row.channels[i]);
    const std::vector<int16_t> pcm = test::DecodeToPcm(recording, row.rates[i], row.channels[i]);
    // As long as the player listened: no other units took a place on this stream's clock.
    ExpectTone(pcm, row.rates[i], row.channels[i], name, kListenSeconds, hz[i]);
    for (int channel = 0; channel < row.channels[i]; ++channel) {
      EXPECT_LT(test::MeasureTone(pcm, row.channels[i], channel, row.rates[i], hz[1 - i]).toneShare, 0.01)
          << "the other stream's tone, channel " << channel;
    }
  }
  for (const UnitFeeder& feeder : feeders) EXPECT_LT(feeder.LongestPushMs(), kLongestPushMs);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RtspServerStreamsTest,
    ::testing::Values(
        // Output 1 at 44.1 kHz stereo in ADTS, a second output at 24 kHz mono in raw units.
        StreamsRow{"StereoAdtsAndMono24kRaw", {11, 0}, {true, false}, {44100, 24000}, {2, 1}},
        // Alike in everything but their tones: a unit of the other stream would play.
        StreamsRow{"TwoAlike", {11, 11}, {true, true}, {44100, 44100}, {2, 2}}),
    [](const ::testing::TestParamInfo<StreamsRow>& row) { return std::string(row.param.name); });

// A path the server has no stream at is not found, however close to one it comes; the
// description of a stream is asked for by its exact path.
TEST(RtspServerStreamsPathTest, APathWithoutAStreamIsNotFound) {
  RtspServer server;
  const RtspServerStream streams[] = {{"/live", RtspServerFormat{}}, {"/mobile", RtspServerFormat{}}};
  ASSERT_EQ(server.Start(LoopbackConfig(), streams), RtspServer::StartResult::Started);
  const std::string origin = "rtsp://127.0.0.1:" + std::to_string(server.port());
  for (const char* path : {"/other", "/", "/liv", "/live2", "/LIVE", "/live/mobile", "/mobile/x", "/output"}) {
    UniqueFd fd;
    ASSERT_TRUE(test::ConnectLoopback(fd, server.port(), 2000));
    const std::string answer = test::AskRtsp(
        fd.get(), "DESCRIBE " + origin + path + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    EXPECT_EQ(answer.rfind("RTSP/1.0 404 Not Found\r\n", 0), 0u) << path << ":\n" << answer;
  }
}

// A list of streams the server cannot serve is refused as a whole, and what ran before stops.
TEST(RtspServerStreamsPathTest, ListsThatCannotBeServedAreRefusedAndNothingRuns) {
  const RtspServerFormat adts;
  RtspServerFormat rawWithoutConfig;
  rawWithoutConfig.adts = false;
  struct Row {
    const char* name;
    std::vector<RtspServerStream> streams;
    RtspServer::StartResult expected;
  };
  const Row rows[] = {
      {"no stream", {}, RtspServer::StartResult::Failed},
      {"a path twice", {{"/live", adts}, {"/mobile", adts}, {"/live", adts}}, RtspServer::StartResult::Failed},
      {"no leading slash", {{"/live", adts}, {"mobile", adts}}, RtspServer::StartResult::Failed},
      {"no path", {{"", adts}}, RtspServer::StartResult::Failed},
      {"the root", {{"/", adts}}, RtspServer::StartResult::Failed},
      {"two segments", {{"/live", adts}, {"/live/2", adts}}, RtspServer::StartResult::Failed},
      {"a space", {{"/mobile 2", adts}}, RtspServer::StartResult::Failed},
      {"a query", {{"/live?x", adts}}, RtspServer::StartResult::Failed},
      {"a dot segment", {{"/..", adts}}, RtspServer::StartResult::Failed},
      {"one format that cannot be described", {{"/live", adts}, {"/mobile", rawWithoutConfig}},
       RtspServer::StartResult::Failed},
      {"every character a path may have", {{"/live", adts}, {"/Az09._~-", adts}}, RtspServer::StartResult::Started},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RtspServer server;
    ASSERT_EQ(server.Start(LoopbackConfig(), adts), RtspServer::StartResult::Started);
    const int before = server.port();
    ASSERT_EQ(server.Start(LoopbackConfig(), row.streams), row.expected);
    UniqueFd probe;
    if (row.expected == RtspServer::StartResult::Failed) {
      EXPECT_FALSE(server.running());
      EXPECT_EQ(server.port(), 0);
      EXPECT_EQ(server.streamCount(), 0u);
      EXPECT_EQ(server.PlayerUrl(0), "");
      EXPECT_FALSE(test::ConnectLoopback(probe, before, 1000)) << "the server that ran before still listens";
      server.PushUnit(0, std::vector<uint8_t>(100, 0xFF));
    } else {
      ASSERT_EQ(server.streamCount(), row.streams.size());
      for (size_t i = 0; i < row.streams.size(); ++i) {
        EXPECT_EQ(server.PlayerUrl(i), "rtsp://127.0.0.1:" + std::to_string(server.port()) + row.streams[i].mountPath);
      }
      EXPECT_TRUE(test::ConnectLoopback(probe, server.port(), 2000));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// With a user and password set, only a player that gives both gets the stream.

TEST(RtspServerAuthTest, OnlyAPlayerWithTheCredentialsGetsTheStream) {
  const EncodedTone tone = EncodeTone(11, false);
  ASSERT_GT(tone.units.size(), 20u);
  test::TempDir dir("qv-rtsp-server");
  ASSERT_TRUE(dir.ok());
  RtspServer server;
  ASSERT_EQ(server.Start(LoopbackConfig("talvo", "s3cret"), tone.format), RtspServer::StartResult::Started);
  UnitFeeder feeder(server, tone);

  struct Row {
    const char* name;
    const char* credentials;
    bool plays;
  };
  const Row rows[] = {
      {"none", "", false},
      {"wrong password", "talvo:guess@", false},
      {"wrong user", "someone:s3cret@", false},
      {"right", "talvo:s3cret@", true},
  };
  for (const Row& row : rows) {
    const fs::path recording = dir / (std::string(row.name) + ".aac");
    const fs::path log = dir / (std::string(row.name) + ".log");
    const int exitCode = RunPlayer(FfmpegCopy(LiveUrl(server.port(), row.credentials), "tcp", 2, recording), log);
    const std::string complaints = test::ReadTextFile(log.string() + ".err");
    if (row.plays) {
      EXPECT_EQ(exitCode, 0) << row.name << ": " << complaints;
      // The status text, not the bare number: the port in ffmpeg's "Input #0" line may hold it.
      EXPECT_EQ(complaints.find("401 Unauthorized"), std::string::npos) << row.name << ": " << complaints;
      ExpectTone(test::DecodeToPcm(recording, 44100, 2), 44100, 2, row.name);
    } else {
      EXPECT_NE(exitCode, 0) << row.name;
      EXPECT_NE(complaints.find("401 Unauthorized"), std::string::npos) << row.name << ": " << complaints;
      EXPECT_EQ(FileBytes(recording), 0u) << row.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Start's answers, and what a server that did not start shows.

TEST(RtspServerStartTest, PortInUseAndUnusableFormatsAreReportedAndNothingRuns) {
  test::LoopbackListener taken;
  ASSERT_TRUE(taken.ok());
  const RtspServerFormat adts;
  RtspServerFormat rawWithoutConfig;
  rawWithoutConfig.adts = false;
  RtspServerFormat rawWithBadConfig = rawWithoutConfig;
  rawWithBadConfig.audioSpecificConfig = "12G0";
  RtspServerFormat noChannels;
  noChannels.channels = 0;
  RtspServerFormat noStep;
  noStep.samplesPerUnit = 0;

  struct Row {
    const char* name;
    std::string bindAddress;
    int port;
    RtspServerFormat format;
    RtspServer::StartResult expected;
  };
  const Row rows[] = {
      {"port taken on the same address", "127.0.0.1", taken.port(), adts, RtspServer::StartResult::PortInUse},
      {"port taken, every interface asked for", "", taken.port(), adts, RtspServer::StartResult::PortInUse},
      {"raw units without a config", "127.0.0.1", 0, rawWithoutConfig, RtspServer::StartResult::Failed},
      {"raw units with a config that is not hex", "127.0.0.1", 0, rawWithBadConfig, RtspServer::StartResult::Failed},
      {"no channels", "127.0.0.1", 0, noChannels, RtspServer::StartResult::Failed},
      {"no samples per unit", "127.0.0.1", 0, noStep, RtspServer::StartResult::Failed},
      {"port out of range", "127.0.0.1", 70000, adts, RtspServer::StartResult::Failed},
  };
  for (const Row& row : rows) {
    RtspServer server;
    RtspServerConfig config = LoopbackConfig();
    config.bindAddress = row.bindAddress;
    config.port = row.port;
    EXPECT_EQ(server.Start(config, row.format), row.expected) << row.name;
    EXPECT_FALSE(server.running()) << row.name;
    EXPECT_EQ(server.port(), 0) << row.name;
    EXPECT_EQ(server.PlayerUrl(), "") << row.name;
    // Pushing into a server that is not running goes nowhere and does not fail.
    server.PushUnit(std::vector<uint8_t>(100, 0xFF));
  }
  // The listener still has its port: the refused Starts took nothing from it.
  UniqueFd client;
  EXPECT_TRUE(test::ConnectLoopback(client, taken.port(), 2000));
  EXPECT_TRUE(taken.Accept(2000).valid());
}

TEST(RtspServerStartTest, StartBindsAndShowsTheAddressStopFreesThePort) {
  RtspServer server;
  RtspServerConfig config = LoopbackConfig();
  config.mountPath = "radio";
  ASSERT_EQ(server.Start(config, RtspServerFormat{}), RtspServer::StartResult::Started);
  EXPECT_TRUE(server.running());
  const int port = server.port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(server.PlayerUrl(), "rtsp://127.0.0.1:" + std::to_string(port) + "/radio");
  // Something listens there while it runs.
  UniqueFd probe;
  EXPECT_TRUE(test::ConnectLoopback(probe, port, 2000));
  probe.reset();

  // The same port again: Start stops the running server first, so the port is free for it.
  config.port = port;
  config.mountPath = "/live";
  ASSERT_EQ(server.Start(config, RtspServerFormat{}), RtspServer::StartResult::Started);
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.PlayerUrl(), "rtsp://127.0.0.1:" + std::to_string(port) + "/live");

  server.Stop();
  server.Stop();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.PlayerUrl(), "");
  // Stopped means closed: nothing accepts on the port any more.
  EXPECT_FALSE(test::ConnectLoopback(probe, port, 1000));

}

// A connect to ip:port (a loopback address) that completes within waitMs.
bool ConnectTo(const char* ip, int port, UniqueFd& fd, int waitMs = 2000) {
  fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (!fd || ::inet_pton(AF_INET, ip, &to.sin_addr) != 1) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    return false;
  }
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// An open server (no login) goes on the network only when the operator names an address for
// it; with a login, or an address given, it listens where it is told. 127.0.0.2 stands for
// "another interface": it reaches a socket bound to every interface, not one bound to
// 127.0.0.1.
TEST(RtspServerStartTest, WithoutAnAddressOnlyAServerWithALoginListensBeyondThisMachine) {
  char hostName[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(hostName, sizeof hostName - 1), 0);
  const std::string thisHost = hostName;
  struct Row {
    const char* name;
    const char* address;
    bool login;
    bool reachableFromElsewhere;
    std::string shownHost;
  };
  const Row rows[] = {
      {"open, no address", "", false, false, "127.0.0.1"},
      {"login, no address", "", true, true, thisHost},
      {"open, every interface asked for", "0.0.0.0", false, true, thisHost},
      {"login, this machine asked for", "127.0.0.1", true, false, "127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RtspServer server;
    RtspServerConfig config = row.login ? LoopbackConfig("listener", "secret") : LoopbackConfig();
    config.bindAddress = row.address;
    ASSERT_EQ(server.Start(config, RtspServerFormat{}), RtspServer::StartResult::Started);
    const int port = server.port();
    EXPECT_EQ(server.PlayerUrl(), "rtsp://" + row.shownHost + ":" + std::to_string(port) + "/live");
    UniqueFd probe;
    EXPECT_TRUE(ConnectTo("127.0.0.1", port, probe));
    EXPECT_EQ(ConnectTo("127.0.0.2", port, probe), row.reachableFromElsewhere);
  }
  EXPECT_EQ(ListenAddress("", false), "127.0.0.1");
  EXPECT_EQ(ListenAddress("", true), "0.0.0.0");
  EXPECT_EQ(ListenAddress("192.0.2.7", false), "192.0.2.7");
}

// ---------------------------------------------------------------------------------------------
// Connections that would hold the server's places (and the process's descriptors): more than
// the cap, and connections that never finish a request.

// Whether the server closed the connection (an orderly end or a reset) within waitMs.
bool ClosedWithin(int fd, int waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) == 1) {
      char byte = 0;
      const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      continue;  // an answer, read and dropped
    }
    if (left <= 0) return false;
  }
}

bool SendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The server's answer to one request, up to its blank line; empty on time-out.
std::string ReadAnswer(int fd, int waitMs) {
  std::string answer;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (answer.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}

TEST(RtspServerLimitsTest, ConnectionsPastTheCapCloseAtOnceAndIdleOnesWhenTheirRequestTimeIsUp) {
  constexpr int kCap = 3;
  constexpr int kConnections = 8;
  constexpr int kRequestMs = 3000;
  RtspServer server;
  RtspServerConfig config = LoopbackConfig();
  config.maxPlayers = kCap;
  config.requestTimeoutMs = kRequestMs;
  ASSERT_EQ(server.Start(config, RtspServerFormat{}), RtspServer::StartResult::Started);
  const int port = server.port();
  const std::string options = "OPTIONS " + LiveUrl(port) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";

  const auto opened = Clock::now();
  std::vector<UniqueFd> connections(kConnections);
  for (UniqueFd& c : connections) ASSERT_TRUE(test::ConnectLoopback(c, port, 2000));
  // The excess is closed as it is accepted, long before anyone's request time is up: the
  // closes are waited for (within a fraction of that time), then what is still open is kept.
  std::vector<bool> closed(kConnections, false);
  int closedAtOnce = 0;
  const auto closesDeadline = opened + std::chrono::milliseconds(kRequestMs / 2);
  while (closedAtOnce < kConnections - kCap && Clock::now() < closesDeadline) {
    for (int i = 0; i < kConnections; ++i) {
      if (!closed[i] && ClosedWithin(connections[i].get(), 0)) {
        closed[i] = true;
        ++closedAtOnce;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  std::vector<UniqueFd> kept;
  for (int i = 0; i < kConnections; ++i) {
    if (!closed[i] && !ClosedWithin(connections[i].get(), 0)) kept.push_back(std::move(connections[i]));
  }
  ASSERT_EQ(closedAtOnce, kConnections - kCap);
  ASSERT_EQ(kept.size(), static_cast<size_t>(kCap));

  // The places held are real players' places: an answer comes, and a second request gets one
  // too; half a request and silence only hold their place until the request time is up.
  ASSERT_TRUE(SendText(kept[0].get(), options));
  EXPECT_EQ(ReadAnswer(kept[0].get(), 2000).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
  ASSERT_TRUE(SendText(kept[1].get(), "OPTIONS " + LiveUrl(port) + " RTSP/1.0\r\nCSe"));
  for (size_t i = 1; i < kept.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i) + " (half a request, or none)");
    EXPECT_TRUE(ClosedWithin(kept[i].get(), kRequestMs + 5000));
    EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(kRequestMs - 500));
  }
  // The one that was answered got its time again from the answer; it does not play, so it
  // goes too.
  EXPECT_TRUE(ClosedWithin(kept[0].get(), kRequestMs + 5000));

  // The places are free again.
  UniqueFd late;
  ASSERT_TRUE(test::ConnectLoopback(late, port, 2000));
  ASSERT_TRUE(SendText(late.get(), options));
  EXPECT_EQ(ReadAnswer(late.get(), 2000).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
}

// With every descriptor of the process in use, the server cannot accept what waits in its
// queue, and the queue keeps the socket readable: a loop that tried again at once would take a
// core for as long as the shortage lasts. It pauses instead, and takes the waiting connection
// once descriptors are free again.
// It measures this process's CPU time: "Measured" in the suite's name puts it under the build's
// cpu_measure lock.
TEST(RtspServerLimitsMeasured, RunningOutOfDescriptorsPausesListeningInsteadOfSpinning) {
  RtspServer server;
  ASSERT_EQ(server.Start(LoopbackConfig(), RtspServerFormat{}), RtspServer::StartResult::Started);
  const int port = server.port();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
  rlimit tight = saved;
  tight.rlim_cur = open + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Clients until this process has no descriptor left; the server's accepts take their share
  // until then, and the last connections wait in its queue.
  std::vector<UniqueFd> clients;
  for (;;) {
    UniqueFd client;
    const bool connected = test::ConnectLoopback(client, port, 1000);
    if (!client) break;
    if (connected) clients.push_back(std::move(client));
    if (clients.size() > 64) break;
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto since = Clock::now();
  std::this_thread::sleep_for(2s);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                     seconds(before.ru_stime);
  const double share = cpu / std::chrono::duration<double>(Clock::now() - since).count();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::printf("[ measured ] %zu connections at the descriptor limit: CPU %.0f %% of a core\n", clients.size(),
              share * 100);
  ASSERT_FALSE(clients.empty());
  // A spinning loop takes a whole core; a paused one next to nothing.
  EXPECT_LT(share, 0.3);

  // With descriptors to spare again, the connection that waited is served.
  ASSERT_TRUE(SendText(clients.back().get(), "OPTIONS " + LiveUrl(port) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  EXPECT_EQ(ReadAnswer(clients.back().get(), 3000).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Players that stop reading. A player on a frozen machine or a congested link must slow
// neither the encoder's thread nor the other players, and Stop must still end promptly and
// close every connection.

// A player that goes silent part way: after DESCRIBE (the server has set the pipeline up and
// waits for it to play), or after PLAY, never reading again with a tiny receive window, so
// the server's sends to it back up within a second or two.
class StalledPlayer {
 public:
  static constexpr int kReceiveBufferBytes = 2048;

  // Connects and asks for the description; true when it came (200 with a track).
  bool Describe(const std::string& url) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int size = kReceiveBufferBytes;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    const sockaddr_in to = test::LoopbackAddress(port);
    if (!fd_ || ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
    const std::string describe = Ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    const size_t control = describe.rfind("a=control:");
    if (describe.rfind("RTSP/1.0 200", 0) != 0 || control == std::string::npos) return false;
    track_ = describe.substr(control + 10, describe.find("\r\n", control) - control - 10);
    if (track_.rfind("rtsp://", 0) != 0) track_ = url + "/" + track_;
    return true;
  }

  // DESCRIBE, SETUP (interleaved) and PLAY; true when PLAY was answered 200.
  bool Play(const std::string& url) {
    if (!Describe(url)) return false;
    const std::string& track = track_;
    const std::string setup = Ask("SETUP " + track +
                                  " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    const size_t at = setup.find("Session: ");
    if (setup.rfind("RTSP/1.0 200", 0) != 0 || at == std::string::npos) return false;
    const std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    const std::string play =
        Ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\nRange: npt=0-\r\n\r\n");
    return play.rfind("RTSP/1.0 200", 0) == 0;
  }

 private:
  std::string Ask(const std::string& request) { return test::AskRtsp(fd_.get(), request); }

  UniqueFd fd_;
  std::string track_;
};

// The bound on players is the server's: players of every stream count toward it together.
TEST(RtspServerStreamsLimitsTest, PlayersOfEveryPathCountTowardTheOneCap) {
  const EncodedTone tones[2] = {EncodeTone(11, true), EncodeTone(0, false)};
  for (const EncodedTone& tone : tones) ASSERT_GT(tone.units.size(), 20u);
  RtspServer server;
  RtspServerConfig config = LoopbackConfig();
  config.maxPlayers = 2;
  const RtspServerStream streams[] = {{"/live", tones[0].format}, {"/mobile", tones[1].format}};
  ASSERT_EQ(server.Start(config, streams), RtspServer::StartResult::Started);
  UnitFeeder feeders[] = {{server, tones[0], 0}, {server, tones[1], 1}};

  StalledPlayer players[2];
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(players[i].Play(server.PlayerUrl(i))) << server.PlayerUrl(i);
  // One player on each path fills the places of both.
  UniqueFd third;
  ASSERT_TRUE(test::ConnectLoopback(third, server.port(), 2000));
  EXPECT_TRUE(ClosedWithin(third.get(), 2000));
}

TEST(RtspServerStallTest, FrozenPlayersSlowNeitherTheEncoderNorOtherPlayersAndStopStaysBounded) {
  const EncodedTone tone = EncodeTone(11, true);
  ASSERT_GT(tone.units.size(), 20u);
  test::TempDir dir("qv-rtsp-server");
  ASSERT_TRUE(dir.ok());
  RtspServer server;
  ASSERT_EQ(server.Start(LoopbackConfig(), tone.format), RtspServer::StartResult::Started);
  UnitFeeder feeder(server, tone);
  const std::string url = LiveUrl(server.port());

  // First a player that described the stream and went silent, alone: the pipeline is set up
  // but nobody plays it, so nothing takes the units, and the queue in front of it must drop
  // the oldest rather than hold the encoder's thread.
  StalledPlayer silentAfterDescribe;
  ASSERT_TRUE(silentAfterDescribe.Describe(url));
  std::this_thread::sleep_for(3s);
  EXPECT_LT(feeder.LongestPushMs(), kLongestPushMs) << "with a player that never played";
  // Then one that plays and never reads.
  StalledPlayer stalled;
  ASSERT_TRUE(stalled.Play(url));

  // Then a listener and a second ffmpeg that gets frozen by SIGSTOP once it plays.
  constexpr int kRate = 44100, kChannels = 2;
  constexpr uintmax_t kPcmBytesPerSecond = kRate * kChannels * kPcmBytesPerSample;
  const fs::path heard = dir / "listener.pcm";
  const fs::path frozenOut = dir / "frozen.pcm";
  test::ChildProcess listener, frozen;
  ASSERT_TRUE(listener.Start(FfmpegDecode(url, 30, heard, kRate, kChannels), dir / "listener.log"));
  ASSERT_TRUE(frozen.Start(FfmpegDecode(url, 30, frozenOut, kRate, kChannels), dir / "frozen.log"));
  ASSERT_TRUE(WaitForFileBytes(heard, kPcmBytesPerSecond / 2, 15s)) << test::ReadTextFile(dir / "listener.log");
  ASSERT_TRUE(WaitForFileBytes(frozenOut, kPcmBytesPerSecond / 2, 15s)) << test::ReadTextFile(dir / "frozen.log");
  ASSERT_TRUE(frozen.Signal(SIGSTOP));

  const uintmax_t before = FileBytes(heard);
  std::this_thread::sleep_for(kStall);
  const uintmax_t during = FileBytes(heard) - before;
  // The listener went on at the pace of the audio (at least half of it: room for a slow machine).
  EXPECT_GT(during, kPcmBytesPerSecond * 2) << "bytes the listener wrote while the other player was frozen";
  EXPECT_LT(feeder.LongestPushMs(), kLongestPushMs) << "with a frozen player";

  // Stop with all three connected, one of them frozen: bounded, and it closes the connections,
  // so the listener sees the end and quits by itself well before its 30 s.
  const auto stopStart = Clock::now();
  server.Stop();
  EXPECT_LT(MsSince(stopStart), RtspServer::kStopTimeoutMs);
  EXPECT_TRUE(listener.WaitExit(kPlayerExitMs).has_value()) << "the listener was not disconnected";
  frozen.Signal(SIGCONT);
  EXPECT_TRUE(frozen.WaitExit(kPlayerExitMs).has_value()) << "the frozen player was not disconnected";
  EXPECT_LT(feeder.LongestPushMs(), kLongestPushMs) << "around Stop";

  std::vector<int16_t> pcm(FileBytes(heard) / kPcmBytesPerSample);
  const std::vector<uint8_t> bytes = test::ReadFileBytes(heard);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * kPcmBytesPerSample);
  ExpectTone(pcm, kRate, kChannels, "listener");
}

}  // namespace
}  // namespace qv
