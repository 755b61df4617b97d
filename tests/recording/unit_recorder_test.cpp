#include "recording/unit_recorder.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adts.h"
#include "encoder/aac_encoder.h"
#include "encoder/encoder_preset.h"
#include "media_tools.h"
#include "process.h"
#include "temp_dir.h"
#include "tone.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = UnitRecorder::Clock;
using namespace std::chrono_literals;

// Waits in these tests: long enough for a loaded machine, short enough to end a stuck test.
constexpr int kCallbackWaitMs = 10000;
constexpr int kChildTimeoutMs = 60000;

// What the recorder's two callbacks said, from whichever thread they ran on.
class Heard {
 public:
  UnitRecorder::StatusHandler Status() {
    return [this](const std::string& text) { Add(statuses_, text); };
  }
  UnitRecorder::FileHandler File() {
    return [this](const std::string& path) { Add(files_, path); };
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> Files() {
    std::lock_guard lock(mutex_);
    return files_;
  }
  bool WaitForStatus() { return WaitFor(statuses_, 1); }
  bool WaitForFiles(size_t count) { return WaitFor(files_, count); }

 private:
  void Add(std::vector<std::string>& list, const std::string& text) {
    std::lock_guard lock(mutex_);
    list.push_back(text);
    changed_.notify_all();
  }
  bool WaitFor(const std::vector<std::string>& list, size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kCallbackWaitMs),
                             [&] { return list.size() >= count; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> statuses_;
  std::vector<std::string> files_;
};

Clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// A stream's start, in local time, on a day without a clock change.
const Clock::time_point kStart = LocalTime(2024, 3, 5, 10, 0, 0);

// Unit i: a length and bytes of its own, so a unit out of place or lost shows.
Bytes TestUnit(size_t i) {
  Bytes unit(50 + (i * 37) % 900);
  for (size_t k = 0; k < unit.size(); ++k) unit[k] = static_cast<uint8_t>(i * 31 + k);
  return unit;
}

Bytes Concat(const std::vector<Bytes>& units) {
  Bytes all;
  for (const Bytes& unit : units) all.insert(all.end(), unit.begin(), unit.end());
  return all;
}

// The files below a folder, by path relative to it.
std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) names.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

long long FileSize(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Polls until a file has grown to `size` bytes; false after kCallbackWaitMs.
bool WaitForFileSize(const fs::path& path, long long size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallbackWaitMs);
  while (FileSize(path) != size) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// HOME points into a fresh folder for every test, and new folders get the usual 0755.
class RecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  test::TempDir home_{"qv-recorder-home"};
  std::optional<std::string> oldHome_;
  mode_t oldMask_ = 022;
};

// ---------------------------------------------------------------------------------------------
// New files at Begin and at split points

struct SplitRow {
  const char* name;
  int splitMinutes;
  std::vector<int> unitSeconds;  // when each unit is sent, from Begin
  // The files made, by name, with the units each holds.
  std::vector<std::pair<std::string, std::vector<size_t>>> files;
};

TEST_F(RecorderTest, FilesBeginAtTheFirstUnitAndAtSplitPoints) {
  const SplitRow rows[] = {
      {"hourly", 60, {5, 1800, 3599, 3600, 3601, 7205},
       {{"10-00-05.aac", {0, 1, 2}}, {"11-00-00.aac", {3, 4}}, {"12-00-05.aac", {5}}}},
      {"one_file", 0, {5, 3600, 7300}, {{"10-00-05.aac", {0, 1, 2}}}},
      // No unit for several split points: one new file when units come again.
      {"gap", 1, {1, 250, 259}, {{"10-00-01.aac", {0}}, {"10-04-10.aac", {1, 2}}}},
      // Split points count from Begin, not from the first unit.
      {"late_start", 1, {90, 119, 120}, {{"10-01-30.aac", {0, 1}}, {"10-02-00.aac", {2}}}},
      // The clock set back ten minutes: the period starts again from there.
      {"clock_back", 1, {30, -600, -541, -540}, {{"10-00-30.aac", {0, 1, 2}}, {"09-51-00.aac", {3}}}},
      // No unit, no file and no folder.
      {"silent", 60, {}, {}},
  };
  for (const SplitRow& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path top = home_ / "made" / row.name;
    Heard heard;
    UnitRecorder recorder(heard.Status(), heard.File());
    RecordingConfig config;
    config.pattern = std::string("~/made/") + row.name + "/deeper/%H-%M-%S.aac";
    config.splitMinutes = row.splitMinutes;
    ASSERT_TRUE(recorder.Begin(config, kStart));
    std::vector<Bytes> units;
    for (size_t i = 0; i < row.unitSeconds.size(); ++i) {
      units.push_back(TestUnit(i));
      recorder.Append(units.back(), kStart + std::chrono::seconds(row.unitSeconds[i]));
    }
    recorder.End();

    std::vector<std::string> expectedNames;
    std::vector<std::string> expectedPaths;
    for (const auto& [name, indexes] : row.files) {
      expectedNames.push_back("deeper/" + name);
      expectedPaths.push_back((top / "deeper" / name).string());
      std::vector<Bytes> inFile;
      for (const size_t i : indexes) inFile.push_back(units[i]);
      EXPECT_EQ(test::ReadFileBytes(top / "deeper" / name), Concat(inFile)) << name;
    }
    std::vector<std::string> sortedNames = expectedNames;
    std::sort(sortedNames.begin(), sortedNames.end());
    EXPECT_EQ(FilesBelow(top), sortedNames);
    EXPECT_EQ(heard.Files(), expectedPaths) << "announced in the order they were made";
    EXPECT_EQ(heard.Statuses(), std::vector<std::string>{});
    EXPECT_EQ(recorder.CurrentPath(), "");
    if (row.files.empty()) {
      EXPECT_FALSE(fs::exists(top)) << "a folder was made before any unit";
    } else {
      for (const fs::path& folder : {top, top / "deeper"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
      }
    }
  }
}

TEST_F(RecorderTest, ATakenNameIsNeverOverwritten) {
  const fs::path folder = home_ / "taken";
  fs::create_directories(folder);
  const std::string old = "earlier recording";
  for (const char* name : {"10-00-05.aac", "10-00-05-1.aac"}) {
    std::FILE* f = std::fopen((folder / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(old.c_str(), f);
    std::fclose(f);
  }
  Heard heard;
  UnitRecorder recorder(heard.Status(), heard.File());
  RecordingConfig config;
  config.pattern = "~/taken/%H-%M-%S.aac";
  ASSERT_TRUE(recorder.Begin(config, kStart));
  const std::vector<Bytes> units = {TestUnit(0), TestUnit(1)};
  for (const Bytes& unit : units) recorder.Append(unit, kStart + 5s);
  ASSERT_TRUE(heard.WaitForFiles(1));
  EXPECT_EQ(recorder.CurrentPath(), (folder / "10-00-05-2.aac").string()) << "while recording";
  recorder.End();
  EXPECT_EQ(test::ReadTextFile(folder / "10-00-05.aac"), old);
  EXPECT_EQ(test::ReadTextFile(folder / "10-00-05-1.aac"), old);
  EXPECT_EQ(test::ReadFileBytes(folder / "10-00-05-2.aac"), Concat(units));
  EXPECT_EQ(heard.Files(), std::vector<std::string>{(folder / "10-00-05-2.aac").string()});
}

TEST_F(RecorderTest, WhatCannotBeRecordedIsRefusedAtBegin) {
  struct Row {
    const char* audioConfig;
    OutputFormat format;
    const char* text;
  };
  const Row rows[] = {
      {"", kOutputRawAccessUnits, "Recording stopped: the stream's audio configuration () cannot be written as ADTS."},
      {"1200", kOutputRawAccessUnits,
       "Recording stopped: the stream's audio configuration (1200) cannot be written as ADTS."},
      {"1210", static_cast<OutputFormat>(1), "Recording stopped: the stream's unit format cannot be recorded."},
  };
  for (const Row& row : rows) {
    Heard heard;
    UnitRecorder recorder(heard.Status(), heard.File());
    RecordingConfig config;
    config.pattern = "~/refused/a.aac";
    config.unitFormat = row.format;
    config.audioConfig = row.audioConfig;
    EXPECT_FALSE(recorder.Begin(config, kStart)) << row.audioConfig;
    recorder.Append(TestUnit(0), kStart);
    recorder.End();
    recorder.End();
    EXPECT_EQ(heard.Statuses(), std::vector<std::string>{row.text});
    EXPECT_FALSE(fs::exists(home_ / "refused"));
  }
  // Units without a Begin go nowhere either.
  Heard heard;
  UnitRecorder recorder(heard.Status(), heard.File());
  recorder.Append(TestUnit(0), kStart);
  recorder.End();
  EXPECT_EQ(FilesBelow(home_.path()), std::vector<std::string>{});
  EXPECT_EQ(heard.Statuses(), std::vector<std::string>{});
}

// No ADTS frame is longer than 8191 bytes, header included: a unit that would be one stops the
// recording, whichever family it comes from.
TEST_F(RecorderTest, AUnitTooLongForAFrameStopsTheRecording) {
  const struct {
    OutputFormat format;
    size_t bytes;  // the first one too long
  } rows[] = {{kOutputRawAccessUnits, AdtsHeader::kMaxPayloadBytes + 1}, {kOutputAdts, AdtsHeader::kMaxFrameBytes + 1}};
  for (const auto& row : rows) {
    Heard heard;
    UnitRecorder recorder(heard.Status(), heard.File());
    RecordingConfig config;
    config.pattern = "~/long/a.aac";
    config.unitFormat = row.format;
    config.audioConfig = "1210";
    ASSERT_TRUE(recorder.Begin(config, kStart));
    const fs::path file = home_ / "long" / "a.aac";
    recorder.Append(Bytes(row.bytes - 1, 0x11), kStart);  // the longest that fits
    ASSERT_TRUE(WaitForFileSize(file, AdtsHeader::kMaxFrameBytes));
    const Bytes longest = test::ReadFileBytes(file);
    recorder.Append(Bytes(row.bytes, 0x22), kStart + 1s);
    ASSERT_TRUE(heard.WaitForStatus());
    recorder.Append(Bytes(100, 0x33), kStart + 2s);
    recorder.End();
    EXPECT_EQ(heard.Statuses(),
              std::vector<std::string>{"Recording stopped: a unit too long for an ADTS frame (" + file.string() + ")."});
    EXPECT_EQ(test::ReadFileBytes(file), longest) << "written after the failure";
    fs::remove_all(home_ / "long");
  }
}

// ---------------------------------------------------------------------------------------------
// What real streams record

struct ContentRow {
  const char* name;
  int preset;
  OutputFormat format;
  // What ffprobe says of the file. ffmpeg takes mono HE-AAC in ADTS for possible PS: it names
  // it HE-AACv2 and decodes two channels.
  const char* profile;
  int probedChannels;
};

void PrintTo(const ContentRow& row, std::ostream* os) { *os << row.name; }

class RecorderContentTest : public RecorderTest, public testing::WithParamInterface<ContentRow> {};

// The HTTP family's units land in the file byte for byte; the RTP family's raw units each behind
// an ADTS header of the stream's core; either file plays as the preset's audio.
TEST_P(RecorderContentTest, TheFileHoldsTheUnitsAndPlays) {
  const ContentRow& row = GetParam();
  ASSERT_LT(row.preset, kPresetCount);
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(row.preset)];
  const bool raw = row.format == kOutputRawAccessUnits;

  std::vector<Bytes> units;
  AacEncoder encoder;
  encoder.SetUnitHandler([&units](std::span<const uint8_t> unit) {
    units.emplace_back(unit.begin(), unit.end());
    return true;
  });
  EncoderConfig encoderConfig;
  encoderConfig.sampleRate = preset.sampleRate;
  encoderConfig.channelMode = preset.channelMode;
  encoderConfig.codec = preset.codec;
  encoderConfig.bitrate = preset.bitrate;
  ASSERT_TRUE(encoder.Create(preset.sampleRate, preset.channels, 16) && encoder.Configure(encoderConfig) &&
              encoder.SetOutputFormat(row.format) && encoder.SetTuningMode(AacEncoder::kTuningBestQuality));
  ASSERT_TRUE(encoder.Encode(test::PcmBytes(test::TonePcm(preset.sampleRate, preset.channels, 3.0, 0.25, 440.0))));
  ASSERT_FALSE(units.empty());

  Heard heard;
  UnitRecorder recorder(heard.Status(), heard.File());
  RecordingConfig config;
  config.streamName = "On Air";
  config.unitFormat = row.format;
  config.audioConfig = encoder.ConfigString();
  ASSERT_TRUE(recorder.Begin(config, kStart));
  const auto unitTime = std::chrono::microseconds(1000000LL * (preset.codec == kCodecAacPlus ? 2048 : 1024) /
                                                  preset.sampleRate);
  for (size_t i = 0; i < units.size(); ++i) recorder.Append(units[i], kStart + i * unitTime);
  recorder.End();

  // The default pattern, under the HOME of the test.
  const fs::path file = home_ / "Music" / "On Air" / "2024-03-05_10-00-00.aac";
  EXPECT_EQ(heard.Files(), std::vector<std::string>{file.string()});
  EXPECT_EQ(heard.Statuses(), std::vector<std::string>{});
  const Bytes recorded = test::ReadFileBytes(file);
  if (!raw) {
    EXPECT_EQ(recorded, Concat(units));
  } else {
    EXPECT_EQ(test::AdtsPayloads(recorded), units) << "one frame per unit, nothing else";
    const test::AdtsHeader header = test::FirstAdtsHeader(recorded);
    const bool sbr = preset.codec == kCodecAacPlus;
    EXPECT_EQ(header.frames, units.size());
    EXPECT_EQ(header.objectType, 2) << "AAC LC core";
    EXPECT_EQ(header.sampleRate, sbr ? preset.sampleRate / 2 : preset.sampleRate);
    EXPECT_EQ(header.channelConfig, preset.channelMode == kChannelModeParametricStereo ? 1 : preset.channels);
  }
  test::ExpectAacStream(test::ProbeFirstStream(file), row.profile, preset.sampleRate, row.probedChannels);
}

INSTANTIATE_TEST_SUITE_P(
    Presets, RecorderContentTest,
    testing::Values(ContentRow{"AacMono24kHttp", 0, kOutputAdts, "LC", 1},
                    ContentRow{"AacMono24kRtp", 0, kOutputRawAccessUnits, "LC", 1},
                    ContentRow{"Aac320kHttp", 30, kOutputAdts, "LC", 2},
                    ContentRow{"Aac320kRtp", 30, kOutputRawAccessUnits, "LC", 2},
                    ContentRow{"HeAacMonoRtp", 15, kOutputRawAccessUnits, "HE-AACv2", 2},
                    ContentRow{"HeAacStereoHttp", 22, kOutputAdts, "HE-AAC", 2},
                    ContentRow{"HeAacStereoRtp", 22, kOutputRawAccessUnits, "HE-AAC", 2},
                    ContentRow{"HeAacV2Http", 25, kOutputAdts, "HE-AACv2", 2},
                    ContentRow{"HeAacV2Rtp", 25, kOutputRawAccessUnits, "HE-AACv2", 2},
                    ContentRow{"HeAac48kRtp", 39, kOutputRawAccessUnits, "HE-AAC", 2}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// A disk that says no or does not answer. Root writes anywhere, so each case runs in a child
// process with a mount namespace of its own: a read-only bind mount, a tiny tmpfs, or a FUSE
// mount whose server never answers. The child reports back through a pipe, one "key<TAB>value"
// line at a time.

struct ChildReport {
  std::string error;  // set when the child could not set its case up
  std::vector<std::string> statuses;
  std::vector<std::string> files;
  std::map<std::string, std::string> values;

  std::string Value(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "<absent>" : it->second;
  }
};

// The child's side: collects lines for the pipe.
class ChildLines {
 public:
  void Add(const std::string& key, const std::string& value) { text_ += key + "\t" + value + "\n"; }
  void Add(const std::string& key, long long value) { Add(key, std::to_string(value)); }
  void AddHeard(Heard& heard) {
    for (const std::string& s : heard.Statuses()) Add("status", s);
    for (const std::string& f : heard.Files()) Add("file", f);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Runs body in a forked child inside a private mount namespace, bounded in time; the child is
// killed by its id when it overruns.
ChildReport RunIsolated(const std::function<void(ChildLines&)>& body) {
  ChildReport report;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    report.error = "pipe";
    return report;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ChildLines lines;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      lines.Add("error", std::string("no private mount namespace: ") + std::strerror(errno));
    } else {
      body(lines);
    }
    const std::string& text = lines.text();
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    report.error = "fork";
    return report;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildTimeoutMs);
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      report.error = "the child did not finish in time";
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!report.error.empty()) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string key = line.substr(0, tab);
    const std::string value = line.substr(tab + 1);
    if (key == "status") {
      report.statuses.push_back(value);
    } else if (key == "file") {
      report.files.push_back(value);
    } else if (key == "error") {
      report.error += value;
    } else {
      report.values[key] = value;
    }
  }
  return report;
}

// How many whole units from the first one the bytes are; -1 when they are something else.
long long WholeUnitsIn(const Bytes& bytes, const std::vector<Bytes>& units) {
  size_t at = 0;
  long long count = 0;
  for (const Bytes& unit : units) {
    if (at == bytes.size()) break;
    if (bytes.size() - at < unit.size() || !std::equal(unit.begin(), unit.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
      return -1;
    }
    at += unit.size();
    ++count;
  }
  return at == bytes.size() ? count : -1;
}

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class RecorderDiskTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    ASSERT_TRUE(work_.ok());
  }
  test::TempDir work_{"qv-recorder-disk"};
};

TEST_F(RecorderDiskTest, AReadOnlyFolderStopsTheRecordingOnceAndTheNextBeginRecords) {
  struct Row {
    const char* name;
    bool folderExists;
    const char* failingPath;  // below the read-only folder
  };
  const Row rows[] = {{"missing_folder", false, "show"}, {"existing_folder", true, "show/a.aac"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path ro = work_ / row.name;
    const fs::path rw = work_ / (std::string(row.name) + "_rw");
    const ChildReport report = RunIsolated([&](ChildLines& lines) {
      fs::create_directories(ro);
      if (row.folderExists) fs::create_directories(ro / "show");
      if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        lines.Add("error", std::string("read-only bind mount: ") + std::strerror(errno));
        return;
      }
      Heard heard;
      UnitRecorder recorder(heard.Status(), heard.File());
      RecordingConfig config;
      config.pattern = ro.string() + "/{name}/a.aac";
      config.streamName = "show";
      recorder.Begin(config, kStart);
      for (size_t i = 0; i < 20; ++i) recorder.Append(TestUnit(i), kStart + i * 1s);
      lines.Add("statusCame", heard.WaitForStatus() ? 1 : 0);
      for (size_t i = 20; i < 40; ++i) recorder.Append(TestUnit(i), kStart + i * 1s);
      recorder.End();
      lines.Add("entriesBelow", static_cast<long long>(FilesBelow(ro).size()));

      // The same recorder, a folder it may write to.
      config.pattern = rw.string() + "/{name}/b.aac";
      std::vector<Bytes> units;
      recorder.Begin(config, kStart);
      for (size_t i = 0; i < 5; ++i) {
        units.push_back(TestUnit(i));
        recorder.Append(units.back(), kStart + i * 1s);
      }
      recorder.End();
      lines.Add("secondMatches", test::ReadFileBytes(rw / "show" / "b.aac") == Concat(units) ? 1 : 0);
      lines.AddHeard(heard);
    });
    ASSERT_EQ(report.error, "");
    EXPECT_EQ(report.Value("statusCame"), "1");
    EXPECT_EQ(report.statuses, std::vector<std::string>{"Recording stopped: Read-only file system (" +
                                                        (ro / row.failingPath).string() + ")."});
    EXPECT_EQ(report.Value("entriesBelow"), "0");
    EXPECT_EQ(report.files, std::vector<std::string>{(rw / "show" / "b.aac").string()});
    EXPECT_EQ(report.Value("secondMatches"), "1");
  }
}

TEST_F(RecorderDiskTest, AFullDiskStopsTheRecordingOnceWithWholeUnitsOnDisk) {
  const fs::path full = work_ / "full";
  const ChildReport report = RunIsolated([&](ChildLines& lines) {
    fs::create_directories(full);
    if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      lines.Add("error", std::string("tmpfs: ") + std::strerror(errno));
      return;
    }
    Heard heard;
    UnitRecorder recorder(heard.Status(), heard.File());
    RecordingConfig config;
    config.pattern = full.string() + "/a.aac";
    recorder.Begin(config, kStart);
    std::vector<Bytes> units;
    for (size_t i = 0; i < 300; ++i) {  // about 150 KB, more than twice what fits
      units.push_back(TestUnit(i));
      recorder.Append(units.back(), kStart + i * 100ms);
    }
    lines.Add("statusCame", heard.WaitForStatus() ? 1 : 0);
    const long long sizeAtFailure = FileSize(full / "a.aac");
    for (size_t i = 300; i < 340; ++i) recorder.Append(TestUnit(i), kStart + i * 100ms);
    recorder.End();
    lines.Add("sizeAtFailure", sizeAtFailure);
    lines.Add("sizeAtEnd", FileSize(full / "a.aac"));
    lines.Add("wholeUnits", WholeUnitsIn(test::ReadFileBytes(full / "a.aac"), units));
    lines.AddHeard(heard);
  });
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.Value("statusCame"), "1");
  EXPECT_EQ(report.statuses,
            std::vector<std::string>{"Recording stopped: No space left on device (" + (full / "a.aac").string() + ")."});
  EXPECT_EQ(report.files, std::vector<std::string>{(full / "a.aac").string()});
  EXPECT_EQ(report.Value("sizeAtEnd"), report.Value("sizeAtFailure")) << "written after the failure";
  const long long wholeUnits = std::stoll(report.Value("wholeUnits") == "<absent>" ? "-1" : report.Value("wholeUnits"));
  EXPECT_GT(wholeUnits, 0) << "the file is not a run of whole units from the first";
  EXPECT_LT(wholeUnits, 300);
}

// A FUSE mount whose server answers the kernel's INIT and nothing after it: every look at a
// path below it waits, and each waiting request makes the device readable. Closing the device
// ends the connection, and the waits fail.
class UnansweredFuse {
 public:
  bool Mount(const fs::path& dir, std::string& error) {
    fs::create_directories(dir);
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      error = std::string("/dev/fuse: ") + std::strerror(errno);
      return false;
    }
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("qv-stuck", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error = std::string("fuse mount: ") + std::strerror(errno);
      return false;
    }
    // The kernel queues INIT at mount time; without an answer, later requests would not even
    // reach the device, and nothing could tell that a caller waits.
    std::vector<char> request(FUSE_MIN_READ_BUFFER);
    const ssize_t n = ::read(fd_, request.data(), request.size());
    fuse_in_header in{};
    fuse_init_in init{};
    if (n < static_cast<ssize_t>(sizeof in + sizeof init)) {
      error = "no FUSE INIT";
      return false;
    }
    std::memcpy(&in, request.data(), sizeof in);
    std::memcpy(&init, request.data() + sizeof in, sizeof init);
    struct {
      fuse_out_header header;
      fuse_init_out init;
    } reply{};
    reply.header.len = sizeof reply;
    reply.header.unique = in.unique;
    reply.init.major = FUSE_KERNEL_VERSION;
    reply.init.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
    reply.init.max_readahead = init.max_readahead;
    reply.init.max_write = 4096;
    if (in.opcode != FUSE_INIT || ::write(fd_, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
      error = "FUSE INIT not answered";
      return false;
    }
    return true;
  }
  // True once some caller waits for an answer.
  bool WaitForACaller() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, kCallbackWaitMs) == 1;
  }
  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~UnansweredFuse() { Disconnect(); }

 private:
  int fd_ = -1;
};

TEST_F(RecorderDiskTest, AStuckDiskNeitherStallsTheStreamNorHoldsEnd) {
  struct Row {
    const char* name;
    size_t units;  // after the first, once the writer is stuck
    size_t unitBytes;
    const char* text;  // before " (<folder>)."
  };
  const Row rows[] = {
      {"end_gives_up", 5, 400, "Recording stopped: the disk did not respond in time"},
      // 600 KB: more than the queue takes while nothing leaves it.
      {"queue_overflows", 600, 1000, "Recording stopped: the disk did not keep up with the stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path stuck = work_ / row.name;
    const ChildReport report = RunIsolated([&](ChildLines& lines) {
      std::string error;
      UnansweredFuse fuse;
      if (!fuse.Mount(stuck, error)) {
        lines.Add("error", error);
        return;
      }
      // A thread started and joined first: a runtime that starts a helper thread of its own at
      // the first thread creation in a process (ThreadSanitizer does) has it counted already.
      std::thread([] {}).join();
      const int threadsBefore = test::CountProcEntries(::getpid(), "task");
      Heard heard;
      {
        UnitRecorder recorder(heard.Status(), heard.File());
        RecordingConfig config;
        config.pattern = stuck.string() + "/{name}/a.aac";
        config.streamName = "show";
        recorder.Begin(config, kStart);
        const Bytes unit(row.unitBytes, 0x5A);
        recorder.Append(unit, kStart);
        lines.Add("writerStuck", fuse.WaitForACaller() ? 1 : 0);
        const auto appendStart = std::chrono::steady_clock::now();
        for (size_t i = 1; i <= row.units; ++i) recorder.Append(unit, kStart + i * 20ms);
        lines.Add("appendMs", MsSince(appendStart));
        const auto endStart = std::chrono::steady_clock::now();
        recorder.End();
        lines.Add("endMs", MsSince(endStart));
        lines.Add("pathAfterEnd", recorder.CurrentPath());
      }  // the recorder is gone; the writer it left behind still waits on the disk
      fuse.Disconnect();
      // The writer wakes with an error and ends, without a word.
      const auto waitStart = std::chrono::steady_clock::now();
      while (test::CountProcEntries(::getpid(), "task") > threadsBefore && MsSince(waitStart) < kCallbackWaitMs) {
        std::this_thread::sleep_for(10ms);
      }
      lines.Add("writerEnded", test::CountProcEntries(::getpid(), "task") == threadsBefore ? 1 : 0);
      lines.AddHeard(heard);
    });
    ASSERT_EQ(report.error, "");
    ASSERT_EQ(report.Value("writerStuck"), "1");
    EXPECT_EQ(report.statuses, std::vector<std::string>{std::string(row.text) + " (" + (stuck / "show").string() + ")."});
    EXPECT_EQ(report.files, std::vector<std::string>{});
    EXPECT_EQ(report.Value("pathAfterEnd"), "");
    EXPECT_EQ(report.Value("writerEnded"), "1");
    // Generous bounds: the point is that neither waits on the disk, which never answers.
    EXPECT_LT(std::stoll(report.Value("appendMs")), 5000) << "Append waited for the disk";
    const long long endMs = std::stoll(report.Value("endMs"));
    EXPECT_GE(endMs, UnitRecorder::kEndWaitMs - 100) << "End gave up before its time";
    EXPECT_LT(endMs, UnitRecorder::kEndWaitMs + 5000) << "End waited for the disk";
  }
}

}  // namespace
}  // namespace qv
