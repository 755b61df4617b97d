#include "rtp/rtsp_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Hex, Rfc1321TestSuite) {
  struct Row {
    std::string input;
    const char* digest;
  };
  const Row rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& row : rows) EXPECT_EQ(Md5Hex(row.input), row.digest) << row.input;
}

// The digest covers exactly the bytes given, a NUL inside included (coreutils md5sum of
// printf 'a\0b').
TEST(Md5Hex, CoversExactlyTheGivenBytes) {
  const uint8_t bytes[] = {'a', 0, 'b'};
  EXPECT_EQ(Md5Hex(std::span<const uint8_t>(bytes)), "70350f6027bce3713f6b76473084309b");
  EXPECT_EQ(Md5Hex(std::string_view("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

// RFC 2617, section 3.5: Mufasa / "Circle Of Life" / testrealm@host.com, GET /dir/index.html.
// With qop=auth the RFC's response is MD5(HA1:nonce:nc:cnonce:qop:HA2); handing the qop-less
// formula the nonce "dcd98…:00000001:0a4f113b:auth" forms exactly that text, so the RFC's
// worked value checks HA1, HA2 and the joining.
TEST(DigestResponse, Rfc2617WorkedExample) {
  EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth"),
            "6629fae49393a05397450978507c4ef1");
  // Without qop, as the push client answers: MD5("939e7578…:dcd98b71…:39aff3a2…"), computed
  // with coreutils md5sum from HA1 = MD5("Mufasa:testrealm@host.com:Circle Of Life") and
  // HA2 = MD5("GET:/dir/index.html").
  EXPECT_EQ(Md5Hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
  EXPECT_EQ(Md5Hex("GET:/dir/index.html"), "39aff3a2bab6126f332b942af96d3366");
  EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093"),
            "670fd8c2df070c60b045671b8b24ff02");
}

constexpr const char* kUrl = "rtsp://192.0.2.10:8554/live.sdp";

TEST(BuildAuthorization, LineWithTheMethodsOwnResponse) {
  const DigestCredentials credentials{"talvo", "s3cret", "GStreamer RTSP Server", "1f2e3d4c5b6a"};
  // Responses by coreutils md5sum over the three texts of the digest.
  struct Row {
    const char* method;
    const char* response;
  };
  const Row rows[] = {{"ANNOUNCE", "392dacb5e3cdade6c1fc78c65e5d8e4d"},
                      {"SETUP", "ce4603c295717315054593be0e0d1494"},
                      {"RECORD", "051c7a8cd40b83b35fa0fb215bb66332"},
                      {"PLAY", "1b77348ff0ed0bd8429e4f01f3a3602a"},
                      {"TEARDOWN", "6982367bde6e30c85ce39df915018038"}};
  for (const Row& row : rows) {
    EXPECT_EQ(BuildAuthorization(row.method, credentials, kUrl),
              std::string("Authorization: Digest username=\"talvo\", realm=\"GStreamer RTSP Server\", "
                          "nonce=\"1f2e3d4c5b6a\", uri=\"rtsp://192.0.2.10:8554/live.sdp\", response=\"") +
                  row.response + "\"\r\n")
        << row.method;
  }
}

TEST(BuildAuthorization, EmptyWhenAnyCredentialIsMissing) {
  const DigestCredentials rows[] = {
      {"", "s3cret", "realm", "nonce"},
      {"talvo", "", "realm", "nonce"},
      {"talvo", "s3cret", "", "nonce"},
      {"talvo", "s3cret", "realm", ""},
      {},
  };
  for (const DigestCredentials& c : rows) EXPECT_EQ(BuildAuthorization("ANNOUNCE", c, kUrl), "");
}

}  // namespace
}  // namespace qv
