// One RTSP/RTP unicast stream pushed to a remote RTSP server: the push client's requests
// (ANNOUNCE with Digest, SETUP, RECORD or PLAY, TEARDOWN), then every encoded frame as one RTP
// packet and the periodic sender reports, interleaved on the same TCP connection.
//
// The payload is AAC-hbr (RFC 3640, one access unit per packet) announced as MPEG4-GENERIC.
// One object is made per start attempt. It has no thread of its own: the session thread makes
// it and calls all of it, one call after the other, so nothing here needs a lock:
//
//   RtspPushSender sender(sessionStop, RtspExchange::Record);
//   sender.OpenPushConnection(host, port, path, sendBufferBytes);   // then poll IsWritable()
//   sender.AnnounceWithAuth(...); sender.SetupTrack(); sender.StartStream();
//   sender.SetTimestampStep(1024); sender.SendReport(); sender.Send(frame) ...
//   sender.Close();  // TEARDOWN unless a stop cut a wait short
//   sender.Stop();   // every later wait ends at once; the owner destroys the object
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "rtp/rtcp_builder.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtsp_connection_io.h"
#include "rtp/rtsp_digest.h"
#include "rtp/rtsp_exchange.h"
#include "rtp/rtsp_message.h"
#include "sink/stream_sink.h"

namespace qv {

// What the server answered to SETUP and to the request that started the stream. Only the
// session id is used afterwards; RTP always goes on channel 0 and RTCP on channel 1.
struct PushSessionState {
  std::string sessionId;
  TransportInfo transport;
  RtpInfo rtpInfo;
};

// The last-error texts of the push client. Nothing shows them to the operator.
inline constexpr std::string_view kErrorSocket = "ERROR: socket\n";
inline constexpr std::string_view kErrorReuseAddress = "ERROR: setsockopt(SO_REUSEADDR)\n";
inline constexpr std::string_view kErrorAnnounceSend = "ERROR: Fail to announce\n";
inline constexpr std::string_view kErrorAnnounceResponse = "ERROR: Unable to handle ANNOUCE response\n";
inline constexpr std::string_view kErrorNoChallenge = "ERROR: nonce or realm is empty.\n";
inline constexpr std::string_view kErrorSetupSend = "ERROR: Fail to SetupMediaSubSession\n";
inline constexpr std::string_view kErrorSetupResponse = "ERROR: cannot handle SETUP response\n";
inline constexpr std::string_view kErrorNoSessionId = "ERROR: Session ID not found in SETUP response\n";
inline constexpr std::string_view kErrorNoSession = "Error: session is not yet created\n";
inline constexpr std::string_view kErrorStartSend = "ERROR: Fail to PlayMediaSubsession\n";
inline constexpr std::string_view kErrorStartRead = "ERROR: Fail to read PlayMediaSubsession response\n";
inline constexpr std::string_view kErrorStartResponse = "ERROR: cannot handle PLAY response\n";
inline constexpr std::string_view kErrorTeardownSend = "ERROR: Fail to TeardownMediaSubsession\n";

class RtspPushSender final : public StreamSink {
 public:
  // The most that one Send or SendReport drops of what the server sent. Servers send a
  // receiver report every few seconds, some tens of bytes; this bound only keeps a server that
  // floods the connection from holding the session thread, and at 20 to 45 frames a second it
  // still drops 20 MiB a second and more.
  static constexpr size_t kDrainLimitBytes = 1 << 20;

  // sessionStop (the session's stop event, manual reset) must outlive the object; setting it
  // cuts every wait short. exchange picks the requests and the SDP layout. replyTimeoutMs
  // bounds each answer of the server as a whole (RtspConnectionIo::kReplyTimeoutMs in the
  // program; tests shorten it). Throws what RandomSource throws (drawing the SSRC and the
  // timestamp base) and std::system_error when an event cannot be made.
  RtspPushSender(Event& sessionStop, RtspExchange exchange,
                 int replyTimeoutMs = RtspConnectionIo::kReplyTimeoutMs);
  ~RtspPushSender() override;
  RtspPushSender(const RtspPushSender&) = delete;
  RtspPushSender& operator=(const RtspPushSender&) = delete;

  // --- push client, on the session thread --------------------------------------------------

  // Resets the connection state, opens a non-blocking socket (no lingering, the send buffer
  // given) and starts connecting to host (dotted IPv4 or a name; the presentation URL carries
  // the address it resolved to). Failed when the socket cannot be made or the host does not
  // resolve; IsWritable then never turns true.
  TcpSocket::ConnectStatus OpenPushConnection(const std::string& host, int port, const std::string& path, int sendBufferBytes);
  // True once the connect has completed (polls 1 ms).
  bool IsWritable();

  // Builds the SDP, sends ANNOUNCE and, after a 401 with a Digest challenge, ANNOUNCE again
  // with the credentials, which then go with every later request. Also fixes the clock rate
  // and the report bit rate. True when announced; false otherwise (lastError() tells why).
  bool AnnounceWithAuth(const std::string& user, const std::string& password, const std::string& name,
                        const std::string& description, uint32_t clockRate, int32_t channels, int32_t bitrate,
                        const std::string& config);
  // One ANNOUNCE with the credentials given (no Authorization while realm or nonce is empty).
  // True for any answer but 401; false otherwise, with realm and nonce of credentials taken
  // from a 401's challenge when it has one.
  bool Announce(DigestCredentials& credentials);
  // SETUP of the track, RTP and RTCP interleaved on channels 0 and 1. True when set up.
  bool SetupTrack();
  // RECORD or PLAY, as the exchange says; true on 200: the stream is playing.
  bool StartStream();
  // TEARDOWN; true when the request went out whole. Its answer is never read.
  bool Teardown();
  // Closes the socket and clears every piece of push-client state, counters included.
  void ResetConnection();

  // PCM sample frames per encoded frame; set once before the first frame.
  void SetTimestampStep(uint32_t step) { packetizer_.SetTimestampStep(step); }
  // Seconds between sender reports, fixed by AnnounceWithAuth.
  int ReportIntervalSeconds() const { return reportIntervalSeconds_; }

  const std::string& lastError() const { return lastError_; }
  const PushSessionState& pushState() const { return pushState_; }
  bool playing() const { return playing_; }
  // Set when a stop event cut a send or receive short; Close then sends no TEARDOWN.
  Event& abortedEvent() { return aborted_; }

  // --- StreamSink, on the session thread --------------------------------------------------

  // TEARDOWN when playing and no stop has cut a wait short; no answer is awaited.
  void Close() override;
  // One frame as one interleaved RTP packet on channel 0: the bytes sent (frame + 20), 0 when
  // a stop cut the send short, -1 when it failed or timed out. The packet and octet counts
  // take the frame whatever came of the send.
  int Send(std::span<const uint8_t> unit) override;
  // A sender report, with an SDES NOTE when a title waits, interleaved on channel 1. Failures
  // are not repeated.
  void SendReport() override;
  // The title rides along once, as an SDES NOTE with the next sender report.
  void SetTitle(const std::string& title) override;
  // Sets the own stop event, so every later wait ends at once. The owner destroys the object
  // afterwards; the destructor closes the connection.
  void Stop() override;
  // Before the connect completed: why it did not (the look-up, the connect's error, or
  // Unknown while it is pending). After: why the last exchange or send failed (a refused
  // password, a status other than the one wanted, a close, silence).
  AttemptFailure LastFailure() const override;

 private:
  // The announce text: the AAC-hbr media description in the exchange's layout.
  std::string BuildAnnounceSdp(const std::string& name, const std::string& description, uint32_t clockRate,
                               int32_t channels, const std::string& config);

  // Sends one whole unit (interleaved frame) within 15 s: its size, 0 when a stop cut it short,
  // -1 on failure or time-out.
  int SendUnit(std::span<const uint8_t> unit) { return io_.SendAll(unit); }
  // Drops what the server has sent since, without reading it as anything (receiver reports
  // and the like): at most kDrainLimitBytes, never waiting. Only once the stream plays, when
  // no answer is awaited any more.
  void DrainIncoming();

  // The push-client steps: sends a request, reads the answer's header block and its status
  // code. False (lastError_ set) when the request did not go out whole, no answer came within
  // the reply time-out or it has no code.
  bool Exchange(const std::string& request, std::string_view sendError, uint32_t& code);
  // Notes why a send or the read of an answer failed, from how the connection's last transfer
  // ended; a stop notes nothing.
  void NoteTransferFailure(bool sending);
  // Notes an answer whose status is not the one wanted: a refused password when the server
  // answers 401 to the credentials, else the status line.
  void NoteRefusal(uint32_t code);

  Event& sessionStop_;
  Event stop_{Event::Mode::ManualReset};
  Event aborted_{Event::Mode::ManualReset};

  RtspExchange exchange_;
  TcpSocket socket_;
  RtspConnectionIo io_;
  RtspResponseBuffer response_;
  // The counters: the sequence number shared by CSeq and RTP, the timestamp, the packet and
  // octet counts, the SSRC.
  AacHbrPacketizer packetizer_;
  SenderReportBuilder reports_;
  std::string lastError_;

  std::string path_;
  int port_ = 0;
  // The host as given, how its look-up ended, whether the connect completed, and why the
  // attempt failed since: for LastFailure.
  std::string host_;
  ResolveStatus resolveStatus_ = ResolveStatus::Resolved;
  bool connected_ = false;
  AttemptFailure failure_;
  std::string serverAddress_;
  std::string presentationUrl_;
  std::string announceText_;
  DigestCredentials credentials_;
  std::string transportLine_;
  int interleaveChannel_ = 0;
  bool playing_ = false;
  PushSessionState pushState_;

  int32_t clockRate_ = 0;
  int32_t reportBitrate_ = 0;
  int reportIntervalSeconds_ = 0;
  std::string title_;
  bool titlePending_ = false;
  std::array<uint8_t, kSdesNoteMaxBytes> sdes_{};
  std::vector<uint8_t> rtcpFrame_;
  // Scratch room for dropped bytes, reused.
  std::array<uint8_t, 64 * 1024> drain_{};
};

}  // namespace qv
