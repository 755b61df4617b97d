#include "rtp/rtsp_push_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/random_source.h"
#include "rtp/interleaved_frame.h"
#include "rtp/rtsp_requests.h"
#include "rtp/sdp_builder.h"

namespace qv {

namespace {

AacHbrPacketizer DrawStreamIds() {
  RandomSource random;
  return AacHbrPacketizer::WithRandomIds(random);
}

// The status line, then the header lines up to the blank line.
std::vector<std::string_view> HeaderLines(std::string_view response) {
  std::vector<std::string_view> lines = SplitLines(response);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      lines.resize(i);
      break;
    }
  }
  return lines;
}

}  // namespace

RtspPushSender::RtspPushSender(Event& sessionStop, RtspExchange exchange, int replyTimeoutMs)
    : sessionStop_(sessionStop),
      exchange_(exchange),
      io_(socket_, sessionStop_, stop_, aborted_, RtspConnectionIo::kReceiveTimeoutMs, replyTimeoutMs),
      packetizer_(DrawStreamIds()),
      reports_(packetizer_.ssrc()) {
  // An RTCP frame is a sender report and at most one SDES packet: allocated once.
  rtcpFrame_.reserve(kInterleavedHeaderBytes + kSenderReportBytes + kSdesNoteMaxBytes);
}

RtspPushSender::~RtspPushSender() { ResetConnection(); }

// --- push client ---------------------------------------------------------------------------

TcpSocket::ConnectStatus RtspPushSender::OpenPushConnection(const std::string& host, int port, const std::string& path,
                                         int sendBufferBytes) {
  ResetConnection();
  port_ = port;
  path_ = path;
  host_ = host;
  if (!socket_.Open(/*noLinger=*/true, sendBufferBytes)) {
    lastError_ = kErrorSocket;
    ResetConnection();
    return TcpSocket::ConnectStatus::Failed;
  }
  // The socket binds no address of its own, so this only lets a quick reconnect take a local
  // port that an earlier attempt left waiting in TIME_WAIT.
  const int one = 1;
  if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    lastError_ = kErrorReuseAddress;
    ResetConnection();
    return TcpSocket::ConnectStatus::Failed;
  }
  io_.ResetFraming();

  Event* stops[] = {&sessionStop_, &stop_};
  const ResolveResult resolved = ResolveIpv4Address(host, kResolveTimeoutMs, stops);
  resolveStatus_ = resolved.status;
  const std::optional<in_addr>& address = resolved.address;
  if (!address) return TcpSocket::ConnectStatus::Failed;
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &*address, dotted, sizeof dotted);
  serverAddress_ = dotted;
  presentationUrl_ = PresentationUrl(serverAddress_, port_, path_);

  return socket_.Connect(*address, port);
}

bool RtspPushSender::IsWritable() {
  const bool writable = io_.IsWritable();
  // Once the connect has completed, a failure is the conversation's, no longer the connect's.
  if (writable) connected_ = true;
  return writable;
}

AttemptFailure RtspPushSender::LastFailure() const {
  if (!connected_) {
    return ConnectFailure(resolveStatus_, socket_.connectError(), host_, port_, kResolveTimeoutMs);
  }
  return failure_;
}

void RtspPushSender::NoteTransferFailure(bool sending) {
  failure_ = {};
  switch (io_.lastStatus()) {
    case TcpSocket::IoStatus::TimedOut:
      // A send that timed out is a stalled server; a receive, an answer that did not come.
      failure_.kind = sending ? AttemptFailure::Kind::Stalled : AttemptFailure::Kind::NoReply;
      failure_.waitMs = sending ? RtspConnectionIo::kSendTimeoutMs : io_.replyTimeoutMs();
      break;
    case TcpSocket::IoStatus::Closed:
    case TcpSocket::IoStatus::Failed:
      failure_.kind = AttemptFailure::Kind::Closed;
      break;
    case TcpSocket::IoStatus::Stopped:
    case TcpSocket::IoStatus::Done:
      break;
  }
}

void RtspPushSender::NoteRefusal(uint32_t code) {
  failure_ = {};
  if (code == 401 && !credentials_.realm.empty()) {
    failure_.kind = AttemptFailure::Kind::PasswordRefused;
    return;
  }
  // "RTSP/1.0 404 Not Found" reads "404 Not Found": the version says nothing to the operator.
  const std::string_view line = HeaderLines(response_.text()).front();
  const size_t space = line.find(' ');
  failure_.kind = AttemptFailure::Kind::Status;
  failure_.status = std::string(space == std::string_view::npos ? line : line.substr(space + 1));
}

bool RtspPushSender::Exchange(const std::string& request, std::string_view sendError, uint32_t& code) {
  if (io_.SendAll(request) != static_cast<int>(request.size())) {
    lastError_ = sendError;
    NoteTransferFailure(/*sending=*/true);
    return false;
  }
  if (response_.Read(io_.ReplyReceiver(), lastError_) == 0) {
    NoteTransferFailure(/*sending=*/false);
    return false;
  }
  if (!ParseStatusCode(HeaderLines(response_.text()).front(), code, lastError_)) {
    NoteRefusal(0);
    return false;
  }
  return true;
}

bool RtspPushSender::AnnounceWithAuth(const std::string& user, const std::string& password,
                                        const std::string& name, const std::string& description, uint32_t clockRate,
                                        int32_t channels, int32_t bitrate, const std::string& config) {
  clockRate_ = static_cast<int32_t>(clockRate);
  reportBitrate_ = bitrate;
  reportIntervalSeconds_ = qv::ReportIntervalSeconds(reportBitrate_);
  announceText_.clear();
  announceText_ = BuildAnnounceSdp(name, description, clockRate, channels, config);

  DigestCredentials offered{user, password, "", ""};
  if (Announce(offered)) return true;  // no challenge: later requests go without Authorization
  if (offered.realm.empty() || offered.nonce.empty()) {
    lastError_ = kErrorNoChallenge;
    return false;
  }
  if (!Announce(offered)) {
    // A second 401, to the credentials themselves: they are wrong.
    if (failure_.kind == AttemptFailure::Kind::Status && failure_.status.starts_with("401")) {
      failure_ = {};
      failure_.kind = AttemptFailure::Kind::PasswordRefused;
    }
    return false;
  }
  credentials_ = offered;
  return true;
}

bool RtspPushSender::Announce(DigestCredentials& credentials) {
  const std::string request =
      BuildAnnounceRequest(presentationUrl_, packetizer_.NextSequence(), credentials, announceText_);
  uint32_t code = 0;
  if (!Exchange(request, kErrorAnnounceSend, code)) return false;
  if (code != 401) return true;  // any other answer counts as accepted
  // Until the credentials have gone out, a 401 is only the server's challenge: said as its
  // status, for a server that asks for a login this client cannot give.
  NoteRefusal(code);
  const std::vector<std::string_view> lines = HeaderLines(response_.text());
  for (size_t i = 1; i < lines.size(); ++i) {
    if (ParseDigestChallenge(lines[i], credentials.realm, credentials.nonce)) return false;
  }
  lastError_ = kErrorAnnounceResponse;
  return false;
}

bool RtspPushSender::SetupTrack() {
  if (transportLine_.empty()) {
    transportLine_ = BuildTransportLine(exchange_, interleaveChannel_);
    interleaveChannel_ += 2;
  }
  const std::string request =
      BuildSetupRequest(presentationUrl_, packetizer_.NextSequence(), transportLine_, credentials_);
  uint32_t code = 0;
  if (!Exchange(request, kErrorSetupSend, code)) return false;
  if (code != 200) {
    lastError_ = kErrorSetupResponse;
    NoteRefusal(code);
    return false;
  }
  pushState_ = PushSessionState{};
  const std::vector<std::string_view> lines = HeaderLines(response_.text());
  for (size_t i = 1; i < lines.size(); ++i) {
    if (std::optional<std::string> id = ParseSessionId(lines[i])) {
      pushState_.sessionId = std::move(*id);
      continue;
    }
    TransportInfo transport;
    if (ParseTransport(lines[i], transport)) pushState_.transport = std::move(transport);
  }
  if (pushState_.sessionId.empty()) {
    lastError_ = kErrorNoSessionId;
    return false;
  }
  return true;
}

bool RtspPushSender::StartStream() {
  if (pushState_.sessionId.empty()) {
    lastError_ = kErrorNoSession;
    return false;
  }
  const std::string request = BuildStartRequest(exchange_, presentationUrl_, packetizer_.NextSequence(),
                                                pushState_.sessionId, credentials_);
  if (io_.SendAll(request) != static_cast<int>(request.size())) {
    lastError_ = kErrorStartSend;
    NoteTransferFailure(/*sending=*/true);
    return false;
  }
  if (response_.Read(io_.ReplyReceiver(), lastError_) == 0) {
    lastError_ = kErrorStartRead;
    NoteTransferFailure(/*sending=*/false);
    return false;
  }
  const std::vector<std::string_view> lines = HeaderLines(response_.text());
  uint32_t code = 0;
  if (!ParseStatusCode(lines.front(), code, lastError_)) {
    NoteRefusal(0);
    return false;
  }
  if (code != 200) {
    lastError_ = kErrorStartResponse;
    NoteRefusal(code);
    return false;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    if (ParseRtpInfo(lines[i], pushState_.rtpInfo)) break;
  }
  playing_ = true;
  return true;
}

bool RtspPushSender::Teardown() {
  if (pushState_.sessionId.empty()) {
    lastError_ = kErrorNoSession;
    return false;
  }
  const std::string request =
      BuildTeardownRequest(presentationUrl_, packetizer_.NextSequence(), pushState_.sessionId, credentials_);
  if (io_.SendAll(request) != static_cast<int>(request.size())) {
    lastError_ = kErrorTeardownSend;
    return false;
  }
  return true;
}

void RtspPushSender::ResetConnection() {
  // Bytes left unread make the kernel answer the close with a reset, which may overtake what
  // was sent last (the TEARDOWN): drop them first.
  if (playing_) DrainIncoming();
  socket_.Close();
  packetizer_.ResetSequence();
  interleaveChannel_ = 0;
  credentials_ = DigestCredentials{};
  presentationUrl_.clear();
  announceText_.clear();
  path_.clear();
  transportLine_.clear();
  pushState_ = PushSessionState{};
  playing_ = false;
  connected_ = false;
  resolveStatus_ = ResolveStatus::Resolved;
  failure_ = {};
}

void RtspPushSender::DrainIncoming() {
  if (!playing_ || !socket_.IsOpen()) return;
  size_t dropped = 0;
  while (dropped < kDrainLimitBytes) {
    const ssize_t n = ::recv(socket_.fd(), drain_.data(), drain_.size(), MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Nothing waiting, the server has closed its side, or an error: the next send tells the
      // stream what became of the connection.
      break;
    }
  }
}

// --- StreamSink ---------------------------------------------------------------------------

void RtspPushSender::Close() {
  if (!aborted_.IsSet() && playing_) Teardown();
}

void RtspPushSender::SetTitle(const std::string& title) {
  title_ = title;
  titlePending_ = true;
}

void RtspPushSender::Stop() { stop_.Set(); }

// --- AAC-hbr -------------------------------------------------------------------------------

int RtspPushSender::Send(std::span<const uint8_t> unit) {
  DrainIncoming();
  const std::span<const uint8_t> frame = packetizer_.BuildInterleaved(unit, kRtpChannel);
  // A frame the 13-bit AU-size cannot describe never comes from the encoder; it is dropped.
  if (frame.empty()) return 0;
  const int sent = SendUnit(frame);
  if (sent < 0) NoteTransferFailure(/*sending=*/true);
  return sent;
}

void RtspPushSender::SendReport() {
  DrainIncoming();
  const std::span<const uint8_t> report =
      reports_.Build(clockRate_, packetizer_.timestampBase(), packetizer_.packetCount(), packetizer_.octetCount());
  size_t sdesBytes = 0;
  if (titlePending_) {
    sdesBytes = BuildSdesNote(packetizer_.ssrc(), title_, sdes_);
    titlePending_ = false;
  }
  if (!BuildInterleavedFrame(kRtcpChannel, {report, std::span<const uint8_t>(sdes_.data(), sdesBytes)}, rtcpFrame_)) {
    return;
  }
  SendUnit(rtcpFrame_);  // a report that does not go out is not repeated
}

std::string RtspPushSender::BuildAnnounceSdp(const std::string& name, const std::string& description,
                                                  uint32_t clockRate, int32_t channels, const std::string& config) {
  // RFC 3640 gives the config as an octet string in hex. The encoder's text ends at the last
  // significant bit, which leaves an odd number of digits for HE-AAC v2 (49 bits); GStreamer's
  // depayloader refuses such a config and drops the whole stream. The record exchange, made
  // for the servers in use today, completes the last octet with the zero bits that follow in
  // the AudioSpecificConfig anyway; the play exchange sends the text as it is.
  std::string octets = config;
  if (exchange_ == RtspExchange::Record && octets.size() % 2 != 0) octets += '0';
  RandomSource random;
  return qv::BuildAnnounceSdp({name, description, clockRate, channels, octets}, serverAddress_, random, exchange_);
}

}  // namespace qv
