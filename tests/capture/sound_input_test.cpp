// Sound input against a private sound server: what ALSA and the server deliver, in which
// order, at what pace, and how the device behaves at the edges of its life.
#include "capture/sound_input.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "capture/alsa_input_filter.h"
#include "capture/capture_backend.h"
#include "sound_server.h"
#include "tone.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::SoundServer;

constexpr const char* kFilePcm = SoundServer::kFileInputPcm;
constexpr const char* kFilePcmDescription = SoundServer::kFileInputDescription;
constexpr const char* kMonitorKey = "pulse:nullsink.monitor";
constexpr const char* kMonitorName = "Monitor of Null Output";
// Long enough for every capture below: the file PCM repeats stale data past the end.
constexpr int kInputSeconds = 10;
// The tone played into the null sink: 1 kHz at half of full scale (-6 dBFS peak).
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
// Close must end the capture thread without waiting out a block or a device read.
constexpr auto kCloseBound = 300ms;

// Sample n of the file PCM's input: a hash of n, so a lost, repeated or shifted byte shows.
int16_t PatternSample(uint32_t n) { return static_cast<int16_t>((n * 2654435761u) >> 16); }

double Dbfs(double rms) { return 20.0 * std::log10(rms / 32768.0); }

double RmsOf(std::span<const uint8_t> bytes) {
  const size_t count = bytes.size() / 2;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    sum += static_cast<double>(s) * s;
  }
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// Stands in for the session thread's queue: the capture thread only posts here.
class BlockQueue {
 public:
  struct Done {
    int index;
    size_t bytes;
    Clock::time_point at;
  };

  SoundInput::BlockDone Callback() {
    return [this](int index, size_t bytes) {
      std::lock_guard lock(mutex_);
      done_.push_back({index, bytes, Clock::now()});
      cv_.notify_one();
    };
  }

  std::optional<Done> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !done_.empty(); })) return std::nullopt;
    Done d = done_.front();
    done_.pop_front();
    return d;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Done> done_;
};

// Acts as the session: takes `blocks` blocks as they come, copies and re-queues each.
// Stops early (fewer dones) when a block does not come within a generous bound.
std::vector<uint8_t> TakeBlocks(SoundInput& input, BlockQueue& queue, int blocks,
                                std::vector<BlockQueue::Done>& dones) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < blocks; ++i) {
    const std::optional<BlockQueue::Done> d = queue.Next(3s);
    if (!d) break;
    dones.push_back(*d);
    const std::span<const uint8_t> block = input.Block(d->index);
    bytes.insert(bytes.end(), block.begin(), block.end());
    input.Requeue(d->index);
  }
  return bytes;
}

std::chrono::milliseconds TimeClose(SoundInput& input) {
  const auto start = Clock::now();
  input.Close();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class SoundInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<SoundServer>();
    if (!server_->Start()) return;
    const uint32_t samples = kInputSeconds * SoundServer::kSinkRate * SoundServer::kSinkChannels;
    input_.resize(samples);
    for (uint32_t n = 0; n < samples; ++n) input_[n] = PatternSample(n);
    filePcmReady_ = server_->UseFileInput("input.raw", input_);
    tonePath_ = server_->WriteRawPcm(
        "tone.raw", test::TonePcm(SoundServer::kSinkRate, SoundServer::kSinkChannels, kInputSeconds, kToneAmplitude,
                                  kToneHz));
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_->IsRunning()) << "private sound server: " << server_->Error();
    ASSERT_TRUE(filePcmReady_) << "cannot write the test input or ~/.asoundrc";
  }
  void TearDown() override { server_->StopPlayers(); }

  static std::span<const uint8_t> InputBytes() {
    return {reinterpret_cast<const uint8_t*>(input_.data()), input_.size() * 2};
  }

  static inline std::unique_ptr<SoundServer> server_;
  static inline bool filePcmReady_ = false;
  static inline std::vector<int16_t> input_;
  static inline std::filesystem::path tonePath_;
};

// ---------------------------------------------------------------------------------------
// Capture: exact content (ALSA file PCM) or the played tone's level (server monitor), in
// block order, each block the block size, at the pace of the audio clock.

struct CaptureRow {
  const char* device;
  uint16_t channels;
  uint32_t rate;
  size_t blockBytes;
  bool exactFileContent;  // otherwise: the tone played into the null sink

  friend void PrintTo(const CaptureRow& row, std::ostream* os) {
    *os << row.device << " " << row.rate << " Hz " << row.channels << " ch, block "
        << row.blockBytes;
  }
};

class SoundInputCaptureTest : public SoundInputTest,
                              public ::testing::WithParamInterface<CaptureRow> {};

TEST_P(SoundInputCaptureTest, DeliversOrderedFullBlocksInRealTime) {
  const CaptureRow row = GetParam();
  if (!row.exactFileContent) {
    ASSERT_FALSE(tonePath_.empty()) << "cannot write the tone";
    ASSERT_TRUE(server_->PlayIntoSink(tonePath_));
  }
  const PcmFormat format{row.rate, static_cast<uint16_t>(row.channels), 16};
  constexpr double kCaptureSeconds = 2.5;
  const double blockSeconds = static_cast<double>(row.blockBytes) / format.bytesPerSecond();
  const int blocks = static_cast<int>(std::ceil(kCaptureSeconds / blockSeconds));

  BlockQueue queue;  // declared first: it outlives the input, whose thread calls into it
  SoundInput input;
  ASSERT_EQ(input.Open(row.device, format, row.blockBytes, queue.Callback()), CaptureError::None);
  ASSERT_TRUE(input.IsOpen());
  ASSERT_EQ(input.Start(), CaptureError::None);
  std::vector<BlockQueue::Done> dones;
  const std::vector<uint8_t> bytes = TakeBlocks(input, queue, blocks, dones);
  const auto closeTime = TimeClose(input);

  ASSERT_EQ(dones.size(), static_cast<size_t>(blocks)) << "blocks stopped coming";
  for (size_t i = 0; i < dones.size(); ++i) {
    EXPECT_EQ(dones[i].index, static_cast<int>(i % kCaptureBlockCount)) << "block " << i;
    EXPECT_EQ(dones[i].bytes, row.blockBytes) << "block " << i;
  }
  ASSERT_EQ(bytes.size(), blocks * row.blockBytes);

  if (row.exactFileContent) {
    const std::span<const uint8_t> expected = InputBytes().first(bytes.size());
    const auto mismatch = std::mismatch(bytes.begin(), bytes.end(), expected.begin());
    EXPECT_TRUE(mismatch.first == bytes.end())
        << "captured stream differs from the file at byte " << (mismatch.first - bytes.begin());
  } else {
    // The player may start a little after capture: judge the last second.
    const size_t lastSecond = std::min<size_t>(bytes.size(), format.bytesPerSecond());
    const double level = Dbfs(RmsOf(std::span(bytes).last(lastSecond)));
    const double toneLevel = Dbfs(kToneAmplitude * 32768.0 / std::sqrt(2.0));
    EXPECT_NEAR(level, toneLevel, 1.0) << "captured level in dBFS";
  }

  // Pace from the first block to the last, leaving out the device's start-up latency.
  const double wall = std::chrono::duration<double>(dones.back().at - dones.front().at).count();
  const double audio = (blocks - 1) * blockSeconds;
  const double ratio = wall / audio;
  RecordProperty("pace_ratio", std::to_string(ratio));
  std::printf("[ pace ] %s %u Hz %u ch block %zu: %.3f s wall for %.3f s audio (x%.3f)\n",
              row.device, row.rate, static_cast<unsigned>(row.channels), row.blockBytes, wall,
              audio, ratio);
  EXPECT_GT(ratio, 0.75);
  EXPECT_LT(ratio, 1.25);
  EXPECT_EQ(input.OverrunCount(), 0u) << "a consumer that keeps up loses nothing";
  EXPECT_LT(closeTime, kCloseBound);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SoundInputCaptureTest,
    ::testing::Values(
        // AAC+ stereo frame (2048 samples x 2 ch x 2 bytes): the largest block in use.
        CaptureRow{"alsa:qvtest", 2, 44100, 8192, true},
        // AAC-LC stereo frame (1024 samples): the device period holds four of them.
        CaptureRow{"alsa:qvtest", 2, 48000, 4096, true},
        CaptureRow{"alsa:qvtest", 1, 22050, 2048, true},
        CaptureRow{"pulse:nullsink.monitor", 2, 44100, 8192, false},
        // The server resamples and downmixes for us. 1024-sample blocks: a fragment of four.
        CaptureRow{"pulse:nullsink.monitor", 1, 48000, 2048, false}),
    [](const auto& row) {
      return std::string(row.param.exactFileContent ? "AlsaFilePcm" : "ServerMonitor") +
             std::to_string(row.param.channels) + "ch" + std::to_string(row.param.rate);
    });

// What the device hands over at a time: about 90 ms of whole blocks, never fewer than two.
TEST(CapturePeriod, AboutNinetyMillisecondsOfWholeBlocks) {
  const struct {
    unsigned rate;
    size_t blockFrames;
    size_t blocks;
  } rows[] = {
      {44100, 1024, 4},  // AAC-LC: 93 ms
      {48000, 1024, 4},  // 85 ms
      {32000, 1024, 3},  // 96 ms
      {44100, 2048, 2},  // HE-AAC: 93 ms
      {22050, 1024, 2},  // 93 ms
      {8000, 1024, 2},   // one block would be 128 ms already: still two
      {44100, 0, 2},     // no block size: the minimum, no division by zero
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CapturePeriodBlocks(row.rate, row.blockFrames), row.blocks) << row.rate << " Hz, " << row.blockFrames;
  }
}

// ---------------------------------------------------------------------------------------
// The device list and what an operator may type.

TEST_F(SoundInputTest, ListsServerSourcesThenAlsaInputsWithoutNull) {
  const std::vector<SoundDevice> devices = EnumerateSoundDevices();
  auto find = [&](const std::string& key) {
    return std::find_if(devices.begin(), devices.end(),
                        [&](const SoundDevice& d) { return d.key == key; });
  };
  const auto monitor = find(kMonitorKey);
  ASSERT_NE(monitor, devices.end());
  EXPECT_EQ(monitor->name, kMonitorName);
  const auto filePcm = find(std::string("alsa:") + kFilePcm);
  ASSERT_NE(filePcm, devices.end());
  EXPECT_EQ(filePcm->name, kFilePcmDescription);
  EXPECT_EQ(find("alsa:null"), devices.end()) << "null is not paced";
  EXPECT_EQ(find("alsa:lavrate"), devices.end()) << "a rate converter is no input";

  // Server sources first, then ALSA; every name appears once, so the list is unambiguous.
  const auto firstAlsa = std::find_if(devices.begin(), devices.end(), [](const SoundDevice& d) {
    return d.key.starts_with("alsa:");
  });
  EXPECT_TRUE(std::all_of(firstAlsa, devices.end(),
                          [](const SoundDevice& d) { return d.key.starts_with("alsa:"); }));
  EXPECT_LT(monitor, firstAlsa);
  for (const SoundDevice& d : devices) {
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(),
                            [&](const SoundDevice& e) { return e.name == d.name; }),
              1)
        << d.name;
  }
  EXPECT_EQ(EnumerateSoundDevices(), devices) << "the order is stable";

  const std::string monitorIndex = std::to_string(monitor - devices.begin());
  const struct {
    std::string typed;
    std::optional<std::string> key;
  } rows[] = {
      {monitorIndex, kMonitorKey},
      {kMonitorName, kMonitorKey},
      {kMonitorKey, kMonitorKey},
      {"nullsink.monitor", kMonitorKey},
      {kFilePcmDescription, "alsa:qvtest"},
      {kFilePcm, "alsa:qvtest"},
      {"alsa:hw:0", "alsa:hw:0"},  // a card PCM that is not listed is taken as given
      {std::to_string(devices.size()), std::nullopt},
      {"qv_no_such_device", std::nullopt},
  };
  for (const auto& row : rows) {
    const std::optional<SoundDevice> resolved = ResolveSoundDevice(row.typed);
    EXPECT_EQ(resolved ? std::optional(resolved->key) : std::nullopt, row.key) << row.typed;
  }
}

// The ALSA PCMs that only lead into the sound server, told apart by the real configuration:
// plain, behind plug (inline and through a pcm_slave), behind asym's capture side. Left out
// while the server answers, labelled while it does not; one with a fallback or a server of
// its own is no mere route, nor is the pipewire plugin while PulseAudio answers. Typed by name, every one still resolves.
TEST_F(SoundInputTest, RoutesIntoTheServerAreLeftOutWhileItAnswersAndLabelledWithoutIt) {
  const std::filesystem::path asoundrc = server_->Home() / ".asoundrc";
  std::string original;
  {
    std::ifstream in(asoundrc);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(original.find(kFilePcm), std::string::npos);
  {
    std::ofstream out(asoundrc, std::ios::app);
    out << "pcm.qvroute { type pulse hint { show on description \"Route\" } }\n"
           "pcm.qvroute_plug { type plug slave.pcm \"qvroute\" hint { show on description \"Plug route\" } }\n"
           "pcm_slave.qvroute_slave { pcm \"pulse\" }\n"
           "pcm.qvroute_named { type plug slave \"qvroute_slave\" hint { show on description \"Named route\" } }\n"
           "pcm.qvroute_asym { type asym playback.pcm \"null\" capture.pcm \"pulse\"\n"
           "  hint { show on description \"Asym route\" } }\n"
           "pcm.qvfallback { type pulse fallback \"" << kFilePcm << "\" hint { show on description \"Fallback\" } }\n"
           "pcm.qvremote { type pulse server \"unix:/nonexistent/qv-other\" hint { show on description \"Remote\" } }\n"
           "pcm.qvpipewire { type pipewire hint { show on description \"PipeWire route\" } }\n";
    ASSERT_TRUE(out.good());
  }
  snd_config_update_free_global();
  struct Restore {
    const std::filesystem::path& path;
    const std::string& text;
    ~Restore() {
      std::ofstream(path, std::ios::trunc) << text;
      snd_config_update_free_global();
    }
  } restore{asoundrc, original};

  const char* routes[] = {"pulse", "qvroute", "qvroute_plug", "qvroute_named", "qvroute_asym"};
  auto byKey = [](const std::vector<SoundDevice>& devices) {
    std::map<std::string, std::string> names;
    for (const SoundDevice& d : devices) names[d.key] = d.name;
    return names;
  };

  // The server answers: its sources are listed, and the routes into it are not.
  const std::map<std::string, std::string> answering = byKey(EnumerateSoundDevices());
  EXPECT_TRUE(answering.contains(kMonitorKey));
  for (const char* pcm : routes) {
    EXPECT_FALSE(answering.contains(std::string("alsa:") + pcm)) << pcm;
  }
  EXPECT_FALSE(answering.contains("alsa:qvfallback")) << "with the server up it is a route too";
  EXPECT_EQ(answering.count("alsa:qvremote") ? answering.at("alsa:qvremote") : "", "Remote");
  EXPECT_EQ(answering.count("alsa:qvpipewire") ? answering.at("alsa:qvpipewire") : "", "PipeWire route")
      << "the server that answers is PulseAudio: the pipewire plugin leads elsewhere";
  EXPECT_EQ(answering.count("alsa:qvtest") ? answering.at("alsa:qvtest") : "", kFilePcmDescription)
      << "a file PCM over the pulse plugin plays its own file";
  // What a user types still resolves, listed or not.
  for (const char* typed : {"alsa:pulse", "pulse", "qvroute_asym", "alsa:qvroute_plug"}) {
    const std::optional<SoundDevice> resolved = ResolveSoundDevice(typed);
    const std::string bare = std::string(typed).substr(std::string(typed).starts_with("alsa:") ? 5 : 0);
    EXPECT_EQ(resolved ? resolved->key : "", "alsa:" + bare) << typed;
  }

  // No server: no sources; the routes stay, saying why they would not open.
  const char* current = std::getenv("PULSE_SERVER");
  ASSERT_NE(current, nullptr);
  const std::string address = current;
  ::setenv("PULSE_SERVER", ("unix:" + (server_->Dir() / "no_socket").string()).c_str(), 1);
  const std::map<std::string, std::string> alone = byKey(EnumerateSoundDevices());
  ::setenv("PULSE_SERVER", address.c_str(), 1);
  EXPECT_FALSE(alone.contains(kMonitorKey));
  const struct {
    const char* key;
    std::string name;
  } rows[] = {
      {"alsa:qvroute", std::string("Route") + kNoServerLabel},
      {"alsa:qvroute_plug", std::string("Plug route") + kNoServerLabel},
      {"alsa:qvroute_named", std::string("Named route") + kNoServerLabel},
      {"alsa:qvroute_asym", std::string("Asym route") + kNoServerLabel},
      {"alsa:qvfallback", "Fallback"},
      {"alsa:qvremote", "Remote"},
      {"alsa:qvpipewire", "PipeWire route"},
      {"alsa:qvtest", kFilePcmDescription},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(alone.count(row.key) ? alone.at(row.key) : "<not listed>", row.name) << row.key;
  }
  ASSERT_TRUE(alone.contains("alsa:pulse"));
  EXPECT_TRUE(alone.at("alsa:pulse").ends_with(kNoServerLabel)) << alone.at("alsa:pulse");
}

// ---------------------------------------------------------------------------------------
// Failures: each is reported with its code and leaves nothing open.

TEST_F(SoundInputTest, FailuresReportTheirCodeAndLeaveNothingOpen) {
  const PcmFormat stereo{44100, 2, 16};
  PcmFormat wide = stereo;
  wide.bitsPerSample = 24;
  const struct {
    const char* what;
    const char* device;
    PcmFormat format;
    size_t blockBytes;
    CaptureError code;
  } rows[] = {
      {"unknown ALSA PCM", "alsa:qv_no_such_pcm", stereo, 8192, CaptureError::OpenDevice},
      {"card that does not exist", "alsa:hw:7", stereo, 8192, CaptureError::OpenDevice},
      {"unknown server source", "pulse:qv_no_such_source", stereo, 8192, CaptureError::OpenDevice},
      {"unknown back end", "oss:/dev/dsp", stereo, 8192, CaptureError::OpenDevice},
      {"empty key", "", stereo, 8192, CaptureError::OpenDevice},
      {"not 16-bit", "alsa:qvtest", wide, 8192, CaptureError::OpenDevice},
      {"block of half a frame", "alsa:qvtest", stereo, 8190, CaptureError::PrepareBlock},
      {"block of half a frame", kMonitorKey, stereo, 8190, CaptureError::PrepareBlock},
  };
  for (const auto& row : rows) {
    BlockQueue queue;  // declared first: it outlives the input, whose thread calls into it
    SoundInput input;
    EXPECT_EQ(input.Open(row.device, row.format, row.blockBytes, queue.Callback()), row.code)
        << row.what;
    EXPECT_FALSE(input.IsOpen()) << row.what;
    EXPECT_EQ(input.Start(), CaptureError::StartDevice) << row.what;
  }

  // A server that is not there: the source is valid, the server unreachable.
  const char* current = std::getenv("PULSE_SERVER");
  ASSERT_NE(current, nullptr);
  const std::string address = current;
  ::setenv("PULSE_SERVER", ("unix:" + (server_->Dir() / "no_socket").string()).c_str(), 1);
  BlockQueue queue;  // declared first: it outlives the input, whose thread calls into it
  SoundInput input;
  const auto start = Clock::now();
  EXPECT_EQ(input.Open(kMonitorKey, stereo, 8192, queue.Callback()), CaptureError::OpenDevice);
  EXPECT_LT(Clock::now() - start, 3s) << "the connect is bounded";
  ::setenv("PULSE_SERVER", address.c_str(), 1);
}

// ---------------------------------------------------------------------------------------
// Close: harmless before Open and twice, prompt even in the middle of a one-second block.

class SoundInputCloseTest : public SoundInputTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(SoundInputCloseTest, IsPromptAndHarmlessTwice) {
  BlockQueue queue;  // declared first: it outlives the input, whose thread calls into it
  SoundInput input;
  input.Close();  // before any Open
  EXPECT_FALSE(input.IsOpen());
  EXPECT_TRUE(input.Block(0).empty());
  input.Requeue(0);

  // 8 kHz mono, 16384-byte blocks: about a second per block, so Close lands mid-block.
  ASSERT_EQ(input.Open(GetParam(), PcmFormat{8000, 1, 16}, 16384, queue.Callback()), CaptureError::None);
  ASSERT_EQ(input.Start(), CaptureError::None);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(TimeClose(input), kCloseBound);
  EXPECT_FALSE(input.IsOpen());
  EXPECT_LT(TimeClose(input), 10ms);
  EXPECT_FALSE(queue.Next(1200ms)) << "no block is handed out after Close";

  // The same object opens again from scratch.
  ASSERT_EQ(input.Open(GetParam(), PcmFormat{44100, 2, 16}, 4096, queue.Callback()), CaptureError::None);
  ASSERT_EQ(input.Start(), CaptureError::None);
  const std::optional<BlockQueue::Done> first = queue.Next(3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 0);
  EXPECT_EQ(input.Block(0).size(), 4096u);
}

INSTANTIATE_TEST_SUITE_P(Devices, SoundInputCloseTest,
                         ::testing::Values("alsa:qvtest", "pulse:nullsink.monitor"),
                         [](const auto& row) {
                           return std::string(row.index == 0 ? "AlsaFilePcm" : "ServerMonitor");
                         });

// ---------------------------------------------------------------------------------------
// A session that holds every block: the capture thread keeps draining the device, counts
// what it drops, and picks up in order, block-aligned, once a block comes back.

TEST_F(SoundInputTest, OverrunsWhileTheSessionHoldsEveryBlock) {
  constexpr size_t kBlockBytes = 2048;  // 11.6 ms at 44.1 kHz stereo
  BlockQueue queue;  // declared first: it outlives the input, whose thread calls into it
  SoundInput input;
  ASSERT_EQ(input.Open("alsa:qvtest", PcmFormat{44100, 2, 16}, kBlockBytes, queue.Callback()),
            CaptureError::None);
  ASSERT_EQ(input.Start(), CaptureError::None);
  for (int i = 0; i < kCaptureBlockCount; ++i) {
    const std::optional<BlockQueue::Done> d = queue.Next(3s);
    ASSERT_TRUE(d) << "block " << i;
    ASSERT_EQ(d->index, i);
  }
  EXPECT_FALSE(queue.Next(500ms)) << "no block is free, so none can be done";
  EXPECT_GE(input.OverrunCount(), 20u) << "500 ms hold about 43 blocks";

  input.Requeue(0);
  const std::optional<BlockQueue::Done> again = queue.Next(3s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, 0);
  // Whole blocks were dropped: the new block is the file at a block boundary past the 15
  // delivered and at least one dropped.
  const std::span<const uint8_t> block = input.Block(0);
  ASSERT_EQ(block.size(), kBlockBytes);
  const uint64_t dropped = input.OverrunCount();
  std::optional<uint64_t> position;
  for (uint64_t k = kCaptureBlockCount; k <= kCaptureBlockCount + dropped; ++k) {
    if (std::equal(block.begin(), block.end(), InputBytes().begin() + k * kBlockBytes)) {
      position = k;
      break;
    }
  }
  ASSERT_TRUE(position) << "block 0 is not a block-aligned piece of the input";
  EXPECT_GT(*position, static_cast<uint64_t>(kCaptureBlockCount));
  EXPECT_LT(TimeClose(input), kCloseBound);
}

}  // namespace
}  // namespace qv
