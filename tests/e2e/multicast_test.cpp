// The headless front end multicasting a known tone between two network namespaces made by
// the test and joined by a veth pair: the program runs in the sending one, ffmpeg in the
// receiving one opens the SDP file the program wrote (at its documented place, not in the
// working folder) and decodes the stream, and a packet capture on the receiving side sees
// every datagram with its destination and time-to-live. A state folder the program cannot
// write costs the file and a status line, never the stream. Nothing leaves the two
// namespaces: the sender's default multicast route is the veth.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "e2e_fixture.h"
#include "platform/unique_fd.h"
#include "session/stream_params.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectWaitMs = 15000;       // the first capture block alone may take 2 s
constexpr int kIpCommandTimeoutMs = 10000;
constexpr int kReceiveSeconds = 6;          // ffmpeg's -t
constexpr int kReceiverTimeoutMs = 30000;   // ffmpeg probes the stream for a few seconds first
constexpr int kExitAfterSignalMs = 5000;
constexpr int kByeWaitMs = 2000;
constexpr int kReportWaitMs = 8000;         // longer than the longest report interval
constexpr int kCapturePollMs = 100;
constexpr int kCaptureBufferBytes = 4 << 20;
constexpr int kRtpPort = 5004;              // the multicast start's port when none is given
constexpr uint32_t kNtpToUnixSeconds = 2208988800u;

const char* const kTxAddress = "10.77.0.1";
const char* const kRxAddress = "10.77.0.2";

// Runs fn on a thread of its own that has entered the named network namespace: sockets made
// there belong to it for good, while the rest of the test process stays where it is.
bool InNamespace(const std::string& name, const std::function<void()>& fn) {
  bool entered = false;
  std::thread([&] {
    UniqueFd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    entered = true;
    fn();
  }).join();
  return entered;
}

// Two namespaces joined by a veth pair, each with a multicast route over it; deleted (with
// the pair) when the object goes, whatever the test did.
class NamespacePair {
 public:
  explicit NamespacePair(std::filesystem::path logDir) : logDir_(std::move(logDir)) {
    static int counter = 0;
    const std::string id = std::to_string(::getpid()) + "_" + std::to_string(++counter);
    tx_ = "qv_tx_" + id;
    rx_ = "qv_rx_" + id;
    txLink_ = "qvt" + id;  // interface names hold at most 15 characters
    rxLink_ = "qvr" + id;
  }
  ~NamespacePair() {
    for (const std::string& ns : {tx_, rx_}) Ip({"netns", "del", ns});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // The commands of the recipe; false (and the failing command in error()) if one fails.
  bool Create() {
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", tx_},
        {"netns", "add", rx_},
        {"link", "add", txLink_, "type", "veth", "peer", "name", rxLink_},
        {"link", "set", txLink_, "netns", tx_},
        {"link", "set", rxLink_, "netns", rx_},
        {"-n", tx_, "addr", "add", std::string(kTxAddress) + "/24", "dev", txLink_},
        {"-n", rx_, "addr", "add", std::string(kRxAddress) + "/24", "dev", rxLink_},
        {"-n", tx_, "link", "set", "lo", "up"},
        {"-n", rx_, "link", "set", "lo", "up"},
        {"-n", tx_, "link", "set", txLink_, "up", "multicast", "on"},
        {"-n", rx_, "link", "set", rxLink_, "up", "multicast", "on"},
        {"-n", tx_, "route", "add", "224.0.0.0/4", "dev", txLink_},
        {"-n", rx_, "route", "add", "224.0.0.0/4", "dev", rxLink_},
    };
    for (const auto& step : steps) {
      if (!Ip(step)) {
        error_ = "ip";
        for (const auto& a : step) error_ += " " + a;
        error_ += ": " + ReadTextFile(logDir_ / "ip.err");
        return false;
      }
    }
    return true;
  }

  // The sending host alone, with nothing but its loopback: no route reaches any group.
  bool CreateHostWithoutRoute() {
    if (Ip({"netns", "add", tx_}) && Ip({"-n", tx_, "link", "set", "lo", "up"})) return true;
    error_ = "ip: " + ReadTextFile(logDir_ / "ip.err");
    return false;
  }

  const std::string& tx() const { return tx_; }
  const std::string& rx() const { return rx_; }
  const std::string& rxLink() const { return rxLink_; }
  const std::string& error() const { return error_; }

 private:
  bool Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto rc = RunToEnd(argv, logDir_ / "ip.out", logDir_ / "ip.err", kIpCommandTimeoutMs);
    return rc && *rc == 0;
  }

  std::filesystem::path logDir_;
  std::string tx_, rx_, txLink_, rxLink_, error_;
};

// A UDP datagram seen arriving on the receiving side's veth.
struct Datagram {
  Clock::time_point at;
  uint32_t source = 0;       // host order
  uint32_t destination = 0;  // host order
  uint16_t port = 0;         // destination port
  int ttl = 0;
  size_t udpBytes = 0;       // the UDP payload's size as its header gives it
  std::vector<uint8_t> payload;
};

// Every IPv4 datagram arriving on one interface of a namespace, read below the IP layer, so
// it sees the stream from its first packet whether or not anything has joined the group.
class PacketCapture {
 public:
  ~PacketCapture() { Stop(); }

  bool Start(const std::string& ns, const std::string& link) {
    InNamespace(ns, [&] {
      UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
      if (!fd || at.sll_ifindex == 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kCaptureBufferBytes, sizeof kCaptureBufferBytes);
      fd_ = std::move(fd);
    });
    if (!fd_) return false;
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  std::vector<Datagram> Snapshot() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Read() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, kCapturePollMs) != 1) continue;
      sockaddr_ll from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const auto now = Clock::now();
      const size_t size = static_cast<size_t>(n);
      if (size < sizeof(iphdr) + sizeof(udphdr)) continue;
      iphdr ip{};
      std::memcpy(&ip, buffer.data(), sizeof ip);
      const size_t headerBytes = ip.ihl * 4u;
      // UDP only, and first fragments only: they carry the UDP header.
      if (ip.version != 4 || ip.protocol != IPPROTO_UDP || (ntohs(ip.frag_off) & IP_OFFMASK) != 0 ||
          size < headerBytes + sizeof(udphdr)) {
        continue;
      }
      udphdr udp{};
      std::memcpy(&udp, buffer.data() + headerBytes, sizeof udp);
      Datagram d;
      d.at = now;
      d.source = ntohl(ip.saddr);
      d.destination = ntohl(ip.daddr);
      d.port = ntohs(udp.dest);
      d.ttl = ip.ttl;
      d.udpBytes = ntohs(udp.len) - sizeof(udphdr);
      d.payload.assign(buffer.begin() + static_cast<std::ptrdiff_t>(headerBytes + sizeof udp),
                       buffer.begin() + static_cast<std::ptrdiff_t>(size));
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(d));
    }
  }

  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Datagram> seen_;
};

// A socket in the receiving namespace joined to the group on the RTCP port, as a player's
// RTCP side would be: the sizes of the datagrams it got, in order.
class GroupListener {
 public:
  bool Join(const std::string& ns, const std::string& group, int port) {
    InNamespace(ns, [&] {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // ffmpeg binds it as well
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<uint16_t>(port));
      ip_mreq join{};
      if (!fd || ::inet_pton(AF_INET, group.c_str(), &at.sin_addr) != 1) return;
      join.imr_multiaddr = at.sin_addr;
      join.imr_interface.s_addr = htonl(INADDR_ANY);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return;
      }
      fd_ = std::move(fd);
    });
    return fd_.valid();
  }

  // Datagrams that arrive within waitMs of each other, their sizes.
  std::vector<size_t> Drain(int waitMs) {
    std::vector<size_t> sizes;
    uint8_t buffer[2048];
    pollfd p{fd_.get(), POLLIN, 0};
    while (::poll(&p, 1, waitMs) == 1) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n < 0) break;
      sizes.push_back(static_cast<size_t>(n));
    }
    return sizes;
  }

 private:
  UniqueFd fd_;
};

std::string Dotted(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

struct MulticastRow {
  const char* name;
  int preset;
  int rate;
  int channels;      // captured channels
  uint32_t step;     // PCM frames per encoded frame: 1024 for AAC-LC, 2048 for HE-AAC
  int ttl;           // 0: no --ttl, the default applies
  int expectedTtl;
  // The ADTS stream ffmpeg writes and what ffprobe says of it (see the HTTP rows: mono HE-AAC
  // in ADTS is reported as HE-AACv2 with two channels).
  int adtsRate;
  int adtsChannels;
  const char* probeProfile;
  int probeChannels;
};

void PrintTo(const MulticastRow& row, std::ostream* os) { *os << row.name; }

// Where the program writes its SDP file in these tests: the XDG default under the home folder
// the sound server's environment gives every program here.
std::filesystem::path StateFolder() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".local" / "state" / "quorvalet-encoder";
}

class MulticastCliE2e : public CliE2eTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (::access("/usr/bin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) GTEST_FAIL() << "no iproute2";
    CliE2eTest::SetUp();
  }

  // The program in namespace ns, started in the folder dir, with no state folder of a service
  // nor XDG_STATE_HOME, so its SDP file goes to ~/.local/state/quorvalet-encoder. With
  // readOnly, that folder is made first and mounted read-only for the program alone.
  std::unique_ptr<ChildProcess> StartCliIn(const std::string& ns, const std::filesystem::path& dir,
                                           const std::vector<std::string>& args, bool readOnly = false) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    if (readOnly) {
      std::filesystem::create_directories(StateFolder());
      argv.insert(argv.end(), {"unshare", "-m", "sh", "-c",
                               "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
                               "sh", StateFolder().string()});
    }
    argv.insert(argv.end(), {"env", "-u", "STATE_DIRECTORY", "-u", "XDG_STATE_HOME", "-C", dir.string()});
    const std::vector<std::string> cli = CliArgv(args);
    argv.insert(argv.end(), cli.begin(), cli.end());
    auto child = std::make_unique<ChildProcess>();
    if (!child->Start(argv, {}, {}, work_ / "cli.out", Log("cli"))) return nullptr;
    return child;
  }
};

class MulticastE2e : public MulticastCliE2e, public ::testing::WithParamInterface<MulticastRow> {};

// A test that measures the program's CPU time: "Measured" in its suite's name puts it under the
// build's cpu_measure lock, so no other test that measures CPU time or pace runs beside it.
using MulticastMeasuredE2e = MulticastCliE2e;

// Every send fails when no route reaches the group: the stream waits 10 s before it starts
// over, instead of reopening the input and rewriting the SDP file many times a second.
TEST_F(MulticastMeasuredE2e, WithoutARouteTheRestartsWaitTenSeconds) {
  UseTone(44100, 2);
  const auto txDir = work_ / "tx";
  std::filesystem::create_directories(txDir);
  NamespacePair hosts(work_);
  ASSERT_TRUE(hosts.CreateHostWithoutRoute()) << hosts.error();
  auto cli = StartCliIn(hosts.tx(), txDir, {"--preset", "11", "--destination", "multicast"});
  ASSERT_TRUE(cli);
  const std::string retry = "Retrying: RTP over TCP connection failed.";
  ASSERT_TRUE(WaitForText(Log("cli"), retry, 1, kConnectWaitMs, cli.get())) << LogText("cli");
  const auto firstRetry = Clock::now();
  const double cpuAtFirst = ProcessCpuSeconds(cli->pid());
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const double cpu = ProcessCpuSeconds(cli->pid()) - cpuAtFirst;
  const double wall = std::chrono::duration<double>(Clock::now() - firstRetry).count();
  cli->Terminate();
  const std::string log = LogText("cli");
  std::printf("[ measured ] no route: %d retries in %.1f s after the first, CPU %.1f %% of one core\n",
              CountOf(log, retry) - 1, wall, 100.0 * cpu / wall);
  // The first retry and at most one more (10 s later) in the 12 s that followed it.
  EXPECT_GE(CountOf(log, retry), 2) << log;
  EXPECT_LE(CountOf(log, retry), 3) << log;
  EXPECT_LT(cpu / wall, 0.05);  // waiting costs nothing; restarting without pause cost 11 % here
}

// A state folder the program cannot write (mounted read-only for it): a status line says the
// SDP file could not be written and why, no Listen: line names a file that is not there, and
// the stream goes on all the same.
TEST_F(MulticastCliE2e, AnUnwritableStateFolderCostsTheFileNotTheStream) {
  UseTone(44100, 2);
  const auto txDir = work_ / "tx";
  std::filesystem::create_directories(txDir);
  std::filesystem::remove_all(StateFolder());
  NamespacePair hosts(work_);
  ASSERT_TRUE(hosts.Create()) << hosts.error();
  PacketCapture capture;
  ASSERT_TRUE(capture.Start(hosts.rx(), hosts.rxLink()));
  auto cli = StartCliIn(hosts.tx(), txDir, {"--preset", "11", "--destination", "multicast"}, true);
  ASSERT_TRUE(cli);
  const std::string connected = "Connected: Multicast Address: ";
  ASSERT_TRUE(WaitForText(Log("cli"), connected, 1, kConnectWaitMs, cli.get())) << LogText("cli");
  const std::string warning = "Warning: the SDP file for players could not be written; the stream goes on without "
                              "it: " + (StateFolder() / "multicast.sdp").string() + ": Read-only file system\n";
  ASSERT_TRUE(WaitForText(Log("cli"), warning, 1, kConnectWaitMs, cli.get())) << LogText("cli");

  // The stream goes on: RTP packets keep arriving for a few seconds more, with no retry.
  auto packets = [&] {
    const std::vector<Datagram> seen = capture.Snapshot();
    return std::count_if(seen.begin(), seen.end(), [](const Datagram& d) { return d.port == kRtpPort; });
  };
  const auto before = packets();
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  while (packets() < before + 100 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kCapturePollMs));
  }
  EXPECT_GE(packets(), before + 100);
  ASSERT_TRUE(cli->Signal(SIGTERM));
  const auto exit = cli->WaitExit(kExitAfterSignalMs);
  capture.Stop();
  ASSERT_TRUE(exit.has_value()) << LogText("cli");
  EXPECT_EQ(*exit, 0) << LogText("cli");
  const std::string log = LogText("cli");
  EXPECT_EQ(log.find("Listen:"), std::string::npos) << log;
  EXPECT_EQ(log.find("Retrying"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(StateFolder() / "multicast.sdp"));
  EXPECT_FALSE(std::filesystem::exists(txDir / "multicast.sdp"));
}

TEST_P(MulticastE2e, ReceiverDecodesTheStreamAndGetsTheByeAtStop) {
  const MulticastRow& row = GetParam();
  UseTone(row.rate, row.channels);
  const auto txDir = work_ / "tx";
  const auto rxDir = work_ / "rx";
  std::filesystem::create_directories(txDir);
  std::filesystem::create_directories(rxDir);

  NamespacePair hosts(work_);
  ASSERT_TRUE(hosts.Create()) << hosts.error();
  PacketCapture capture;
  ASSERT_TRUE(capture.Start(hosts.rx(), hosts.rxLink()));

  std::vector<std::string> args = {"--preset",      std::to_string(row.preset), "--destination", "multicast",
                                   "--name",        std::string("E2E ") + row.name, "--description", "Tone"};
  if (row.ttl != 0) args.insert(args.end(), {"--ttl", std::to_string(row.ttl)});
  auto cli = StartCliIn(hosts.tx(), txDir, args);
  ASSERT_TRUE(cli);
  const std::string connected = "Connected: Multicast Address: ";
  ASSERT_TRUE(WaitForText(Log("cli"), connected, 1, kConnectWaitMs, cli.get())) << LogText("cli");

  // The SDP file exists at its documented place while the stream runs, not in the folder the
  // program was started from; it names the group and port the front end shows, and the
  // Listen: line names it.
  const auto sdpFile = StateFolder() / "multicast.sdp";
  ASSERT_TRUE(WaitForText(sdpFile, "a=control:trackID=1\r\n", 1, kConnectWaitMs)) << ReadTextFile(sdpFile);
  const std::string sdp = ReadTextFile(sdpFile);
  EXPECT_FALSE(std::filesystem::exists(txDir / "multicast.sdp"));
  EXPECT_EQ(std::filesystem::status(StateFolder()).permissions(), std::filesystem::perms::owner_all);
  const std::string log = LogText("cli");
  EXPECT_NE(log.find("\nListen: " + sdpFile.string() + "\n"), std::string::npos) << log;
  const size_t shown = log.find(connected) + connected.size();
  const std::string address = log.substr(shown, log.find('\n', shown) - shown);
  const std::string group = address.substr(0, address.find(':'));
  EXPECT_EQ(address, group + ":" + std::to_string(kRtpPort));
  EXPECT_NE(sdp.find("c=IN IP4 " + group + "/" + std::to_string(row.expectedTtl) + "\r\nm=audio " +
                     std::to_string(kRtpPort) + " RTP/AVP 96\r\n"),
            std::string::npos)
      << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:96 MPEG4-GENERIC/" + std::to_string(row.rate) + "/" + std::to_string(row.channels) +
                     "\r\n"),
            std::string::npos)
      << sdp;

  GroupListener rtcpListener;
  ASSERT_TRUE(rtcpListener.Join(hosts.rx(), group, kRtpPort + 1));

  // The receiving host opens a copy of the file, as a player given it would.
  std::filesystem::copy_file(sdpFile, rxDir / "multicast.sdp");
  const auto heardFile = rxDir / "out.aac";
  const auto receiver = RunToEnd({"ip", "netns", "exec", hosts.rx(), "ffmpeg", "-nostdin", "-y", "-v", "error",
                                  "-protocol_whitelist", "file,udp,rtp", "-i", (rxDir / "multicast.sdp").string(),
                                  "-t", std::to_string(kReceiveSeconds), "-c", "copy", "-f", "adts",
                                  heardFile.string()},
                                 work_ / "ffmpeg.out", work_ / "ffmpeg.err", kReceiverTimeoutMs);
  ASSERT_TRUE(receiver.has_value()) << "ffmpeg did not finish";
  EXPECT_EQ(*receiver, 0) << ReadTextFile(work_ / "ffmpeg.err");

  // At least one periodic report before the stop (the first tick comes 5 or 6 s after the
  // start, and ffmpeg may be done sooner).
  const auto reportDeadline = Clock::now() + std::chrono::milliseconds(kReportWaitMs);
  auto reportsFromSender = [&] {
    const std::vector<Datagram> seen = capture.Snapshot();
    return std::count_if(seen.begin(), seen.end(), [](const Datagram& d) {
      return d.port == kRtpPort + 1 && Dotted(d.source) == kTxAddress;
    });
  };
  while (reportsFromSender() < 2 && Clock::now() < reportDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kCapturePollMs));
  }

  // Stop the program as an operator would; the last report and the BYE go out at once.
  ASSERT_TRUE(cli->Signal(SIGTERM));
  const auto exit = cli->WaitExit(kExitAfterSignalMs);
  ASSERT_TRUE(exit.has_value()) << LogText("cli");
  EXPECT_EQ(*exit, 0) << LogText("cli");
  EXPECT_FALSE(std::filesystem::exists(sdpFile)) << "the SDP file outlived the stream";
  const std::vector<size_t> rtcpSizes = rtcpListener.Drain(kByeWaitMs);
  // The capture reads on a thread of its own: it is done once it holds the closing report.
  const auto byeDeadline = Clock::now() + std::chrono::milliseconds(kByeWaitMs);
  auto byeCaptured = [&] {
    const std::vector<Datagram> seen = capture.Snapshot();
    return std::any_of(seen.begin(), seen.end(), [](const Datagram& d) {
      return d.port == kRtpPort + 1 && Dotted(d.source) == kTxAddress && d.udpBytes == 36;
    });
  };
  while (!byeCaptured() && Clock::now() < byeDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kCapturePollMs / 10));
  }
  capture.Stop();

  // --- What the receiving player decoded.
  const std::vector<uint8_t> heard = ReadFileBytes(heardFile);
  const AdtsHeader adts = ExpectAdtsHeard(heard, row.adtsRate, row.adtsChannels);
  const Heard checked = ExpectHeard(heard, "heard", row.probeProfile, row.rate, row.probeChannels, row.channels);
  const ProbedStream& probed = checked.probed;
  const std::vector<ToneReading>& tones = checked.tones;

  // --- Every datagram that reached the receiving host from the sender.
  in_addr groupAddress{};
  ASSERT_EQ(::inet_pton(AF_INET, group.c_str(), &groupAddress), 1);
  std::vector<Datagram> rtp, rtcp;
  for (Datagram& d : capture.Snapshot()) {
    if (Dotted(d.source) != kTxAddress) continue;  // the receiver's own reports
    EXPECT_EQ(d.destination, ntohl(groupAddress.s_addr)) << Dotted(d.destination);
    EXPECT_EQ(d.ttl, row.expectedTtl);
    if (d.port == kRtpPort) {
      rtp.push_back(std::move(d));
    } else if (d.port == kRtpPort + 1) {
      rtcp.push_back(std::move(d));
    } else {
      ADD_FAILURE() << "a datagram to port " << d.port;
    }
  }
  ASSERT_GT(rtp.size(), 100u);
  ASSERT_GE(rtcp.size(), 3u) << "the first report, at least one periodic one, the closing one";

  // RTP: one AAC-hbr packet per frame, sequence from 1 on, the timestamp counting frames.
  const uint32_t ssrc = Be32(rtp.front().payload, 8);
  const uint32_t base = Be32(rtp.front().payload, 4);
  uint64_t octets = 0;
  size_t badPackets = 0;
  for (size_t i = 0; i < rtp.size(); ++i) {
    const auto& p = rtp[i].payload;
    const bool ok = p.size() >= 16 && p[0] == 0x80 && p[1] == 0xE0 && Be16(p, 2) == static_cast<uint16_t>(i + 1) &&
                    Be32(p, 4) == base + static_cast<uint32_t>(i) * row.step && Be32(p, 8) == ssrc &&
                    Be16(p, 12) == 16 && (Be16(p, 14) >> 3) == rtp[i].udpBytes - 16;
    if (!ok && badPackets++ < 3) ADD_FAILURE() << "packet " << i << " does not follow";
    octets += rtp[i].udpBytes - 16;
  }
  EXPECT_EQ(badPackets, 0u);

  // RTCP: a report before the first packet counting nothing, then one per report interval
  // (5 or 6 s, the same all through), and at stop one 36-byte datagram: the last report with
  // the counts of everything sent and a BYE.
  EXPECT_LT(rtcp.front().at, rtp.front().at);
  std::vector<double> gaps;
  for (size_t i = 0; i < rtcp.size(); ++i) {
    const auto& r = rtcp[i].payload;
    const bool last = i + 1 == rtcp.size();
    ASSERT_EQ(r.size(), last ? 36u : 28u) << "report " << i;
    EXPECT_EQ(Be32(r, 0), 0x80C80006u);
    EXPECT_EQ(Be32(r, 4), ssrc);
    // The report's RTP timestamp is the wall time of its NTP fields in clock ticks, offset by
    // the stream's timestamp base (the first packet's timestamp).
    const uint32_t seconds = Be32(r, 8) - kNtpToUnixSeconds;
    const double microseconds = std::round(Be32(r, 12) / 4294.967296 / 1000.0) * 1000.0;
    const uint32_t ticks = static_cast<uint32_t>(row.rate) * seconds +
                           static_cast<uint32_t>(std::floor(row.rate * microseconds / 1e6 + 0.5));
    EXPECT_EQ(Be32(r, 16), ticks + base) << "report " << i;
    EXPECT_LE(std::abs(static_cast<double>(seconds) - static_cast<double>(::time(nullptr))), 30.0);
    if (i == 0) {
      EXPECT_EQ(Be32(r, 20), 0u);
      EXPECT_EQ(Be32(r, 24), 0u);
    }
    if (i > 0 && !last) gaps.push_back(std::chrono::duration<double>(rtcp[i].at - rtcp[i - 1].at).count());
  }
  const auto& bye = rtcp.back().payload;
  EXPECT_EQ(Be32(bye, 20), rtp.size()) << "packets counted by the last report";
  EXPECT_EQ(Be32(bye, 24), static_cast<uint32_t>(octets)) << "octets counted by the last report";
  EXPECT_EQ(Be32(bye, 28), 0x81CB0001u);
  EXPECT_EQ(Be32(bye, 32), ssrc);
  EXPECT_GT(rtcp.back().at, rtp.back().at);
  ASSERT_FALSE(gaps.empty());
  const double interval = std::round(gaps.front());
  EXPECT_TRUE(interval == 5.0 || interval == 6.0) << gaps.front();
  for (double gap : gaps) EXPECT_NEAR(gap, interval, 0.3);

  // A player's RTCP socket on the group got the periodic reports and, last, the 36 bytes.
  ASSERT_FALSE(rtcpSizes.empty());
  EXPECT_EQ(rtcpSizes.back(), 36u);
  EXPECT_EQ(std::count(rtcpSizes.begin(), rtcpSizes.end(), 36u), 1);

  std::string gapText;
  for (double gap : gaps) gapText += " " + std::to_string(gap).substr(0, 5);
  std::printf("[ measured ] %s: group %s ttl %d; %zu RTP packets (%llu octets), %zu RTCP (gaps%s s), last %zu bytes "
              "(SR+BYE); ffmpeg got %zu bytes, %zu ADTS frames; ffprobe %s %s Hz %s ch; tone share",
              row.name, group.c_str(), rtp.front().ttl, rtp.size(), static_cast<unsigned long long>(octets),
              rtcp.size(), gapText.c_str(), bye.size(), heard.size(), adts.frames, probed.Field("profile").c_str(),
              probed.Field("sample_rate").c_str(), probed.Field("channels").c_str());
  for (const ToneReading& tone : tones) std::printf(" %.3f (amplitude %.3f)", tone.toneShare, tone.amplitude);
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(
    Presets, MulticastE2e,
    ::testing::Values(MulticastRow{"AacLcStereo44k", 11, 44100, 2, 1024, 1, 1, 44100, 2, "LC", 2},
                      MulticastRow{"HeAacMono44k", 15, 44100, 1, 2048, 7, 7, 22050, 1, "HE-AACv2", 2},
                      MulticastRow{"HeAacV2Stereo44k", 25, 44100, 2, 2048, 0, kDefaultMulticastTtl, 22050, 1,
                                   "HE-AACv2", 2}),
    [](const ::testing::TestParamInfo<MulticastRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv::test
