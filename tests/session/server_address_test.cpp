/*
 * Table-driven checks of three helpers that work on an address as typed: one splits a port out of
 * it, one turns port digits into a number, one tells an address without a host. The splitter hands
 * the digits back as text without judging their range, so 99999 is found there and turned down
 * only by the parser.
 */
#include "session/server_address.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <utility>

namespace qv {
namespace {

TEST(ServerAddress, APortTypedIntoTheAddressIsFoundWhereverTheHostEnds) {
  const struct {
    const char* url;
    // The address with the colon and digits cut out and the rest joined again, so a trailing slash
    // or path survives, then the digits. No value means there is no port to take out.
    std::optional<PortInAddress> found;
  } kCases[] = {
      {"http://radio.example.net:8443", PortInAddress{"http://radio.example.net", "8443"}},
      {"https://radio.example.net:8443/", PortInAddress{"https://radio.example.net/", "8443"}},
      {"rtsp://127.0.0.1:8554/live", PortInAddress{"rtsp://127.0.0.1/live", "8554"}},
      {"rtsp://[::1]:8554", PortInAddress{"rtsp://[::1]", "8554"}},
      {"radio.example.net:99999", PortInAddress{"radio.example.net", "99999"}},
      {"http://radio.example.net", std::nullopt},
      {"http://radio.example.net/a:1", std::nullopt},  // a colon in the path is not a port
      {"rtsp://[::1]", std::nullopt},
      {"::1", std::nullopt},  // an IPv6 address written bare has no port
      {"http://radio.example.net:", std::nullopt},
      {"http://radio.example.net:http", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(FindPortInAddress(c.url), c.found) << c.url;
}

TEST(ServerAddress, PortsAndAddressesThatCannotWorkAreTold) {
  // Blanks around the digits are accepted and the range is 1 to 65535. The twelve-digit row is too
  // big for 32 bits and must give no port instead of a wrapped number.
  for (const auto& [digits, port] : std::initializer_list<std::pair<const char*, std::optional<int32_t>>>{
           {"1", 1}, {"8000", 8000}, {" 65535 ", 65535}, {"0", std::nullopt}, {"65536", std::nullopt},
           {"99999", std::nullopt}, {"999999999999", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
           {"80a", std::nullopt}}) {
    EXPECT_EQ(ParseTcpPort(digits), port) << digits;
  }
  // A scheme with nothing after it counts as no host, also with blanks around it; a single letter
  // after the scheme is enough.
  for (const char* empty : {"", "   ", "http://", "https://", "rtsp://", " http:// "}) {
    EXPECT_TRUE(AddressNamesNoHost(empty)) << "'" << empty << "'";
  }
  for (const char* host : {"h", "http://h", "rtsp://127.0.0.1"}) EXPECT_FALSE(AddressNamesNoHost(host)) << host;
}

}  // namespace
}  // namespace qv
