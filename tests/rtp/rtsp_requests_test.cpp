/*
 * Pins the exact text of the RTSP requests, byte for byte, so a moved header, a changed space or a
 * lost line end fails a test. Each builder gets a fixed URL and sequence number, and its result is
 * compared with a literal. The authenticated cases share one URL and one set of credentials, and
 * their digest responses are constants worked out beforehand. Changing the URL, user, password,
 * realm or nonce therefore means computing those responses again.
 */
#include "rtp/rtsp_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

constexpr const char* kUrl = "rtsp://192.0.2.10:8554/live.sdp";
// With these blank credentials the expected requests have no Authorization line at all, rather
// than one with blank fields.
const DigestCredentials kNone{};
const DigestCredentials kDigest{"talvo", "s3cret", "GStreamer RTSP Server", "1f2e3d4c5b6a"};

// The Authorization line for kDigest and kUrl; responses by coreutils md5sum over
// "talvo:GStreamer RTSP Server:s3cret", "<METHOD>:<url>" and the joined text.
std::string Auth(const char* response) {
  // Only the response varies between requests. The line carries its own CRLF, so it can be spliced
  // between two other header lines.
  return std::string(
             "Authorization: Digest username=\"talvo\", realm=\"GStreamer RTSP Server\", nonce=\"1f2e3d4c5b6a\", "
             "uri=\"rtsp://192.0.2.10:8554/live.sdp\", response=\"") +
         response + "\"\r\n";
}

TEST(RtspRequests, PresentationUrlAndTransportLines) {
  EXPECT_EQ(PresentationUrl("192.0.2.10", 8554, "live.sdp"), kUrl);
  EXPECT_EQ(PresentationUrl("127.0.0.1", 554, ""), "rtsp://127.0.0.1:554/");
  EXPECT_EQ(BuildTransportLine(RtspExchange::Record, 0),
            "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=0-1\r\n");
  // The play exchange asks for mode=receive, not mode=play.
  EXPECT_EQ(BuildTransportLine(RtspExchange::Play, 0),
            "Transport: RTP/AVP/TCP;unicast;mode=receive;interleaved=0-1\r\n");
  // The number is the first channel of a pair: 2 gives interleaved=2-3, as 0 gives 0-1.
  EXPECT_EQ(BuildTransportLine(RtspExchange::Play, 2),
            "Transport: RTP/AVP/TCP;unicast;mode=receive;interleaved=2-3\r\n");
  EXPECT_EQ(StartMethod(RtspExchange::Record), "RECORD");
  EXPECT_EQ(StartMethod(RtspExchange::Play), "PLAY");
}

TEST(RtspRequests, AnnounceWithAndWithoutAuthorization) {
  const std::string sdp = "v=0\r\ns=x\r\n";  // 10 bytes, sent as is after the blank line
  // Content-length counts the body alone: "v=0" and "s=x" are 3 bytes each plus 2 for each CRLF,
  // so 5 + 5 = 10.
  EXPECT_EQ(BuildAnnounceRequest(kUrl, 1, kNone, sdp),
            "ANNOUNCE rtsp://192.0.2.10:8554/live.sdp RTSP/1.0\r\n"
            "CSeq: 1\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-length: 10\r\n"
            "\r\n"
            "v=0\r\ns=x\r\n");
  // Authorization stands between Content-Type and Content-length here. The CSeq is not part of the
  // hashed text, so another sequence number would leave the response as it is.
  EXPECT_EQ(BuildAnnounceRequest(kUrl, 2, kDigest, sdp),
            "ANNOUNCE rtsp://192.0.2.10:8554/live.sdp RTSP/1.0\r\n"
            "CSeq: 2\r\n"
            "Content-Type: application/sdp\r\n" +
                Auth("392dacb5e3cdade6c1fc78c65e5d8e4d") +
                "Content-length: 10\r\n"
                "\r\n"
                "v=0\r\ns=x\r\n");
}

// SETUP names the track below the presentation URL; the digest's uri stays the presentation URL.
TEST(RtspRequests, SetupInBothExchanges) {
  const char* head = "SETUP rtsp://192.0.2.10:8554/live.sdp/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n";
  // Authorization follows Transport and precedes User-Agent.
  EXPECT_EQ(BuildSetupRequest(kUrl, 3, BuildTransportLine(RtspExchange::Record, 0), kDigest),
            std::string(head) + "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=0-1\r\n" +
                Auth("ce4603c295717315054593be0e0d1494") + "User-Agent: Talvo QUORVALET-PC\r\n\r\n");
  EXPECT_EQ(BuildSetupRequest(kUrl, 3, BuildTransportLine(RtspExchange::Play, 0), kNone),
            std::string(head) + "Transport: RTP/AVP/TCP;unicast;mode=receive;interleaved=0-1\r\n" +
                "User-Agent: Talvo QUORVALET-PC\r\n\r\n");
}

// RECORD where the play exchange sends PLAY, the same lines otherwise; the digest uses the method sent.
TEST(RtspRequests, RecordOrPlayStartsTheStream) {
  // The rows point at the namespace-level credentials, which outlive the table.
  struct Row {
    RtspExchange exchange;
    const DigestCredentials* credentials;
    std::string expected;
  };
  const std::string tail = "User-Agent: Talvo QUORVALET-PC\r\n\r\n";
  const Row rows[] = {
      {RtspExchange::Record, &kNone,
       "RECORD rtsp://192.0.2.10:8554/live.sdp RTSP/1.0\r\nCSeq: 3\r\nSession: 12345678\r\n"
       "Range: npt=0.000-\r\n" + tail},
      {RtspExchange::Play, &kNone,
       "PLAY rtsp://192.0.2.10:8554/live.sdp RTSP/1.0\r\nCSeq: 3\r\nSession: 12345678\r\n"
       "Range: npt=0.000-\r\n" + tail},
      {RtspExchange::Record, &kDigest,
       "RECORD rtsp://192.0.2.10:8554/live.sdp RTSP/1.0\r\nCSeq: 3\r\nSession: 12345678\r\n"
       "Range: npt=0.000-\r\n" + Auth("051c7a8cd40b83b35fa0fb215bb66332") + tail},
      {RtspExchange::Play, &kDigest,
       "PLAY rtsp://192.0.2.10:8554/live.sdp RTSP/1.0\r\nCSeq: 3\r\nSession: 12345678\r\n"
       "Range: npt=0.000-\r\n" + Auth("1b77348ff0ed0bd8429e4f01f3a3602a") + tail},
  };
  // URL, sequence number and session are the same for each row, so the rows differ only in method
  // and Authorization.
  for (const Row& row : rows) {
    EXPECT_EQ(BuildStartRequest(row.exchange, kUrl, 3, "12345678", *row.credentials), row.expected);
  }
}

// 65535 is the top of a 16-bit counter and 0 the value after it wraps. Both are printed as plain
// decimals, so 0 is not taken for a missing number.
TEST(RtspRequests, TeardownContinuesTheCounter) {
  EXPECT_EQ(BuildTeardownRequest(kUrl, 65535, "12345678", kNone),
            "TEARDOWN rtsp://192.0.2.10:8554/live.sdp RTSP/1.0\r\nCSeq: 65535\r\nSession: 12345678\r\n"
            "User-Agent: Talvo QUORVALET-PC\r\n\r\n");
  EXPECT_EQ(BuildTeardownRequest(kUrl, 0, "abc", kDigest),
            "TEARDOWN rtsp://192.0.2.10:8554/live.sdp RTSP/1.0\r\nCSeq: 0\r\nSession: abc\r\n" +
                Auth("6982367bde6e30c85ce39df915018038") + "User-Agent: Talvo QUORVALET-PC\r\n\r\n");
}

}  // namespace
}  // namespace qv
