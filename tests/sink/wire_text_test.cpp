/*
 * Pins down byte by byte how text is made fit for a header value, a mount path or a URL part, and
 * which text counts as holding control bytes.
 */
#include "sink/wire_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(SanitizeHeaderValue, RemovesLineBreaksAndControlBytesOnly) {
  EXPECT_EQ(SanitizeHeaderValue("Jazz\r\nX-Evil: 1"), "JazzX-Evil: 1");
  // The explicit length of 9 carries the embedded NUL, and the split literal keeps the c from
  // being read as another hex digit of \x7F.
  EXPECT_EQ(SanitizeHeaderValue(std::string("a\0b\x01\x1F\x7F" "c\td", 9)), "abc\td");
  EXPECT_EQ(SanitizeHeaderValue("Caf\xC3\xA9 <b>"), "Caf\xC3\xA9 <b>");
}

TEST(MountPath, PlainMountsUnchangedOthersEncoded) {
  EXPECT_EQ(MountPath("live.aac"), "live.aac");
  EXPECT_EQ(MountPath("radio/live-1_a~b"), "radio/live-1_a~b");
  EXPECT_EQ(MountPath("my live&x=1"), "my%20live%26x%3D1");
  // Line breaks are dropped, not encoded, whereas PercentEncode below turns a CR into %0D.
  EXPECT_EQ(MountPath("a\r\nb"), "ab");
  EXPECT_EQ(MountPath("live.sdp RTSP/1.0"), "live.sdp%20RTSP/1.0");
}

TEST(PercentEncode, UnreservedBytesStayAndSlashOnlyWhenAsked) {
  EXPECT_EQ(PercentEncode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(PercentEncode("p&w d/x"), "p%26w%20d%2Fx");
  EXPECT_EQ(PercentEncode("p&w d/x", true), "p%26w%20d/x");
  EXPECT_EQ(PercentEncode("\xC3\xA9\r"), "%C3%A9%0D");
}

// A value that is refused rather than cleaned: TAB counts, bytes of a UTF-8 character do not.
TEST(HasControlBytes, EveryC0ByteAndDelButNothingElse) {
  EXPECT_FALSE(HasControlBytes(""));
  EXPECT_FALSE(HasControlBytes("talvo"));
  EXPECT_FALSE(HasControlBytes("J\xC3\xBCrgen M\xC3\xBCller ~!\"#"));
  // Starts at 0: appending a char, not a C string, keeps the NUL inside the value.
  for (int c = 0; c < 0x20; ++c) {
    EXPECT_TRUE(HasControlBytes(std::string("u") + static_cast<char>(c) + "v")) << c;
  }
  EXPECT_TRUE(HasControlBytes("u\x7Fv"));
}

}  // namespace
}  // namespace qv
