/*
 * Feeds hand-built RTSP bytes and header lines to the response reader and the line parsers, and
 * compares results, outputs and error texts. The ReadResponse tests run RtspResponseBuffer over a
 * ScriptedSource, whose position shows how much the reader took from the connection. The remaining
 * tests call free functions on single texts, mostly from row tables. Outputs are filled with
 * marker values before most calls, so a row also proves whether a failed or partial parse
 * overwrites what the caller had. That differs between the parsers and is part of what is tested
 * here.
 */
#include "rtp/rtsp_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv {
namespace {

// Hands out a fixed byte sequence the way the push connection's receive does; past its end
// a receive gives endResult (-1: failure or time-out, 0: a stop).
struct ScriptedSource {
  std::string bytes;
  int endResult = -1;
  size_t position = 0;
  int receives = 0;

  // The returned function holds a pointer to this object, so the source must stay alive and in
  // place while a reader uses it. Position carries on from one receive to the next, and also
  // across several Read calls.
  ReceiveExactFn Fn() {
    return [this](std::span<uint8_t> buffer) {
      ++receives;
      // A request larger than the rest uses up that rest, copies nothing and gives endResult, so a
      // partial tail still counts as consumed. The subtraction cannot wrap, because position never
      // passes bytes.size().
      if (buffer.size() > bytes.size() - position) {
        position = bytes.size();
        return endResult;
      }
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), buffer.size(), buffer.begin());
      position += buffer.size();
      return static_cast<int>(buffer.size());
    };
  }
};

const std::string kResponse = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";  // 17 + 9 + 2 = 28 bytes

struct ReadRow {
  const char* what;
  std::string input;
  size_t length;         // what Read returns
  std::string text;      // the text it keeps
  size_t consumed;       // bytes taken from the connection
};

TEST(ReadResponse, ReadsOneHeaderBlock) {
  // The length 4 is needed because the text holds a NUL, at which a plain C string would end. The
  // frame is '$', the channel, and a two-byte size with the high byte first: 00 08 announces 8
  // bytes, 12 with the header. The payload is a separate literal because its digits would
  // otherwise be read as part of the \x08 escape.
  const std::string frame = std::string("$\x01\x00\x08", 4) + "12345678";
  const std::string emptyFrame = std::string("$\x00\x00\x00", 4);
  const ReadRow rows[] = {
      {"plain", kResponse, 28, kResponse, 28},
      {"stray CR LF first", "\r\n" + kResponse, 28, kResponse, 30},
      {"interleaved frame first, dropped", frame + kResponse, 28, kResponse, 12 + 28},
      {"two frames, one empty", frame + emptyFrame + kResponse, 28, kResponse, 12 + 4 + 28},
      {"body stays unread", kResponse + "v=0\r\n", 28, kResponse, 28},
      {"blank lines before the text do not end it", "\r\n\r\n" + std::string("RTSP/1.0 200 OK\r\n\r\n"), 19,
       "RTSP/1.0 200 OK\r\n\r\n", 23},
      {"a '$' inside the text is text", "RTSP/1.0 200 OK\r\nX: $\r\n\r\n", 25, "RTSP/1.0 200 OK\r\nX: $\r\n\r\n", 25},
      {"a lone LF LF does not end it", "RTSP/1.0 200 OK\n\nCSeq: 1\r\n\r\n", 28, "RTSP/1.0 200 OK\n\nCSeq: 1\r\n\r\n",
       28},
  };
  for (const ReadRow& row : rows) {
    ScriptedSource source{row.input};
    RtspResponseBuffer buffer;
    // A successful read must neither clear nor replace an error text that is already there.
    std::string lastError = "untouched";
    EXPECT_EQ(buffer.Read(source.Fn(), lastError), row.length) << row.what;
    EXPECT_EQ(buffer.text(), row.text) << row.what;
    // The count proves that nothing is read ahead: bytes behind the blank line, such as a body,
    // stay in the connection for the next receive.
    EXPECT_EQ(source.position, row.consumed) << row.what;
    EXPECT_EQ(lastError, "untouched") << row.what;
  }
}

struct FailRow {
  const char* what;
  std::string input;
  int endResult;
  std::string_view error;
};

TEST(ReadResponse, FailuresLeaveTheirText) {
  // The error text tells how far the reader had come, not why the receive ended: -1 and 0 give the
  // same text at the same place. After a complete frame has been dropped the reader is back at its
  // first step, so running dry there gives kErrorReadDollar again.
  const FailRow rows[] = {
      {"nothing", "", -1, kErrorReadDollar},
      {"stopped at once", "", 0, kErrorReadDollar},
      {"no channel", "$", -1, kErrorReadChannel},
      {"no size", std::string("$\x01\x00", 3), -1, kErrorReadInterleavedSize},
      {"short frame", std::string("$\x01\x00\x08", 4) + "abc", -1, kErrorReadInterleaved},
      {"nothing after a frame", std::string("$\x01\x00\x01", 4) + "a", -1, kErrorReadDollar},
      {"cut in the headers", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", -1, kErrorResponseTruncated},
      {"stopped in the headers", "RTSP/1.0 200 OK\r\n", 0, kErrorResponseTruncated},
  };
  for (const FailRow& row : rows) {
    ScriptedSource source{row.input, row.endResult};
    RtspResponseBuffer buffer;
    std::string lastError;
    EXPECT_EQ(buffer.Read(source.Fn(), lastError), 0u) << row.what;
    EXPECT_EQ(lastError, row.error) << row.what;
    // Bytes received before the failure are not left visible as a partial text.
    EXPECT_TRUE(buffer.text().empty()) << row.what;
  }
}

// 10000 bytes of buffer: a header block of 9999 bytes fits with its NUL, one more does not.
// The refusal leaves no error text, and no byte past the 9999th is taken.
TEST(ReadResponse, HeaderBlockLimit) {
  // These are 20 bytes, and the lengths below are built on them: exact takes 9975 'a' (20 + 9975 +
  // 4 = 9999), over takes one more and ends at 10000.
  const std::string head = "RTSP/1.0 200 OK\r\nX: ";
  // The 6 stands for the blank line (4) and the two extra bytes: 20 + 9973 + 4 = 9997, then "zz"
  // brings the input to 9999. The reader must stop at 9997 and leave "zz" unread.
  const std::string fits = head + std::string(9999 - head.size() - 6, 'a') + "\r\n\r\n" + "zz";
  ASSERT_EQ(fits.find("\r\n\r\n") + 4, 9997u);
  const std::string exact = head + std::string(9999 - head.size() - 4, 'a') + "\r\n\r\n";
  const std::string over = head + std::string(10000 - head.size() - 4, 'a') + "\r\n\r\n";
  {
    ScriptedSource source{exact};
    RtspResponseBuffer buffer;
    std::string lastError;
    EXPECT_EQ(buffer.Read(source.Fn(), lastError), 9999u);
    EXPECT_EQ(buffer.text(), exact);
  }
  {
    ScriptedSource source{over};
    RtspResponseBuffer buffer;
    std::string lastError = "earlier";
    EXPECT_EQ(buffer.Read(source.Fn(), lastError), 0u);
    EXPECT_EQ(lastError, "earlier");
    EXPECT_EQ(source.position, 9999u);
  }
  {
    ScriptedSource source{fits};
    RtspResponseBuffer buffer;
    std::string lastError;
    EXPECT_EQ(buffer.Read(source.Fn(), lastError), 9997u);
    EXPECT_EQ(source.position, 9997u);
  }
}

TEST(ReadResponse, ANewReadReplacesTheLastText) {
  ScriptedSource source{kResponse + "\r\nRTSP/1.0 401 Unauthorized\r\n\r\n"};
  RtspResponseBuffer buffer;
  std::string lastError;
  ASSERT_EQ(buffer.Read(source.Fn(), lastError), 28u);
  ASSERT_EQ(buffer.Read(source.Fn(), lastError), 29u);  // 25 + 4, the leading CR LF not counted
  EXPECT_EQ(buffer.text(), "RTSP/1.0 401 Unauthorized\r\n\r\n");
  // The source is used up by now, so this read fails, and it must also drop the text of the
  // successful read before it.
  EXPECT_EQ(buffer.Read(source.Fn(), lastError), 0u);
  EXPECT_EQ(buffer.text(), "");
}

// The result is the offset just behind the first line end, and a CR or LF takes a directly
// following LF with it. In "a\n\rb" the CR is therefore left for the next line, giving 2. A line
// end at the very end gives the text's size ("a\r" gives 2), while a text without one gives no
// value.
TEST(NextLine, LineEnds) {
  struct Row {
    std::string text;
    std::optional<size_t> next;
  };
  const Row rows[] = {
      {"a\r\nb", 3}, {"a\nb", 2},    {"a\rb", 2},  {"a\n\nb", 3},  // LF LF counts as one line end
      {"a\r\rb", 2},                                              // CR CR: two
      {"a\n\rb", 2}, {"\r\n", 2},    {"a\r", 2},   {"abc", std::nullopt}, {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(NextLine(row.text), row.next) << row.text;
}

TEST(SplitLines, StatusHeadersAndTheBlankLine) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines("RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 1\r\n\r\n"),
            (Lines{"RTSP/1.0 200 OK", "CSeq: 2", "Session: 1", ""}));
  // CR CR is two line ends and leaves an empty line between A and B, whereas LF LF is one and
  // leaves none between B and C. The last line is kept although no line end follows it.
  EXPECT_EQ(SplitLines("A\r\rB\n\nC"), (Lines{"A", "", "B", "C"}));
  EXPECT_EQ(SplitLines(""), Lines{});
}

TEST(ParseStatusCode, NumberAfterTheFirstWord) {
  struct Row {
    const char* text;
    bool ok;
    uint32_t code;
  };
  const Row rows[] = {
      {"RTSP/1.0 401 Unauthorized", true, 401},
      {"RTSP/1.0 200 OK", true, 200},
      {"  RTSP/1.0 \t 461 Unsupported transport", true, 461},
      {"RTSP/1.0 200OK", true, 200},
      {"RTSP/1.0 -1", true, 4294967295u},  // %u takes a sign and wraps, as sscanf does
      {"RTSP/1.0", false, 0},
      {"RTSP/1.0 OK", false, 0},
      {"", false, 0},
  };
  for (const Row& row : rows) {
    // The 7 must survive a failed parse, so callers keep their old code when no number is found.
    uint32_t code = 7;
    std::string lastError;
    EXPECT_EQ(ParseStatusCode(row.text, code, lastError), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(code, row.code) << row.text;
      EXPECT_EQ(lastError, "") << row.text;
    } else {
      EXPECT_EQ(code, 7u) << row.text;
      EXPECT_EQ(lastError, "no response code") << row.text;
    }
  }
}

TEST(ParseTransport, ServerPortChannelsAndSource) {
  struct Row {
    const char* line;
    bool ok;
    const char* source;
    uint16_t port;
    uint8_t low, high;
  };
  // A line counts as parsed when it yields a server port or a complete channel pair. The header
  // name matches in either case, but the parameter names do not: SOURCE= is passed over and
  // source= is taken. Numbers too large for their field are cut: 70000 - 65536 = 4464.
  const Row rows[] = {
      {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1;server_port=6970-6971", true, "", 6970, 0, 1},
      {"Transport: RTP/AVP/TCP;unicast", false, "", 0, 255, 255},
      {"Transport: RTP/AVP/TCP;unicast;source=192.0.2.1", false, "", 0, 255, 255},  // source alone: discarded
      {"Transport: RTP/AVP/TCP;unicast;SOURCE=192.0.2.1;source=192.0.2.2;interleaved=2-3", true, "192.0.2.2", 0, 2,
       3},
      {"transport: RTP/AVP/TCP;;;interleaved=256-257;;", true, "", 0, 0, 1},  // low 8 bits, ';' runs skipped
      {"Transport: server_port=70000", true, "", 4464, 255, 255},              // %hu keeps 16 bits
      {"Transport: RTP/AVP;interleaved=5", false, "", 0, 255, 255},            // one number is no pair
      {"Transport:RTP/AVP/TCP;interleaved=0-1", false, "", 0, 255, 255},       // the name needs its blank
      {"Session: 1;interleaved=0-1", false, "", 0, 255, 255},
  };
  for (const Row& row : rows) {
    // Every field starts with a stale value because this parser resets its output even when it
    // fails: empty source, port 0 and 255 for both channels.
    TransportInfo info{"stale", 1, 9, 9};
    EXPECT_EQ(ParseTransport(row.line, info), row.ok) << row.line;
    EXPECT_EQ(info.source, row.source) << row.line;
    EXPECT_EQ(info.serverPort, row.port) << row.line;
    EXPECT_EQ(info.rtpChannel, row.low) << row.line;
    EXPECT_EQ(info.rtcpChannel, row.high) << row.line;
  }
}

TEST(ParseRtpInfo, TrackSequenceAndTime) {
  struct Row {
    const char* line;
    bool ok;
    RtpInfo expected;
  };
  // Three different values show which fields a line left alone. Unlike ParseTransport, this parser
  // keeps what the line does not give.
  const RtpInfo start{99, 98, 97};
  // True means only that the header name and its blank matched, even if no field was set. The
  // track is taken only when trackID= directly follows url=, so a full address leaves 99 in place.
  // The sequence keeps 16 bits: 70001 - 65536 = 4465.
  const Row rows[] = {
      {"RTP-Info: url=trackID=1;seq=17;rtptime=1000", true, {1, 17, 1000}},
      {"RTP-Info: url=rtsp://192.0.2.10/live.sdp/trackID=1;seq=17;rtptime=1000", true, {99, 17, 1000}},
      {"rtp-info: url=trackid=3", true, {3, 98, 97}},
      {"RTP-Info: seq=70001;rtptime=4294967295", true, {99, 4465, 4294967295u}},
      {"RTP-Info: ", true, start},
      {"RTP-Info: SEQ=5;;rtptime=x", true, start},
      {"RTP-Info:url=trackID=1", false, start},
      {"Range: npt=0.000-", false, start},
  };
  for (const Row& row : rows) {
    RtpInfo info = start;
    EXPECT_EQ(ParseRtpInfo(row.line, info), row.ok) << row.line;
    EXPECT_EQ(info.track, row.expected.track) << row.line;
    EXPECT_EQ(info.sequence, row.expected.sequence) << row.line;
    EXPECT_EQ(info.rtpTime, row.expected.rtpTime) << row.line;
  }
}

TEST(ParseSessionId, UpToSemicolonOrLineEnd) {
  struct Row {
    const char* line;
    std::optional<std::string> id;
  };
  // Blanks before the id are skipped but those behind it are kept, so "7 " includes its blank. An
  // id that would be empty gives no value.
  const Row rows[] = {
      {"Session: 12345678;timeout=60", "12345678"},
      {"Session: 3FA2B1", "3FA2B1"},
      {"Session:xyz", "xyz"},         // the pattern's blank matches no blank as well
      {"Session:   7 ;x", "7 "},
      {"Session: ;timeout=60", std::nullopt},
      {"Session: ", std::nullopt},
      {"session: 1", std::nullopt},   // the name is matched exactly
      {"CSeq: 2", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(ParseSessionId(row.line), row.id) << row.line;
}

TEST(ParseDigestChallenge, RealmThenNonceOnly) {
  struct Row {
    const char* line;
    bool ok;
    const char* realm;
    const char* nonce;
  };
  // The realm must come first and both values must be non-empty; parameters after the nonce are
  // ignored, and the blank after the comma may be missing.
  const Row rows[] = {
      {"WWW-Authenticate: Digest realm=\"GStreamer RTSP Server\", nonce=\"a1b2c3\"", true, "GStreamer RTSP Server",
       "a1b2c3"},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\"", true, "r", "n"},
      {"WWW-Authenticate: Digest realm=\"r\",nonce=\"n\"", true, "r", "n"},
      {"WWW-Authenticate: Digest nonce=\"n\", realm=\"r\"", false, "old", "old"},
      {"WWW-Authenticate: Digest realm=\"\", nonce=\"n\"", false, "old", "old"},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"\"", false, "old", "old"},
      {"WWW-Authenticate: Basic realm=\"r\"", false, "old", "old"},
      {"www-authenticate: Digest realm=\"r\", nonce=\"n\"", false, "old", "old"},
  };
  for (const Row& row : rows) {
    // Both outputs change together or not at all: with realm="r" and an empty nonce, the realm
    // found first must not reach the caller.
    std::string realm = "old", nonce = "old";
    EXPECT_EQ(ParseDigestChallenge(row.line, realm, nonce), row.ok) << row.line;
    EXPECT_EQ(realm, row.realm) << row.line;
    EXPECT_EQ(nonce, row.nonce) << row.line;
  }
}

}  // namespace
}  // namespace qv
