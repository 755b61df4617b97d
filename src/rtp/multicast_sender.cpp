#include "rtp/multicast_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/replace_file.h"
#include "rtp/multicast_group.h"
#include "rtp/sdp_builder.h"

namespace qv {

namespace {

UniqueFd MakeUdpSocket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)); }

// Failures are not acted on: a socket without its options still sends, only less well
// aimed, and the stream is better running than refused.
void SetMulticastOptions(int fd, int timeToLive) {
  if (fd < 0) return;
  const in_addr defaultInterface{htonl(INADDR_ANY)};
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &defaultInterface, sizeof defaultInterface);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &timeToLive, sizeof timeToLive);
  const int noLoop = 0;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &noLoop, sizeof noLoop);
}

sockaddr_in Destination(in_addr address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  to.sin_port = htons(static_cast<uint16_t>(port));
  return to;
}

}  // namespace

MulticastSender::Identity MulticastSender::DrawIdentity() {
  RandomSource random;
  const AacHbrPacketizer drawn = AacHbrPacketizer::WithRandomIds(random);
  return Identity{drawn.ssrc(), drawn.timestampBase()};
}

MulticastSender::MulticastSender() : MulticastSender(DrawIdentity()) {}

MulticastSender::MulticastSender(Identity identity) : MulticastSender(identity.ssrc, identity.timestampBase) {}

MulticastSender::MulticastSender(uint32_t ssrc, uint32_t timestampBase, WallClock clock)
    : clock_(std::move(clock)), packetizer_(ssrc, timestampBase), reports_(ssrc, clock_) {}

MulticastSender::~MulticastSender() {
  // unlink removes a link put in its place since, not what such a link names.
  if (!sdpFileName_.empty()) ::unlink(sdpFileName_.c_str());
}

bool MulticastSender::OpenMulticastSockets(int port, int timeToLive) {
  RandomSource random;
  return OpenSockets(MulticastGroupAddress(PickMulticastGroup(random)), port, timeToLive);
}

bool MulticastSender::OpenSockets(in_addr destination, int port, int timeToLive) {
  rtpSocket_ = MakeUdpSocket();
  rtcpSocket_ = MakeUdpSocket();
  const bool opened = rtpSocket_ && rtcpSocket_;
  if (!opened) errorText_ = kSocketErrorText;
  SetMulticastOptions(rtpSocket_.get(), timeToLive);
  SetMulticastOptions(rtcpSocket_.get(), timeToLive);

  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &destination, text, sizeof text);
  groupText_ = text;
  port_ = port;
  rtpDestination_ = Destination(destination, port);
  rtcpDestination_ = Destination(destination, port + 1);
  return opened;
}

bool MulticastSender::WriteMulticastSdp(const SdpFilePlace& place, std::string_view name,
                                        std::string_view description, uint32_t clockRate, int32_t channels,
                                        int timeToLive, std::string_view config) {
  const SdpStream stream{name, description, clockRate, channels, config};
  // The layout with "a=control:*" right behind the media line: a file-reading player takes it
  // as well as the other, and it is the one the stream's description has always had.
  const std::string text = BuildMulticastSdp(stream, groupText_, static_cast<uint32_t>(port_),
                                             static_cast<uint32_t>(timeToLive), ToNtp(clock_()), RtspExchange::Play);
  int error = 0;
  if (place.makeFolders) {
    const size_t slash = place.path.rfind('/');
    if (slash != std::string::npos && slash > 0) error = MakeFolders(place.path.substr(0, slash));
  }
  // Players on other accounts may be given the file: readable by all, as the umask allows.
  if (error == 0) error = ReplaceFile(place.path, text, 0644);
  if (error != 0) {
    sdpError_ = place.path + ": " + std::strerror(error);
    return false;
  }
  sdpError_.clear();
  sdpFileName_ = place.path;
  return true;
}

int MulticastSender::ReportIntervalSeconds(int32_t bitrate, RandomSource& random) {
  uint8_t extra = 0;
  random.Fill({&extra, 1});
  return qv::ReportIntervalSeconds(bitrate) + (extra & 1);
}

int MulticastSender::SendDatagram(int fd, std::span<const uint8_t> bytes, const sockaddr_in& to) {
  if (fd < 0) return -1;
  for (;;) {
    // Never waits: a datagram that does not fit the queue is lost like one the network drops.
    const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

int MulticastSender::Send(std::span<const uint8_t> unit) {
  const std::span<const uint8_t> packet = packetizer_.BuildPacket(unit);
  if (packet.empty()) return -1;
  return SendDatagram(rtpSocket_.get(), packet, rtpDestination_);
}

void MulticastSender::SendReport() {
  const auto report = reports_.Build(clockRate_, packetizer_.timestampBase(), packetizer_.packetCount(),
                                     packetizer_.octetCount());
  SendDatagram(rtcpSocket_.get(), report, rtcpDestination_);
}

void MulticastSender::Close() {
  const auto reportAndBye = reports_.BuildWithBye(clockRate_, packetizer_.timestampBase(),
                                                  packetizer_.packetCount(), packetizer_.octetCount());
  SendDatagram(rtcpSocket_.get(), reportAndBye, rtcpDestination_);
  rtpSocket_.reset();
  rtcpSocket_.reset();
}

}  // namespace qv
