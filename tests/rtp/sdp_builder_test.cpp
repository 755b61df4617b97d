#include "rtp/sdp_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "scripted_random.h"

namespace qv {
namespace {

const SdpStream kStream{"Radio Talvo", "Live from the studio", 44100, 2, "1210"};
constexpr const char* kFmtp =
    "a=fmtp:96 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
    "config=1210\r\n";

struct TextRow {
  RtspExchange exchange;
  std::string expected;
};

// The announce text line by line; the Play layout keeps "a=control:*" among the media attributes, the Record layout
// moves "a=control:*" to session level right before the media line.
TEST(AnnounceSdp, BothLayoutsByteForByte) {
  const std::string head =
      "v=0\r\n"
      "o=- 2271560481 305419896 IN IP4 127.0.0.1\r\n"
      "s=Radio Talvo\r\n"
      "i=Live from the studio\r\n"
      "a=x-qt-text-nam:Radio Talvo\r\n"
      "a=x-qt-text-inf:Live from the studio\r\n"
      "t=0 0\r\n";
  const std::string tail = std::string("a=rtpmap:96 MPEG4-GENERIC/44100/2\r\n") + kFmtp + "a=control:trackID=1\r\n";
  const TextRow rows[] = {
      {RtspExchange::Play,
       head + "m=audio 0 RTP/AVP 96\r\n" + "c=IN IP4 192.0.2.10\r\n" + "a=control:*\r\n" + tail},
      {RtspExchange::Record,
       head + "a=control:*\r\n" + "m=audio 0 RTP/AVP 96\r\n" + "c=IN IP4 192.0.2.10\r\n" + tail},
  };
  for (const TextRow& row : rows) {
    EXPECT_EQ(BuildAnnounceSdp(kStream, "192.0.2.10", 2271560481u, 305419896u, row.exchange), row.expected);
  }
}

TEST(MulticastSdp, BothLayoutsByteForByte) {
  const std::string head =
      "v=0\r\n"
      "o=- 3908988800 1073741824 IN IP4 127.0.0.1\r\n"
      "s=Radio Talvo\r\n"
      "i=Live from the studio\r\n"
      "a=x-qt-text-nam:Radio Talvo\r\n"
      "a=x-qt-text-inf:Live from the studio\r\n"
      "t=0 0\r\n"
      "c=IN IP4 239.1.2.3/16\r\n";
  const std::string tail = std::string("a=rtpmap:96 MPEG4-GENERIC/44100/2\r\n") + kFmtp + "a=control:trackID=1\r\n";
  const TextRow rows[] = {
      {RtspExchange::Play, head + "m=audio 5004 RTP/AVP 96\r\n" + "a=control:*\r\n" + tail},
      {RtspExchange::Record, head + "a=control:*\r\n" + "m=audio 5004 RTP/AVP 96\r\n" + tail},
  };
  for (const TextRow& row : rows) {
    EXPECT_EQ(BuildMulticastSdp(kStream, "239.1.2.3", 5004, 16, NtpTimestamp{3908988800u, 1073741824u},
                                row.exchange),
              row.expected);
  }
}

// Values go in unchecked: an empty name leaves "s=" bare, an empty config "config=", a mono
// 48 kHz stream ends its rtpmap in /48000/1, the largest numbers print unsigned.
TEST(AnnounceSdp, ValuesAsGiven) {
  const SdpStream mono{"", "", 48000, 1, ""};
  const std::string text = BuildAnnounceSdp(mono, "10.0.0.1", 0xFFFFFFFF, 0, RtspExchange::Record);
  EXPECT_NE(text.find("o=- 4294967295 0 IN IP4 127.0.0.1\r\ns=\r\ni=\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:96 MPEG4-GENERIC/48000/1\r\n"), std::string::npos);
  EXPECT_NE(text.find(";config=\r\na=control:trackID=1\r\n"), std::string::npos);
  const std::string multicast =
      BuildMulticastSdp(mono, "224.3.4.5", 65535, 255, NtpTimestamp{1, 2}, RtspExchange::Play);
  EXPECT_NE(multicast.find("c=IN IP4 224.3.4.5/255\r\nm=audio 65535 RTP/AVP 96\r\n"), std::string::npos);
}

// R1 is drawn first and R2 second; o= carries R2 then R1. Two texts differ in their o= line.
TEST(AnnounceSdp, RandomNumbersR2ThenR1AndFreshForEachText) {
  RandomSource counting = test::RandomScript::Counting();
  const std::string first = BuildAnnounceSdp(kStream, "192.0.2.10", counting, RtspExchange::Play);
  // R1 = 0x01020304 = 16909060, R2 = 0x05060708 = 84281096.
  EXPECT_EQ(first.substr(0, 45), "v=0\r\no=- 84281096 16909060 IN IP4 127.0.0.1\r\n");

  RandomSource system;
  const std::string a = BuildAnnounceSdp(kStream, "192.0.2.10", system, RtspExchange::Record);
  const std::string b = BuildAnnounceSdp(kStream, "192.0.2.10", system, RtspExchange::Record);
  EXPECT_NE(a.substr(0, a.find("s=")), b.substr(0, b.find("s=")));
  EXPECT_EQ(a.substr(a.find("s=")), b.substr(b.find("s=")));
}

}  // namespace
}  // namespace qv
