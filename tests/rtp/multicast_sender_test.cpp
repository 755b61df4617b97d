// The multicast sender aimed at loopback receivers (the group itself is only reached between
// network namespaces, see the end-to-end test): the bytes of its RTP and RTCP datagrams and
// their ports, its socket options, the SDP file (written whole at its place, a link there never
// followed) and its removal.
#include "rtp/multicast_sender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "process.h"
#include "rtp/multicast_group.h"
#include "rtp/sdp_builder.h"
#include "rtp/sdp_file_place.h"
#include "temp_dir.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 0x0BADF00D;
constexpr uint32_t kBase = 0xFFFFFC00;  // two steps of 1024 wrap the timestamp
constexpr uint32_t kStep = 1024;
constexpr int32_t kRate = 44100;
constexpr int kTtl = 16;
constexpr int kReceiveWaitMs = 1000;
constexpr int kQuietWaitMs = 200;   // long enough for a loopback datagram that was sent
const WallTime kNow{1700000000, 250};

using test::Be32;
using test::ReadTextFile;

WallClock FixedClock() {
  return [] { return kNow; };
}

in_addr Loopback() { return in_addr{htonl(INADDR_LOOPBACK)}; }

// Two UDP sockets on neighbouring loopback ports: what the group's RTP port and RTCP port
// would receive.
class PortPair {
 public:
  PortPair() {
    for (int attempt = 0; attempt < 50 && !ok(); ++attempt) {
      rtp_ = Bind(0);
      const int port = LocalPort(rtp_.get());
      if (port <= 0 || port >= 65535) continue;
      rtcp_ = Bind(port + 1);
      if (rtcp_) port_ = port;
    }
  }
  bool ok() const { return rtp_.valid() && rtcp_.valid(); }
  int port() const { return port_; }

  std::optional<Bytes> NextRtp(int waitMs = kReceiveWaitMs) { return Receive(rtp_.get(), waitMs); }
  std::optional<Bytes> NextRtcp(int waitMs = kReceiveWaitMs) { return Receive(rtcp_.get(), waitMs); }

 private:
  static UniqueFd Bind(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return UniqueFd();
    return fd;
  }
  static int LocalPort(int fd) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) return -1;
    return ntohs(at.sin_port);
  }
  static std::optional<Bytes> Receive(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  UniqueFd rtp_;
  UniqueFd rtcp_;
  int port_ = 0;
};

Bytes Frame(size_t length, uint8_t seed) {
  Bytes frame(length);
  std::iota(frame.begin(), frame.end(), seed);
  return frame;
}

// The 28-byte sender report's fixed fields and counts; the time fields are the builder's own
// (tested there) and are only compared with a report built at the same clock.
void ExpectReport(const Bytes& got, uint32_t packets, uint32_t octets) {
  ASSERT_GE(got.size(), 28u);
  EXPECT_EQ(Be32(got, 0), 0x80C80006u);
  EXPECT_EQ(Be32(got, 4), kSsrc);
  SenderReportBuilder reference(kSsrc, FixedClock());
  const auto expected = reference.Build(kRate, kBase, packets, octets);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 28), Bytes(expected.begin(), expected.end()));
}

class MulticastSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ports_.ok());
    sender_.SetClockRate(kRate);
    sender_.SetTimestampStep(kStep);
    ASSERT_TRUE(sender_.OpenSockets(Loopback(), ports_.port(), kTtl));
  }

  PortPair ports_;
  MulticastSender sender_{kSsrc, kBase, FixedClock()};
};

// Every frame is one datagram to the RTP port: the RTP header with sequence 1, 2, 3 and the
// timestamp counting from the base by the step (wrapping), the AAC-hbr AU header section,
// the frame. Nothing goes to the RTCP port meanwhile.
TEST_F(MulticastSenderTest, FramesGoToThePortAsAacHbrPackets) {
  const size_t lengths[] = {300, 1, 8191};
  for (size_t i = 0; i < std::size(lengths); ++i) {
    const Bytes frame = Frame(lengths[i], static_cast<uint8_t>(i * 40));
    EXPECT_EQ(sender_.Send(frame), static_cast<int>(16 + lengths[i]));
    const auto got = ports_.NextRtp();
    ASSERT_TRUE(got) << "packet " << i;
    ASSERT_EQ(got->size(), 16 + lengths[i]);
    const Bytes header(got->begin(), got->begin() + 16);
    const uint16_t au = static_cast<uint16_t>(lengths[i] << 3);
    const uint32_t timestamp = kBase + static_cast<uint32_t>(i) * kStep;
    const Bytes expected = {0x80, 0xE0, 0x00, static_cast<uint8_t>(i + 1),
                            static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                            static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                            0x0B, 0xAD, 0xF0, 0x0D, 0x00, 0x10, static_cast<uint8_t>(au >> 8),
                            static_cast<uint8_t>(au)};
    EXPECT_EQ(header, expected) << "packet " << i;
    EXPECT_EQ(Bytes(got->begin() + 16, got->end()), frame) << "packet " << i;
  }
  EXPECT_FALSE(ports_.NextRtcp(kQuietWaitMs));
  // A unit longer than the 13-bit AU size is not sent and not counted.
  EXPECT_EQ(sender_.Send(Frame(8192, 0)), -1);
  EXPECT_FALSE(ports_.NextRtp(kQuietWaitMs));
  EXPECT_EQ(sender_.packetCount(), 3u);
  EXPECT_EQ(sender_.octetCount(), 300u + 1u + 8191u);
}

// Reports go to port + 1: a report before any frame counts nothing; later ones count the
// packets and frame bytes. A title changes nothing on the wire. Close sends the last report
// with a BYE as one 36-byte datagram and ends the stream's sockets.
TEST_F(MulticastSenderTest, ReportsAndTheClosingByeOnTheNextPort) {
  sender_.SendReport();
  auto first = ports_.NextRtcp();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 28u);
  ExpectReport(*first, 0, 0);

  sender_.SetTitle("Artist - Song");
  const Bytes a = Frame(200, 1), b = Frame(50, 2);
  ASSERT_EQ(sender_.Send(a), 216);
  ASSERT_EQ(sender_.Send(b), 66);
  const auto packetA = ports_.NextRtp();
  ASSERT_TRUE(packetA);
  EXPECT_EQ(Bytes(packetA->begin() + 16, packetA->end()), a);  // the title is not in the packets
  ASSERT_TRUE(ports_.NextRtp());

  sender_.SendReport();
  auto second = ports_.NextRtcp();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 28u);  // no SDES behind it
  ExpectReport(*second, 2, 250);

  sender_.Close();
  auto last = ports_.NextRtcp();
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 36u);
  ExpectReport(*last, 2, 250);
  EXPECT_EQ(Bytes(last->begin() + 28, last->end()), (Bytes{0x81, 0xCB, 0x00, 0x01, 0x0B, 0xAD, 0xF0, 0x0D}));
  EXPECT_FALSE(ports_.NextRtcp(kQuietWaitMs)) << "one datagram only";

  EXPECT_EQ(sender_.rtpSocket(), -1);
  EXPECT_EQ(sender_.rtcpSocket(), -1);
  EXPECT_EQ(sender_.Send(a), -1);
  sender_.SendReport();
  EXPECT_FALSE(ports_.NextRtp(kQuietWaitMs));
  EXPECT_FALSE(ports_.NextRtcp(kQuietWaitMs));
}

// RTP sends that fail (the socket is shut for writing) answer -1 but count: the reports
// carry the packets and octets all the same.
TEST_F(MulticastSenderTest, FailedSendsStillCount) {
  ::shutdown(sender_.rtpSocket(), SHUT_WR);  // answers ENOTCONN on UDP but shuts the sending side
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sender_.Send(Frame(100, 0)), -1) << i;
  EXPECT_FALSE(ports_.NextRtp(kQuietWaitMs));
  sender_.SendReport();
  const auto report = ports_.NextRtcp();
  ASSERT_TRUE(report);
  ExpectReport(*report, 3, 300);
}

// Both sockets: the default interface, the given time-to-live, no copies looped back, not
// bound before the first send (the system picks the source port then).
TEST(MulticastSenderSockets, MulticastOptionsOnBothSockets) {
  for (const int ttl : {1, 16, 255}) {
    MulticastSender sender(kSsrc, kBase, FixedClock());
    ASSERT_TRUE(sender.OpenSockets(Loopback(), 5004, ttl));
    for (const int fd : {sender.rtpSocket(), sender.rtcpSocket()}) {
      ASSERT_GE(fd, 0);
      int value = -1;
      socklen_t length = sizeof value;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, &length), 0);
      EXPECT_EQ(value, ttl);
      value = -1;
      length = sizeof value;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &value, &length), 0);
      EXPECT_EQ(value, 0);
      in_addr interface{htonl(INADDR_LOOPBACK)};
      length = sizeof interface;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, &length), 0);
      EXPECT_EQ(interface.s_addr, htonl(INADDR_ANY));
      sockaddr_in local{};
      length = sizeof local;
      ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
      EXPECT_EQ(local.sin_port, 0);
      int type = 0;
      length = sizeof type;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
      EXPECT_EQ(type, SOCK_DGRAM);
    }
  }
}

// The drawn destination is a group of the range, with the port kept as given.
TEST(MulticastSenderSockets, RandomGroupAndPort) {
  std::set<std::string> groups;
  for (int i = 0; i < 20; ++i) {
    MulticastSender sender;
    ASSERT_TRUE(sender.OpenMulticastSockets(5004, kTtl));
    EXPECT_EQ(sender.port(), 5004);
    in_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET, sender.groupText().c_str(), &address), 1) << sender.groupText();
    const uint32_t host = ntohl(address.s_addr);
    EXPECT_GE(host >> 24, 224u);
    EXPECT_LE(host >> 24, 239u);
    groups.insert(sender.groupText());
  }
  EXPECT_GT(groups.size(), 15u);
}

// With no descriptor left to make a socket: the error text, and every send fails but counts.
TEST(MulticastSenderSockets, NoSocketLeavesTheErrorTextAndFailingSends) {
  MulticastSender sender(kSsrc, kBase, FixedClock());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // the next descriptor is refused
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool opened = sender.OpenSockets(Loopback(), 5004, kTtl);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_FALSE(opened);
  EXPECT_EQ(sender.errorText(), "ERROR: socket\n");
  EXPECT_EQ(sender.Send(Frame(10, 0)), -1);
  EXPECT_EQ(sender.packetCount(), 1u);
  EXPECT_EQ(sender.octetCount(), 10u);
  sender.SendReport();  // nothing to send it with; must not fail
  sender.Close();
}

// The files in a folder, by name.
std::set<std::string> FilesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The SDP file at the place given holds the multicast text for the destination, byte for byte
// (CR LF lines, o= the NTP time of writing, c= group and time-to-live, m= the port). It
// replaces a file already there through a new file renamed over it: a player that has the old
// one open still reads the old text whole, nothing of it remains in the new one, and no
// temporary file is left beside it. Destroying the sender removes it.
TEST(MulticastSdpFile, WrittenAtItsPlaceByRenameAndRemovedWithTheSender) {
  const test::TempDir dir("qv_mc");
  ASSERT_TRUE(dir.ok());
  const auto file = dir / "multicast.sdp";
  const std::string staleText(4000, 'x');  // longer than the new text
  std::ofstream(file, std::ios::binary) << staleText;
  std::ifstream reader(file, std::ios::binary);  // a player reading the old file
  ASSERT_TRUE(reader);
  {
    MulticastSender sender(kSsrc, kBase, FixedClock());
    in_addr group{};
    ASSERT_EQ(::inet_pton(AF_INET, "239.18.52.86", &group), 1);
    ASSERT_TRUE(sender.OpenSockets(group, 5004, 32));  // no datagram is sent in this test
    EXPECT_EQ(sender.sdpFileName(), "");
    EXPECT_TRUE(sender.WriteMulticastSdp({file.string(), false}, "Radio Talvo", "Live", 24000, 1, 32, "1388"));
    EXPECT_EQ(sender.sdpFileName(), file.string());
    EXPECT_EQ(sender.sdpError(), "");

    const std::string expected =
        "v=0\r\n"
        "o=- 3908988800 1073741824 IN IP4 127.0.0.1\r\n"  // 1700000000 s + 250 ms as NTP
        "s=Radio Talvo\r\n"
        "i=Live\r\n"
        "a=x-qt-text-nam:Radio Talvo\r\n"
        "a=x-qt-text-inf:Live\r\n"
        "t=0 0\r\n"
        "c=IN IP4 239.18.52.86/32\r\n"
        "m=audio 5004 RTP/AVP 96\r\n"
        "a=control:*\r\n"
        "a=rtpmap:96 MPEG4-GENERIC/24000/1\r\n"
        "a=fmtp:96 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
        "indexdeltalength=3;config=1388\r\n"
        "a=control:trackID=1\r\n";
    EXPECT_EQ(ReadTextFile(file), expected);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), staleText);
    EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"multicast.sdp"});
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A new start replaces the file with a new group, and a later o= line; a sender that never
// wrote the file leaves the current one alone when it goes. Nothing is sent here.
TEST(MulticastSdpFile, ANewStartReplacesTheFile) {
  const test::TempDir dir("qv_mc");
  ASSERT_TRUE(dir.ok());
  const auto file = dir / "multicast.sdp";
  const SdpFilePlace place{file.string(), false};
  WallTime now{1700000000, 0};
  auto clock = [&now] { return now; };

  auto first = std::make_unique<MulticastSender>(1, 2, clock);
  first->OpenMulticastSockets(5004, kTtl);
  EXPECT_TRUE(first->WriteMulticastSdp(place, "n", "d", 44100, 2, kTtl, "1210"));
  const std::string firstText = ReadTextFile(file);
  first.reset();  // no Close: these senders aim at real groups, and tests send to loopback only
  EXPECT_FALSE(std::filesystem::exists(file));

  now.seconds += 3;
  MulticastSender second(3, 4, clock);
  second.OpenMulticastSockets(5004, kTtl);
  EXPECT_TRUE(second.WriteMulticastSdp(place, "n", "d", 44100, 2, kTtl, "1210"));
  {
    MulticastSender bystander(5, 6, clock);
  }
  const std::string secondText = ReadTextFile(file);
  ASSERT_FALSE(secondText.empty());
  EXPECT_NE(firstText.substr(0, firstText.find("s=")), secondText.substr(0, secondText.find("s=")));
  EXPECT_NE(secondText.find("o=- 3908988803 0 IN IP4"), std::string::npos);
  EXPECT_NE(secondText.find("c=IN IP4 " + second.groupText() + "/16\r\n"), std::string::npos);
}

// A symbolic link planted at the file's place (to a file of somebody else's, or to nothing
// yet) is replaced by the SDP file, never followed: what it names stays as it was, and
// removing the SDP file at the end leaves it alone too.
TEST(MulticastSdpFile, ALinkPlantedAtThePlaceIsReplacedNeverFollowed) {
  for (const bool victimExists : {true, false}) {
    SCOPED_TRACE(victimExists ? "a link to a file" : "a link to nothing");
    const test::TempDir dir("qv_mc");
    ASSERT_TRUE(dir.ok());
    const auto victim = dir / "victim.conf";
    if (victimExists) std::ofstream(victim) << "keep me\n";
    const auto file = dir / "multicast.sdp";
    std::filesystem::create_symlink(victim, file);
    {
      MulticastSender sender(kSsrc, kBase, FixedClock());
      sender.OpenSockets(Loopback(), 5004, kTtl);
      EXPECT_TRUE(sender.WriteMulticastSdp({file.string(), false}, "n", "d", 44100, 2, kTtl, "1210"));
      EXPECT_FALSE(std::filesystem::is_symlink(file));
      EXPECT_TRUE(ReadTextFile(file).starts_with("v=0\r\n"));
      EXPECT_EQ(std::filesystem::exists(victim), victimExists);
      if (victimExists) {
        EXPECT_EQ(ReadTextFile(victim), "keep me\n");
      }
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    EXPECT_EQ(std::filesystem::exists(victim), victimExists);
  }
}

// The default place's folders are made, each new one 0700; a place the operator named must
// have its folder. A file that cannot be written says where and why, and the sender names no
// file (and removes none).
TEST(MulticastSdpFile, FoldersAreMadeForTheDefaultPlaceAndAFailureSaysWhy) {
  const test::TempDir dir("qv_mc");
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir / "plain-file") << "not a folder\n";
  struct Row {
    const char* what;
    std::filesystem::path path;
    bool makeFolders;
    const char* error;  // nullptr: written
  };
  const Row rows[] = {
      {"the default place, folders missing", dir / "state" / "quorvalet-encoder" / "multicast.sdp", true, nullptr},
      {"a named place whose folder is missing", dir / "missing" / "multicast.sdp", false,
       "No such file or directory"},
      {"a folder that is a file", dir / "plain-file" / "multicast.sdp", false, "Not a directory"},
      {"folders to make under a file", dir / "plain-file" / "state" / "multicast.sdp", true, "Not a directory"},
      {"a folder at the place", dir / "state", false, "Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MulticastSender sender(kSsrc, kBase, FixedClock());
    sender.OpenSockets(Loopback(), 5004, kTtl);
    const bool written = sender.WriteMulticastSdp({row.path.string(), row.makeFolders}, "n", "d", 44100, 2, kTtl,
                                                  "1210");
    if (row.error == nullptr) {
      EXPECT_TRUE(written) << sender.sdpError();
      EXPECT_TRUE(ReadTextFile(row.path).starts_with("v=0\r\n"));
      for (const auto& folder : {dir / "state", dir / "state" / "quorvalet-encoder"}) {
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
      }
      continue;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(sender.sdpError(), row.path.string() + ": " + row.error);
    EXPECT_EQ(sender.sdpFileName(), "");
  }
}

}  // namespace
}  // namespace qv
