// Where ENCODE sends the stream, and everything that follows from that choice, in one table:
// the window, the headless front end, the settings, the keyring and the session look a
// destination's traits up here instead of comparing list positions of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// The values are what the settings file stores under "Stream Method" and the positions in the
// window's Server list. ServeOnly (the headless front end's "none") comes after the list and has
// no place in it.
enum class Destination : int32_t {
  RtspPush = 0,      // RTSP/RTP - Unicast: announced to an RTSP server and recorded there
  RtpMulticast = 1,  // RTSP/RTP - Multicast: RTP to a group drawn at each start
  Shoutcast = 2,
  Icecast2 = 3,
  ServeOnly = 4,     // no destination: the stream goes to the built-in RTSP server's players only
};

// The session's code for a stream (StreamParams::type): the session class and its sender are
// chosen by it.
enum StreamType : int32_t {
  kStreamRtspUnicast = 0,
  kStreamRtpMulticast = 2,
  kStreamShoutcast = 3,
  kStreamIcecast2 = 5,
  kStreamServeOnly = 6,
  kStreamInvalid = -1,
};

// HTTP (SHOUTcast, Icecast2): takes titles with the stream, and the Port field holds its own
// port. RTP (RTSP push, multicast, the built-in server's players): the other port, no titles.
// A lost connection's retry line names the family.
enum class StreamFamily { Http, Rtp };

// The window's fields a destination reads; the others are greyed while it is chosen.
struct DestinationFields {
  bool url = false;
  bool port = false;
  bool user = false;
  bool password = false;
  bool fileName = false;
  bool rtpFormat = false;
  bool title = false;
  bool description = false;
  bool genre = false;
};

// A text rewritten when a destination is chosen: every `from` in the field becomes `to`.
struct TextRewrite {
  std::string_view from;  // "": the field is left alone
  std::string_view to;
};

// The schemes each family writes its addresses with: an HTTP address may ask for TLS.
inline constexpr std::string_view kHttpSchemes[] = {"https://", "http://"};
inline constexpr std::string_view kRtspSchemes[] = {"rtsp://"};

struct DestinationTraits {
  Destination destination;
  std::string_view listText;       // its entry in the window's Server list; "" for none
  std::string_view optionWord;     // what --destination calls it
  std::string_view keyringFamily;  // the first word of its keyring entry's key
  StreamFamily family;
  StreamType streamType;
  // Streams to the server its address names (multicast picks its own group; ServeOnly only
  // serves players): the address and port are checked before a start.
  bool needsServer;
  // An https:// address streams over TLS. A SHOUTcast server takes none: the session refuses
  // it rather than stream in clear text what https:// asked to protect.
  bool tls;
  // The scheme its addresses are written with: the window puts it in when the destination is
  // chosen and players are given it; the host is the address without every one of it
  // (ServerHost). "": no address.
  std::string_view scheme;
  // The schemes its keyring entry's host leaves out, in this order: TLS or not, one server.
  std::span<const std::string_view> strippedSchemes;
  // The other family's schemes, each replaced by `scheme` in the address when it is chosen.
  std::span<const std::string_view> replacedSchemes;
  // The file name's ending when it is chosen: an SDP description for RTSP, a mount point for
  // Icecast2; SHOUTcast has no file name.
  TextRewrite fileRewrite;
  DestinationFields fields;
  // The Port field's value until one is typed. Multicast: the RTP port of every stream (the
  // default port of RTP/AVP audio, RTCP on the one above), which the field shows; the group is
  // drawn anew at each start. 0: no port.
  int32_t defaultPort;
  std::string_view defaultFileName;  // the Filename field's until one is typed
};

inline constexpr DestinationTraits kDestinationTraits[] = {
    {Destination::RtspPush, "RTSP/RTP - Unicast", "rtsp", "rtsp", StreamFamily::Rtp, kStreamRtspUnicast,
     /*needsServer=*/true, /*tls=*/false, "rtsp://", kRtspSchemes, kHttpSchemes, {".aac", ".sdp"},
     {.url = true, .port = true, .user = true, .password = true, .fileName = true, .rtpFormat = true,
      .description = true},
     554, "stream.sdp"},
    // The group is drawn at each start: nothing to enter but what the stream announces.
    {Destination::RtpMulticast, "RTSP/RTP - Multicast", "multicast", "multicast", StreamFamily::Rtp,
     kStreamRtpMulticast, /*needsServer=*/false, /*tls=*/false, "rtsp://", kRtspSchemes, kHttpSchemes,
     {".aac", ".sdp"}, {.rtpFormat = true, .description = true}, 5004, "stream.sdp"},
    // No user and no mount point.
    {Destination::Shoutcast, "SHOUTcast", "shoutcast", "shoutcast", StreamFamily::Http, kStreamShoutcast,
     /*needsServer=*/true, /*tls=*/false, "http://", kHttpSchemes, kRtspSchemes, {},
     {.url = true, .port = true, .password = true, .title = true, .genre = true}, 8000, ""},
    {Destination::Icecast2, "Icecast2", "icecast", "icecast2", StreamFamily::Http, kStreamIcecast2,
     /*needsServer=*/true, /*tls=*/true, "http://", kHttpSchemes, kRtspSchemes, {".sdp", ".aac"},
     {.url = true, .port = true, .password = true, .fileName = true, .title = true, .description = true,
      .genre = true},
     8000, "stream.aac"},
    // Not in the window: no field of it is read, no password is sent.
    {Destination::ServeOnly, "", "none", "none", StreamFamily::Rtp, kStreamServeOnly, /*needsServer=*/false,
     /*tls=*/false, "", {}, {}, {}, {}, 0, ""},
};

constexpr const DestinationTraits& TraitsOf(Destination destination) {
  return kDestinationTraits[static_cast<size_t>(destination)];
}

// The row of the session's code; null for kStreamInvalid and any other code.
const DestinationTraits* TraitsOfStreamType(int32_t streamType);

constexpr bool IsHttpFamily(Destination destination) { return TraitsOf(destination).family == StreamFamily::Http; }
// For the session's code: false for a code no destination has.
bool IsHttpFamily(int32_t streamType);

// The stored "Stream Method" value, and the Server list's position.
constexpr int32_t DestinationIndex(Destination destination) { return static_cast<int32_t>(destination); }
static_assert(
    [] {
      for (size_t i = 0; i < std::size(kDestinationTraits); ++i) {
        if (DestinationIndex(kDestinationTraits[i].destination) != static_cast<int32_t>(i)) return false;
      }
      return true;
    }(),
    "a destination's row sits at its value");
// Every destination by its value, ServeOnly included; nullopt for any other value.
std::optional<Destination> DestinationFromIndex(int32_t index);
// The window's Server list, in its order: the destinations with a list text.
inline constexpr Destination kFirstListedDestination = Destination::RtspPush;
inline constexpr Destination kLastListedDestination = Destination::Icecast2;
constexpr bool IsListed(Destination destination) { return !TraitsOf(destination).listText.empty(); }
static_assert(
    [] {
      for (const DestinationTraits& traits : kDestinationTraits) {
        const bool inList =
            traits.destination >= kFirstListedDestination && traits.destination <= kLastListedDestination;
        if (IsListed(traits.destination) != inList) return false;
      }
      return true;
    }(),
    "the listed destinations are the ones from the first to the last");
// A stored "Stream Method" value, or a position in the Server list, as a listed destination: one
// below the list is its first entry, one above it the last (a hand-edited file may hold any
// number).
Destination ClampedDestination(int32_t stored);
// The destination --destination names by its word; nullopt for any other word.
std::optional<Destination> DestinationFromOptionWord(std::string_view word);

// The status box's destination line once connected: what the operator entered, in the
// destination's own form; for multicast the group the session reported.
std::string DestinationText(Destination destination, const std::string& url, int port, const std::string& fileName,
                            const std::string& multicastAddress);

}  // namespace qv
