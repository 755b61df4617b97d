/*
 * Takes apart the server address as typed, by plain text search and not by a full URL parser.
 * CheckServerAddress ties the steps together: it looks for a port inside the address, parses it,
 * settles which port counts, and then tests the host and port that remain. The functions share no
 * state and report bad input through empty optionals or a fault value.
 */
#include "session/server_address.h"

#include <algorithm>

namespace qv {

bool IsHttpsUrl(std::string_view url) { return url.starts_with(kHttpsPrefix); }

std::string RemoveAll(std::string text, std::string_view prefix) {
  // An empty prefix is found at every position and erases nothing, so the loop below would never
  // end.
  if (prefix.empty()) return text;
  for (auto pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos)) {
    text.erase(pos, prefix.size());
  }
  return text;
}

std::string ServerHost(const std::string& url, Destination destination) {
  if (IsHttpsUrl(url)) return url.substr(kHttpsPrefix.size());
  return RemoveAll(url, TraitsOf(destination).scheme);
}

bool TcpPortInRange(int64_t port) { return port >= kMinTcpPort && port <= kMaxTcpPort; }

namespace {

constexpr std::string_view kSchemes[] = {"http://", kHttpsPrefix, "rtsp://"};

std::string_view WithoutScheme(std::string_view url) {
  for (std::string_view scheme : kSchemes) {
    // At most one leading scheme is taken off. No entry is a prefix of another, so their order
    // does not matter.
    if (url.starts_with(scheme)) return url.substr(scheme.size());
  }
  return url;
}

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool AddressNamesNoHost(const std::string& url) { return Trimmed(WithoutScheme(Trimmed(url))).empty(); }

std::optional<PortInAddress> FindPortInAddress(std::string_view url) {
  const std::string_view rest = WithoutScheme(url);
  // Length of the scheme taken off, which turns an offset in rest into one in url.
  const size_t restAt = url.size() - rest.size();
  // The host part ends where a path, query or fragment begins.
  const size_t hostEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view hostPart = rest.substr(0, hostEnd);
  size_t colon = std::string_view::npos;
  if (hostPart.starts_with('[')) {
    // [IPv6]:PORT
    const size_t close = hostPart.find(']');
    // The size test comes first because "[::1]" ends at its bracket, with no character after it to
    // read.
    if (close != std::string_view::npos && close + 1 < hostPart.size() && hostPart[close + 1] == ':') colon = close + 1;
  } else if (hostPart.find(':') == hostPart.rfind(':')) {
    // One colon at most: more would be an IPv6 address written without brackets.
    colon = hostPart.find(':');
  }
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = hostPart.substr(colon + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  PortInAddress found;
  found.url = std::string(url.substr(0, restAt + colon)) + std::string(rest.substr(hostEnd));
  found.portText = std::string(digits);
  return found;
}

std::optional<int32_t> ParseTcpPort(std::string_view digits) {
  digits = Trimmed(digits);
  // Five digits at most keep the sum below within 99999, far from overflow. Leading zeros count
  // towards the five: "00080" is 80, "000080" is refused.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int32_t port = 0;
  for (char c : digits) port = port * 10 + (c - '0');
  if (!TcpPortInRange(port)) return std::nullopt;
  return port;
}

ServerAddressCheck CheckServerAddress(const std::string& url, int32_t port, bool portFixed) {
  ServerAddressCheck check;
  check.taken = {url, port};
  if (const std::optional<PortInAddress> inAddress = FindPortInAddress(url)) {
    const std::optional<int32_t> typed = ParseTcpPort(inAddress->portText);
    if (!typed) {
      check.fault = ServerAddressFault::PortInAddressOutOfRange;
      return check;
    }
    if (portFixed && *typed != port) {
      check.fault = ServerAddressFault::PortsDiffer;
      check.portInAddress = *typed;
      return check;
    }
    check.taken = {inAddress->url, *typed};
  }
  if (AddressNamesNoHost(check.taken.url)) {
    check.fault = ServerAddressFault::NoHost;
  } else if (!TcpPortInRange(check.taken.port)) {
    check.fault = ServerAddressFault::PortOutOfRange;
  }
  return check;
}

}  // namespace qv
