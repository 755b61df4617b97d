// The sink of an RTP multicast stream: AAC-hbr packets by UDP to a group picked at random
// for every start, RTCP sender reports to the group's next port, a sender report with a BYE
// when the stream ends, and the SDP file that tells players where to listen (its place:
// rtp/sdp_file_place.h). It has no thread: the session thread makes it and calls all of
// it, so nothing here is locked.
//
// The group is reached through the default multicast interface (the routing table's choice),
// with the time-to-live the stream parameters give and without copies looped back to this
// host: a player on the sending machine itself hears nothing.
//
//   auto sender = std::make_unique<MulticastSender>();
//   sender->OpenMulticastSockets(5004, 16);
//   sender->SetClockRate(44100); sender->SetReportBitrate(64000); sender->SetTimestampStep(1024);
//   sender->WriteMulticastSdp(place, name, description, 44100, 2, 16, config);
//   sender->SendReport(); ... sender->Send(frame) ... sender->Close(); sender.reset();
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/random_source.h"
#include "platform/unique_fd.h"
#include "rtp/ntp_time.h"
#include "rtp/rtcp_builder.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/sdp_file_place.h"
#include "sink/stream_sink.h"

namespace qv {

class MulticastSender : public StreamSink {
 public:
  static constexpr const char* kSocketErrorText = "ERROR: socket\n";

  // A new stream's identity: SSRC, then timestamp base, from one random source. Throws what
  // RandomSource throws.
  MulticastSender();
  // Given identity and clock (for the reports and the SDP's o= line).
  MulticastSender(uint32_t ssrc, uint32_t timestampBase, WallClock clock = SystemWallTime);
  // Removes the SDP file if this sender wrote it.
  ~MulticastSender() override;
  MulticastSender(const MulticastSender&) = delete;
  MulticastSender& operator=(const MulticastSender&) = delete;

  // Makes the RTP and RTCP sockets, sets their multicast options and picks the group at
  // random: RTP goes to group:port, RTCP to group:port + 1. False with kSocketErrorText in
  // errorText() when a socket cannot be made (the group is picked all the same), else true.
  bool OpenMulticastSockets(int port, int timeToLive);
  // The same with the destination address given instead of drawn.
  bool OpenSockets(in_addr destination, int port, int timeToLive);

  // Writes the SDP text for the stream (the group, port and time-to-live of the sockets'
  // destination) to place.path, replacing the file there whole (platform/replace_file.h:
  // through a new file renamed over it, so a symbolic link planted there is replaced, never
  // followed), after making the missing folders when place.makeFolders says so. True when
  // written; else false, and sdpError() says where and why ("PATH: reason"). The stream runs
  // either way.
  bool WriteMulticastSdp(const SdpFilePlace& place, std::string_view name, std::string_view description,
                         uint32_t clockRate, int32_t channels, int timeToLive, std::string_view config);

  void SetClockRate(int32_t hz) { clockRate_ = hz; }
  void SetReportBitrate(int32_t bitsPerSecond) { reportBitrate_ = bitsPerSecond; }
  // PCM sample frames per encoded frame; before the first Send.
  void SetTimestampStep(uint32_t step) { packetizer_.SetTimestampStep(step); }

  // Seconds between sender reports: the RTCP interval of the stream's bit rate (5 s for every
  // rate the presets have) plus the lowest bit of one random byte, so that several senders
  // started together drift apart. Throws what RandomSource throws.
  static int ReportIntervalSeconds(int32_t bitrate, RandomSource& random);

  // StreamSink.
  // The last sender report with a BYE behind it, one 36-byte datagram to the RTCP port; then
  // both sockets are closed.
  void Close() override;
  // One RTP packet (16 bytes of headers and the unit) to the group. The packet and octet
  // counts of the reports go up whatever the send gives. Returns the bytes sent; 0 when the
  // socket's queue is full (the packet is dropped, as the network would drop it); -1 when
  // there is no socket, the unit is too long for one packet, or the send failed.
  int Send(std::span<const uint8_t> unit) override;
  // One 28-byte sender report to the RTCP port; a failed send is not repeated.
  void SendReport() override;
  // Titles are not carried in multicast.
  void SetTitle(const std::string& /*title*/) override {}
  // Nothing to stop: there is no thread. The owner destroys the sender right after.
  void Stop() override {}

  uint32_t packetCount() const { return packetizer_.packetCount(); }
  uint32_t octetCount() const { return packetizer_.octetCount(); }
  // The destination in dotted form ("" before the sockets were opened) and the RTP port.
  const std::string& groupText() const { return groupText_; }
  int port() const { return port_; }
  const std::string& errorText() const { return errorText_; }
  // The SDP file's path once written (removed with the sender), else "".
  const std::string& sdpFileName() const { return sdpFileName_; }
  // Why the last WriteMulticastSdp failed, "" when it did not.
  const std::string& sdpError() const { return sdpError_; }
  int rtpSocket() const { return rtpSocket_.get(); }
  int rtcpSocket() const { return rtcpSocket_.get(); }

 private:
  struct Identity {
    uint32_t ssrc;
    uint32_t timestampBase;
  };
  static Identity DrawIdentity();
  explicit MulticastSender(Identity identity);

  // One datagram without waiting: the byte count, 0 for a full queue, -1 on failure.
  static int SendDatagram(int fd, std::span<const uint8_t> bytes, const sockaddr_in& to);

  WallClock clock_;
  AacHbrPacketizer packetizer_;
  SenderReportBuilder reports_;
  UniqueFd rtpSocket_;
  UniqueFd rtcpSocket_;
  sockaddr_in rtpDestination_{};
  sockaddr_in rtcpDestination_{};
  std::string groupText_;
  int port_ = 0;
  int32_t clockRate_ = 0;
  int32_t reportBitrate_ = 0;
  std::string errorText_;
  std::string sdpFileName_;
  std::string sdpError_;
};

}  // namespace qv
