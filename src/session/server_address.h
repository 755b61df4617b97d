// The address and port of the server a destination streams to, as the operator typed them: the
// host each destination reads out of the address, a port written into it, and the checks both
// front ends make before a stream starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/destination.h"

namespace qv {

// The scheme that asks for TLS (DestinationTraits::tls). "http://" and no scheme stay plain.
inline constexpr std::string_view kHttpsPrefix = "https://";
// True when the address as typed begins with kHttpsPrefix (case-sensitive, as the other
// schemes are read).
bool IsHttpsUrl(std::string_view url);
// The server's host as the address gives it for this destination: without "https://" when it
// leads, else without every one of the destination's scheme ("rtsp://", "http://").
std::string ServerHost(const std::string& url, Destination destination);

// Removes every occurrence of prefix from text (case-sensitive); nothing else is parsed.
std::string RemoveAll(std::string text, std::string_view prefix);

// What ENCODE checks in the destination's address and port before anything starts; both front
// ends refuse the same values, so a stream never retries for ever against a server it cannot
// reach by construction.
inline constexpr int32_t kMinTcpPort = 1;
inline constexpr int32_t kMaxTcpPort = 65535;
bool TcpPortInRange(int64_t port);
// True when the address names no host once the scheme is taken away ("", "http://", blanks).
bool AddressNamesNoHost(const std::string& url);
inline constexpr std::string_view kNoAddressText = "Please enter the server's address, such as http://radio.example.net.";

// A port written into the address after the host ("http://radio.example.net:8443",
// "rtsp://[::1]:8554"), which the destination would otherwise take as part of the host name:
// the address with ":PORT" taken out and the port's digits as typed. nullopt when the address
// has none (a bare IPv6 address without brackets has none either).
struct PortInAddress {
  std::string url;
  std::string portText;

  friend bool operator==(const PortInAddress&, const PortInAddress&) = default;
};
std::optional<PortInAddress> FindPortInAddress(std::string_view url);
// The digits of a port as typed; nullopt when they are not a whole number within 1-65535.
std::optional<int32_t> ParseTcpPort(std::string_view digits);

// The server's address and port a destination that needs a server streams to.
struct ServerAddress {
  std::string url;
  int port = 0;

  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};
// The one check both front ends make before such a stream starts; each says a fault in its
// own words. A port typed into the address is taken out of it and becomes the port, unless
// the port was given apart and must stay (portFixed: the headless --port), where a different
// one is refused. Then the address must name a host and the port lie within 1-65535.
enum class ServerAddressFault { None, PortInAddressOutOfRange, PortsDiffer, NoHost, PortOutOfRange };
struct ServerAddressCheck {
  ServerAddressFault fault = ServerAddressFault::None;
  ServerAddress taken;      // what the stream uses, when there is no fault
  int32_t portInAddress = 0;  // for PortsDiffer: the port the address names
};
ServerAddressCheck CheckServerAddress(const std::string& url, int32_t port, bool portFixed);

}  // namespace qv
