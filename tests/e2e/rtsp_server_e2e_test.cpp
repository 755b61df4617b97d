// The headless front end serving its stream to RTSP players (--serve-rtsp) beside a private
// Icecast2 server, and alone (--destination none): ffmpeg and GStreamer's RTSP client play it
// and what they record decodes to the preset's format and the test tone; a player frozen by
// SIGSTOP slows neither the other player nor the Icecast2 listener, whose frames stay one
// unbroken run at the pace of the audio; a login is asked for when a serve user is set; and a
// port in use is one status line while the Icecast2 stream goes on.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "file_bytes.h"
#include "gst_rtsp_player.h"
#include "loopback_peer.h"
#include "mount_listener.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnectWaitMs = 15000;  // the first capture block alone may take 2 s
constexpr int kPlayerTimeoutMs = 20000;  // one player's whole run, far above what it needs
constexpr int kPlayerExitMs = 10000;     // a player's own end after SIGINT
constexpr int kCliExitMs = 12000;        // above the session's two 5-s STOP bounds
constexpr int kPlaySeconds = 4;          // what a player records: 40 blocks of the tone check
constexpr auto kStall = 10s;             // how long one player stays frozen
// Of the audio's pace, what a listener must at least get over a stretch: room for a loaded
// machine, far above what a stalled stream would give (nothing for the whole stretch).
constexpr double kMinPlayerPace = 0.5;
constexpr double kMinListenerPace = 0.8;
constexpr size_t kPcmBytesPerSample = 2;
constexpr const char* kServePasswordVariable = "QUORVALET_SERVE_PASSWORD";
constexpr const char* kServeUser = "talvo";
constexpr const char* kServePassword = "s3cret serve";

std::string ServedUrl(int port, const std::string& credentials = "") {
  return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port) + "/live";
}

std::vector<std::string> ServeArgs(int port) {
  return {"--serve-rtsp", std::to_string(port), "--serve-address", "127.0.0.1"};
}

// ffmpeg as a player: `seconds` of the stream, its AAC copied as it came into an ADTS file.
std::vector<std::string> FfmpegCopy(const std::string& url, const char* transport, int seconds, const fs::path& out) {
  return {"ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", transport, "-i", url, "-t", std::to_string(seconds),
          "-c", "copy", "-f", "adts", "-y", out.string()};
}

// ffmpeg as a listener: the stream decoded to 16-bit PCM, each packet written at once, so the
// file's growth shows the pace it plays at.
std::vector<std::string> FfmpegDecode(const std::string& url, const fs::path& out, int rate, int channels) {
  return {"ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", "tcp", "-i", url, "-t", "60", "-f", "s16le",
          "-ac", std::to_string(channels), "-ar", std::to_string(rate), "-flush_packets", "1", "-y", out.string()};
}

// Runs a player to its end within kPlayerTimeoutMs: its exit code, or -1 when it overran.
int RunPlayer(const std::vector<std::string>& argv, const fs::path& stdoutPath, const fs::path& log) {
  const auto code = RunToEnd(argv, stdoutPath, log, kPlayerTimeoutMs);
  return code ? *code : -1;
}

// Where the first ADTS frame starts that is followed by another one (a listener may join in
// the middle of a frame); the size when there is none.
size_t FirstFrameOffset(std::span<const uint8_t> data) {
  for (size_t at = 0; at + kAdtsHeaderBytes <= data.size(); ++at) {
    const size_t length = AdtsFrameLengthAt(data, at);
    if (length >= kAdtsHeaderBytes && AdtsFrameLengthAt(data, at + length) != 0) return at;
  }
  return data.size();
}

// Waits until a second of the stream has come: then it is flowing (the first capture block may
// take 2 s) and the burst a new listener gets at once is behind, so what comes next comes as it
// is played. The frame count then.
size_t WaitUntilFlowing(const MountListener& listener, int rate, int samplesPerFrame) {
  return listener.WaitForAudio(1.0, static_cast<double>(rate) / samplesPerFrame, kConnectWaitMs);
}

// What an Icecast2 listener got over a stretch of the stream.
struct ListenerStretch {
  size_t frames = 0;       // frames that came in the stretch
  double seconds = 0;      // how long the stretch was
  size_t unbrokenTail = 0;  // bytes past the last whole frame of the unbroken run: < one frame
};

class RtspServerE2e : public IcecastE2eTest {
 protected:
  // Starts the CLI streaming the tone to the running Icecast2 server's /live.aac with the
  // RTSP server on servePort, and waits for both serverLine ("Serving: ...") and "Connected".
  std::unique_ptr<ChildProcess> StartCliServing(const IcecastServer& icecast, int preset, int servePort,
                                                const std::string& serverLine) {
    std::vector<std::string> args = {"--preset", std::to_string(preset), "--destination", "icecast", "--url",
                                     "127.0.0.1", "--port", std::to_string(icecast.port()), "--filename",
                                     "live.aac"};
    for (const std::string& arg : ServeArgs(servePort)) args.push_back(arg);
    auto cli = StartCli("cli", args, icecast.sourcePassword());
    if (!cli) return nullptr;
    const std::string connected = "Connected: 127.0.0.1:" + std::to_string(icecast.port()) + "/live.aac\n";
    if (!WaitForText(Log("cli"), serverLine, 1, kConnectWaitMs, cli.get()) ||
        !WaitForText(Log("cli"), connected, 1, kConnectWaitMs, cli.get())) {
      ADD_FAILURE() << "no \"" << serverLine << "\" and \"" << connected << "\"\n" << LogText("cli");
      return nullptr;
    }
    return cli;
  }

  // The frames an Icecast2 listener got between two counts, and whether everything it got is
  // one unbroken run of frames.
  static ListenerStretch Stretch(const MountListener& listener, size_t framesBefore, Clock::time_point since) {
    ListenerStretch stretch;
    stretch.seconds = std::chrono::duration<double>(Clock::now() - since).count();
    const std::vector<uint8_t> body = listener.Body();
    const size_t first = FirstFrameOffset(body);
    const std::span<const uint8_t> run = std::span<const uint8_t>(body).subspan(first);
    size_t whole = 0;
    const std::vector<AdtsFrame> frames = SplitAdts(run);
    for (const AdtsFrame& frame : frames) whole += frame.size();
    stretch.frames = frames.size() - std::min(frames.size(), framesBefore);
    stretch.unbrokenTail = run.size() - whole;
    return stretch;
  }

  // A stretch at the pace of the audio (frames of `samplesPerFrame` at `rate`), unbroken.
  static void ExpectListenerKeptPace(const ListenerStretch& stretch, int rate, int samplesPerFrame,
                                     const char* what) {
    const double expected = stretch.seconds * rate / samplesPerFrame;
    EXPECT_GT(static_cast<double>(stretch.frames), expected * kMinListenerPace) << what;
    // An ADTS frame of these presets is far below 2 kB; a break would leave the rest over.
    EXPECT_LT(stretch.unbrokenTail, 2048u) << what;
    std::printf("[ measured ] %s: Icecast2 listener %zu frames in %.1f s (%.0f expected), %zu bytes after the "
                "last whole frame\n",
                what, stretch.frames, stretch.seconds, expected, stretch.unbrokenTail);
  }

  // SIGTERM ends the CLI within its STOP bounds, and the server with it.
  void ExpectStopsWithTheStream(ChildProcess& cli, int servePort) {
    ASSERT_TRUE(cli.Signal(SIGTERM));
    const auto signalled = Clock::now();
    const auto exit = cli.WaitExit(kCliExitMs);
    ASSERT_TRUE(exit.has_value()) << LogText("cli");
    EXPECT_EQ(*exit, 0) << LogText("cli");
    std::printf("[ measured ] the program ended %.0f ms after SIGTERM\n",
                std::chrono::duration<double, std::milli>(Clock::now() - signalled).count());
    UniqueFd late;
    EXPECT_FALSE(ConnectLoopback(late, servePort, 1000)) << "the RTSP server outlived the stream";
    const std::string log = LogText("cli");
    EXPECT_EQ(CountOf(log, kRetryText), 0) << log;
    EXPECT_TRUE(log.ends_with("Disconnected\n")) << log;
  }

  int RunPlayerLogged(const std::vector<std::string>& argv, const std::string& tag) {
    return RunPlayer(argv, work_ / (tag + ".out"), Log(tag));
  }
};

// The tests that measure the Icecast2 listener's pace or the program's CPU time: "Measured" in
// the suite's name puts them under the build's cpu_measure lock, so none of them runs beside
// another (the connection flood alone keeps a core busy).
using RtspServerMeasuredE2e = RtspServerE2e;

// ---------------------------------------------------------------------------------------------
// ffmpeg (TCP) and GStreamer (UDP) play at once what goes to Icecast2 (HE-AAC, so the unit's
// time step is the SBR frame of 2048 samples), and the Icecast2 listener loses nothing.

TEST_F(RtspServerMeasuredE2e, FfmpegAndGStreamerPlayTheDestinationsFramesWhileTheIcecastListenerGetsThemAll) {
  constexpr int kPreset = 22, kRate = 44100, kChannels = 2, kSamplesPerFrame = 2048;
  UseTone(kRate, kChannels);
  IcecastServer icecast;
  ASSERT_TRUE(icecast.Start()) << icecast.ErrorLog();
  const int servePort = FreeLoopbackPort();
  auto cli = StartCliServing(icecast, kPreset, servePort, "Serving: " + ServedUrl(servePort) + "\n");
  ASSERT_TRUE(cli);
  MountListener listener;
  ASSERT_TRUE(listener.Start(icecast.port(), "/live.aac"));
  const size_t framesBefore = WaitUntilFlowing(listener, kRate, kSamplesPerFrame);
  const auto since = Clock::now();

  ChildProcess gst;
  ASSERT_TRUE(gst.Start(GstRtspPlayer(ServedUrl(servePort), "udp", work_ / "gst.aac"), Log("gst")));
  EXPECT_EQ(RunPlayerLogged(FfmpegCopy(ServedUrl(servePort), "tcp", kPlaySeconds, work_ / "ffmpeg.aac"), "ffmpeg"), 0)
      << LogText("ffmpeg");
  // GStreamer started with ffmpeg; it has as much once ffmpeg is done.
  ASSERT_TRUE(gst.Signal(SIGINT));
  EXPECT_EQ(gst.WaitExit(kPlayerExitMs), 0) << LogText("gst");
  const ListenerStretch stretch = Stretch(listener, framesBefore, since);

  for (const char* player : {"ffmpeg", "gst"}) {
    SCOPED_TRACE(player);
    const Heard heard = ExpectHeard(ReadFileBytes(work_ / (std::string(player) + ".aac")), player, "HE-AAC", kRate,
                                    kChannels, kChannels);
    std::printf("[ measured ] %s: ffprobe %s %s Hz %s ch;", player, heard.probed.Field("profile").c_str(),
                heard.probed.Field("sample_rate").c_str(), heard.probed.Field("channels").c_str());
    PrintTones(heard.tones);
    std::printf("\n");
  }
  ExpectListenerKeptPace(stretch, kRate, kSamplesPerFrame, "two players");
  ExpectStopsWithTheStream(*cli, servePort);
}

// ---------------------------------------------------------------------------------------------
// Two players; one is frozen by SIGSTOP for 10 s. The other keeps playing at the audio's pace,
// the Icecast2 listener gets every frame, and the stream never restarts.

TEST_F(RtspServerMeasuredE2e, AFrozenPlayerSlowsNeitherTheOtherPlayerNorTheIcecastListener) {
  constexpr int kPreset = 11, kRate = 44100, kChannels = 2, kSamplesPerFrame = 1024;
  constexpr uintmax_t kPcmBytesPerSecond = kRate * kChannels * kPcmBytesPerSample;
  UseTone(kRate, kChannels);
  IcecastServer icecast;
  ASSERT_TRUE(icecast.Start()) << icecast.ErrorLog();
  const int servePort = FreeLoopbackPort();
  auto cli = StartCliServing(icecast, kPreset, servePort, "Serving: " + ServedUrl(servePort) + "\n");
  ASSERT_TRUE(cli);
  MountListener listener;
  ASSERT_TRUE(listener.Start(icecast.port(), "/live.aac"));

  const fs::path playing = work_ / "playing.pcm";
  const fs::path frozenOut = work_ / "frozen.pcm";
  ChildProcess player, frozen;
  ASSERT_TRUE(player.Start(FfmpegDecode(ServedUrl(servePort), playing, kRate, kChannels), Log("playing")));
  ASSERT_TRUE(frozen.Start(FfmpegDecode(ServedUrl(servePort), frozenOut, kRate, kChannels), Log("frozen")));
  ASSERT_TRUE(WaitForFileBytes(playing, kPcmBytesPerSecond / 2, 15s)) << LogText("playing");
  ASSERT_TRUE(WaitForFileBytes(frozenOut, kPcmBytesPerSecond / 2, 15s)) << LogText("frozen");

  ASSERT_TRUE(frozen.Signal(SIGSTOP));
  const uintmax_t playedBefore = FileBytes(playing);
  const size_t framesBefore = WaitUntilFlowing(listener, kRate, kSamplesPerFrame);
  const auto since = Clock::now();
  std::this_thread::sleep_for(kStall);
  const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
  const uintmax_t played = FileBytes(playing) - playedBefore;
  const ListenerStretch stretch = Stretch(listener, framesBefore, since);
  frozen.Signal(SIGCONT);

  EXPECT_GT(static_cast<double>(played), seconds * kPcmBytesPerSecond * kMinPlayerPace)
      << "bytes the other player decoded while one was frozen";
  std::printf("[ measured ] the other player decoded %.1f s of audio in %.1f s\n",
              static_cast<double>(played) / kPcmBytesPerSecond, seconds);
  ExpectListenerKeptPace(stretch, kRate, kSamplesPerFrame, "one player frozen");
  EXPECT_TRUE(cli->running()) << LogText("cli");

  // What the other player heard is the tone in both channels.
  const std::vector<uint8_t> bytes = ReadFileBytes(playing);
  std::vector<int16_t> pcm(bytes.size() / kPcmBytesPerSample);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * kPcmBytesPerSample);
  std::vector<ToneReading> tones;
  for (int c = 0; c < kChannels; ++c) tones.push_back(MeasureTone(pcm, kChannels, c, kRate, c == 0 ? kToneHz : kRightToneHz));
  ExpectTonesHeard(tones);

  player.Terminate();
  frozen.Terminate();
  ExpectStopsWithTheStream(*cli, servePort);
}

// ---------------------------------------------------------------------------------------------
// A port already in use: one line says so, naming the port, and the Icecast2 stream goes on.

TEST_F(RtspServerMeasuredE2e, APortInUseIsOneStatusLineAndTheIcecastStreamGoesOn) {
  constexpr int kPreset = 9, kRate = 32000, kChannels = 2, kSamplesPerFrame = 1024;
  UseTone(kRate, kChannels);
  LoopbackListener taken;
  ASSERT_TRUE(taken.ok());
  IcecastServer icecast;
  ASSERT_TRUE(icecast.Start()) << icecast.ErrorLog();
  const std::string line = "RTSP server: port " + std::to_string(taken.port()) +
                           " (address 127.0.0.1) is in use; the stream goes on without it.\n";
  auto cli = StartCliServing(icecast, kPreset, taken.port(), line);
  ASSERT_TRUE(cli);

  MountListener listener;
  ASSERT_TRUE(listener.Start(icecast.port(), "/live.aac"));
  const size_t framesBefore = WaitUntilFlowing(listener, kRate, kSamplesPerFrame);
  const auto since = Clock::now();
  std::this_thread::sleep_for(4s);
  ExpectListenerKeptPace(Stretch(listener, framesBefore, since), kRate, kSamplesPerFrame, "no RTSP server");
  ExpectAdtsHeard(listener.Body(), kRate, kChannels);
  const std::string log = LogText("cli");
  EXPECT_EQ(CountOf(log, line), 1) << log;
  EXPECT_EQ(CountOf(log, "Serving:"), 0) << log;
  EXPECT_TRUE(cli->running()) << log;
  ASSERT_TRUE(cli->Signal(SIGTERM));
  EXPECT_EQ(cli->WaitExit(kCliExitMs).value_or(-1), 0) << LogText("cli");
}

// ---------------------------------------------------------------------------------------------
// A flood: 200 connections at once to the RTSP server, reopened as soon as the server closes
// them, some sending half a request, against a program whose descriptor limit is 256. While it
// lasts the Icecast2 server drops the source, so the destination must reconnect: the stream
// to Icecast2 carries on, the server never holds more connections than its cap, and no thread
// spins.

// The connections the process has accepted on `port`: its socket descriptors whose TCP entry is
// an established connection with that local port. The listening socket is not one, nor a
// connection the kernel completed that is still queued for accept.
int AcceptedConnections(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    if (!linkError && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04X", port);
  // The table is read a page at a time while it changes under a flood: the same entry can
  // come twice, so entries count once each.
  std::set<std::string> accepted;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "01" && local.ends_with(portHex) && inodes.count(inode) != 0) accepted.insert(inode);
    }
  }
  return static_cast<int>(accepted.size());
}

// `count` connections to 127.0.0.1:port held open from a thread of its own; one the server
// closes is opened again at once. Every other one sends the start of a request and never its
// end.
class ConnectionFlood {
 public:
  ConnectionFlood(int port, int count) : port_(port), fds_(static_cast<size_t>(count)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ConnectionFlood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Connections the server closed so far.
  int closedByServer() const { return closed_; }

 private:
  void Open(size_t i) {
    ConnectLoopback(fds_[i], port_, 0);  // completes in the background; the poll below sees it
    if (i % 2 == 1) sendPending_.insert(i);
  }

  void Run() {
    for (size_t i = 0; i < fds_.size(); ++i) Open(i);
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        polled[i] = {fds_[i].get(), static_cast<short>(POLLIN | (sendPending_.count(i) ? POLLOUT : 0)), 0};
      }
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if ((polled[i].revents & POLLOUT) != 0 && sendPending_.erase(i) != 0) {
          static const std::string kHalf = "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nAcc";
          ::send(fds_[i].get(), kHalf.data(), kHalf.size(), MSG_NOSIGNAL);
        }
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t got = ::recv(fds_[i].get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        ++closed_;
        sendPending_.erase(i);
        Open(i);
      }
    }
  }

  const int port_;
  std::vector<UniqueFd> fds_;
  std::set<size_t> sendPending_;
  std::atomic<int> closed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(RtspServerMeasuredE2e, AFloodOfConnectionsUnderALowDescriptorLimitNeitherEndsTheStreamNorPassesThePlayerCap) {
  constexpr int kPreset = 11, kRate = 44100, kChannels = 2;
  constexpr int kFlood = 200;
  constexpr int kDescriptorLimit = 256;
  constexpr int kCap = 32;  // the default
  // Far above an encoder's few per cent, far below a thread spinning on a core.
  constexpr double kMaxCpuShare = 0.5;
  // The flood itself needs descriptors of this process.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1024) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(kFlood + 64));

  UseTone(kRate, kChannels);
  IcecastServer icecast;
  ASSERT_TRUE(icecast.Start()) << icecast.ErrorLog();
  const int servePort = FreeLoopbackPort();
  std::vector<std::string> argv = {"prlimit", "--nofile=" + std::to_string(kDescriptorLimit), "--"};
  for (const std::string& arg : CliArgv({"--preset", std::to_string(kPreset), "--destination", "icecast", "--url",
                                         "127.0.0.1", "--port", std::to_string(icecast.port()), "--filename",
                                         "live.aac", "--serve-rtsp", std::to_string(servePort)})) {
    argv.push_back(arg);
  }
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(argv, {{kPasswordVariable, icecast.sourcePassword()}}, {}, work_ / "cli.out", Log("cli")));
  const std::string connected = "Connected: 127.0.0.1:" + std::to_string(icecast.port()) + "/live.aac\n";
  ASSERT_TRUE(WaitForText(Log("cli"), connected, 1, kConnectWaitMs, &cli)) << LogText("cli");
  // No address given and no login: this machine only.
  ASSERT_TRUE(WaitForText(Log("cli"), "Serving: " + ServedUrl(servePort) + "\n", 1, kConnectWaitMs, &cli))
      << LogText("cli");

  const double cpuBefore = ProcessCpuSeconds(cli.pid());
  const auto floodStarted = Clock::now();
  ConnectionFlood flood(servePort, kFlood);
  int mostHeld = 0;
  auto watchFor = [&](std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until && cli.running()) {
      mostHeld = std::max(mostHeld, AcceptedConnections(cli.pid(), servePort));
      std::this_thread::sleep_for(100ms);
    }
  };
  watchFor(3s);
  // The destination must connect again in the middle of it.
  ASSERT_TRUE(icecast.KillSource("/live.aac"));
  const auto killed = Clock::now();
  bool reconnected = false;
  while (!reconnected && Clock::now() - killed < 40s && cli.running()) {
    watchFor(250ms);
    reconnected = CountOf(LogText("cli"), connected) >= 2;
  }
  const double reconnectSeconds = std::chrono::duration<double>(Clock::now() - killed).count();
  watchFor(3s);
  const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStarted).count();
  const double cpuShare = (ProcessCpuSeconds(cli.pid()) - cpuBefore) / floodSeconds;
  const int closedByServer = flood.closedByServer();

  // The stream to Icecast2 carries on: a listener hears it, with the flood still going.
  const std::vector<unsigned char> heard = icecast.Listen("/live.aac", 64 * 1024, 3000);
  flood.Stop();
  const std::string log = LogText("cli");
  ASSERT_TRUE(cli.running()) << log;
  EXPECT_TRUE(reconnected) << log;
  EXPECT_GE(CountOf(log, kRetryText), 1) << log;
  EXPECT_EQ(CountOf(log, "runs out of resources"), 0) << log;
  // One more than the cap for the instant between accepting a connection past it and closing it.
  EXPECT_LE(mostHeld, kCap + 1) << log;
  EXPECT_GT(mostHeld, 0);
  EXPECT_GE(closedByServer, kFlood - kCap) << "the excess was not turned away";
  EXPECT_LT(cpuShare, kMaxCpuShare);
  ExpectAdtsHeard(heard, kRate, kChannels);
  std::printf("[ measured ] flood of %d under a limit of %d descriptors: at most %d connections held (cap %d), "
              "%d closed by the server in %.1f s, the destination back %.1f s after its source was dropped, "
              "CPU %.0f %% of a core\n",
              kFlood, kDescriptorLimit, mostHeld, kCap, closedByServer, floodSeconds, reconnectSeconds,
              cpuShare * 100);

  ASSERT_TRUE(cli.Signal(SIGTERM));
  EXPECT_EQ(cli.WaitExit(kCliExitMs).value_or(-1), 0) << LogText("cli");
}

// --serve-max-players sets the cap: with 2, of 5 connections 3 are closed at once and 2 kept.
TEST_F(RtspServerE2e, TheCapIsTheOneGivenOnTheCommandLine) {
  UseTone(44100, 2);
  const int servePort = FreeLoopbackPort();
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(CliArgv({"--preset", "11", "--destination", "none", "--serve-rtsp", std::to_string(servePort),
                                 "--serve-max-players", "2"}),
                        {}, {kPasswordVariable, kServePasswordVariable}, work_ / "cli.out", Log("cli")));
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected\n", 1, kConnectWaitMs, &cli)) << LogText("cli");
  std::vector<UniqueFd> connections(5);
  for (UniqueFd& c : connections) ASSERT_TRUE(ConnectLoopback(c, servePort, 2000));
  // The excess is closed as it is accepted: wait for the closes, then count what stays open.
  auto stillOpen = [&] {
    int open = 0;
    for (UniqueFd& c : connections) {
      char byte = 0;
      const ssize_t got = ::recv(c.get(), &byte, 1, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    return open;
  };
  const auto closesDeadline = Clock::now() + 10s;
  while (stillOpen() > 2 && Clock::now() < closesDeadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stillOpen(), 2);
  EXPECT_EQ(AcceptedConnections(cli.pid(), servePort), 2);
  ASSERT_TRUE(cli.Signal(SIGTERM));
  EXPECT_EQ(cli.WaitExit(kCliExitMs).value_or(-1), 0) << LogText("cli");
}

// ---------------------------------------------------------------------------------------------
// --destination none: the players are the only listeners. Open, or with a serve user and the
// password from the environment or a file: then a player without the login, or with a wrong
// one, is refused (401) and one with it plays.

enum class ServeLogin { None, Environment, File };

struct ServeOnlyRow {
  const char* name;
  ServeLogin login;
  int preset;
  int rate;
  int channels;
  const char* profile;  // what ffprobe reports of the player's recording
};

void PrintTo(const ServeOnlyRow& row, std::ostream* os) { *os << row.name; }

class ServeOnlyE2e : public CliE2eTest, public ::testing::WithParamInterface<ServeOnlyRow> {};

TEST_P(ServeOnlyE2e, PlayersDecodeTheToneAndALoginIsAskedForWhenAUserIsSet) {
  const ServeOnlyRow& row = GetParam();
  UseTone(row.rate, row.channels);
  const int servePort = FreeLoopbackPort();
  std::vector<std::string> args = {"--preset", std::to_string(row.preset), "--destination", "none"};
  for (const std::string& arg : ServeArgs(servePort)) args.push_back(arg);
  std::map<std::string, std::string> setEnv;
  std::vector<std::string> unsetEnv = {kPasswordVariable, kServePasswordVariable};
  if (row.login != ServeLogin::None) args.insert(args.end(), {"--serve-user", kServeUser});
  if (row.login == ServeLogin::Environment) {
    setEnv[kServePasswordVariable] = kServePassword;
  } else if (row.login == ServeLogin::File) {
    const fs::path file = work_ / "serve-password.txt";
    std::ofstream(file) << kServePassword << "\n";
    args.insert(args.end(), {"--serve-password-file", file.string()});
  }
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(CliArgv(args), setEnv, unsetEnv, work_ / "cli.out", Log("cli")));
  ASSERT_TRUE(WaitForText(Log("cli"), "Connected\n", 1, kConnectWaitMs, &cli)) << LogText("cli");
  const std::string log = LogText("cli");
  EXPECT_EQ(CountOf(log, "Serving: " + ServedUrl(servePort) + "\n"), 1) << log;
  // No destination: nothing to name after "Connected", no listener's address.
  EXPECT_EQ(CountOf(log, "Listen:"), 0) << log;

  std::string credentials;
  if (row.login != ServeLogin::None) {
    credentials = std::string(kServeUser) + ":" + kServePassword + "@";
    for (const std::string& refused : {std::string(), std::string(kServeUser) + ":guess@"}) {
      const std::string tag = refused.empty() ? "no-login" : "wrong-login";
      SCOPED_TRACE(tag);
      EXPECT_NE(RunPlayer(FfmpegCopy(ServedUrl(servePort, refused), "tcp", 1, work_ / (tag + ".aac")),
                          work_ / (tag + ".out"), Log(tag)),
                0);
      EXPECT_NE(LogText(tag).find("401 Unauthorized"), std::string::npos) << LogText(tag);
      EXPECT_EQ(FileBytes(work_ / (tag + ".aac")), 0u);
    }
  }
  ASSERT_EQ(RunPlayer(FfmpegCopy(ServedUrl(servePort, credentials), "tcp", kPlaySeconds, work_ / "player.aac"),
                      work_ / "player.out", Log("player")),
            0)
      << LogText("player");
  const Heard heard =
      ExpectHeard(ReadFileBytes(work_ / "player.aac"), "player", row.profile, row.rate, row.channels, row.channels);
  std::printf("[ measured ] %s: ffprobe %s %s Hz %s ch;", row.name, heard.probed.Field("profile").c_str(),
              heard.probed.Field("sample_rate").c_str(), heard.probed.Field("channels").c_str());
  PrintTones(heard.tones);
  std::printf("\n");

  ASSERT_TRUE(cli.Signal(SIGTERM));
  EXPECT_EQ(cli.WaitExit(kCliExitMs).value_or(-1), 0) << LogText("cli");
}

INSTANTIATE_TEST_SUITE_P(
    Logins, ServeOnlyE2e,
    ::testing::Values(ServeOnlyRow{"OpenHeAacV2Stereo44k", ServeLogin::None, 25, 44100, 2, "HE-AACv2"},
                      ServeOnlyRow{"PasswordFromEnvironmentAacLcStereo44k", ServeLogin::Environment, 11, 44100, 2,
                                   "LC"},
                      ServeOnlyRow{"PasswordFromFileAacLcMono24k", ServeLogin::File, 0, 24000, 1, "LC"}),
    [](const ::testing::TestParamInfo<ServeOnlyRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv::test
