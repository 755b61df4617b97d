// Text helpers every sender's protocol shares: what a typed or stored value becomes before it
// goes into a request line, a header line or a line of a session description. The HTTP-family
// requests and the RTSP push client's requests and SDP use the same ones, so a value is made
// safe the same way whichever way it leaves.
#pragma once

#include <string>
#include <string_view>

namespace qv {

bool IsAsciiAlnum(unsigned char c);

// Appends "%XX" for the byte, upper-case hex digits.
void AppendPercentEscape(std::string& out, unsigned char c);

// Percent-encoding for a query value: A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX.
// keepSlash also keeps '/' (for a mount point, a path).
std::string PercentEncode(std::string_view value, bool keepSlash = false);

// A value that goes into a header line or a request line loses its line breaks (CR, LF) and
// the other control bytes (NUL, 0x01-0x1F except TAB, DEL): a typed or stored value must not
// be able to end the line and add headers of its own.
std::string SanitizeHeaderValue(std::string_view value);

// True when the value holds a control byte (0x00-0x1F, TAB included, or DEL): for a value that
// is refused rather than cleaned, because cleaning it would change what it means (a user name
// the server checks).
bool HasControlBytes(std::string_view value);

// The server's name for the stream (an Icecast2 mount point, the RTSP presentation's path) as
// it goes into a request line and the mount= query: control bytes removed, then
// percent-encoded with '/' kept. A plain name ("live.aac", "live.sdp") is unchanged; one with a
// space still forms a valid request line, and the servers decode it.
std::string MountPath(std::string_view mount);

}  // namespace qv
