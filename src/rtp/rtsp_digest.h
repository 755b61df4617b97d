// RTSP Digest authentication of the push client (RFC 2617 without qop): the MD5 helpers and
// the Authorization header line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// What a request needs to answer a Digest challenge. realm and nonce come from the server's
// 401; all four stay empty until an ANNOUNCE with them has been accepted.
struct DigestCredentials {
  std::string user;
  std::string password;
  std::string realm;
  std::string nonce;
};

// MD5 (RFC 1321) of exactly these bytes as 32 lowercase hex digits, high nibble first.
std::string Md5Hex(std::span<const uint8_t> bytes);
std::string Md5Hex(std::string_view text);

// MD5(HA1 ":" nonce ":" HA2) with HA1 = MD5(user ":" realm ":" password) and
// HA2 = MD5(method ":" uri), each as lowercase hex.
std::string DigestResponse(std::string_view user, std::string_view realm, std::string_view password,
                           std::string_view method, std::string_view uri, std::string_view nonce);

// "Authorization: Digest username="…", realm="…", nonce="…", uri="…", response="…"\r\n" for
// method. The uri is always the presentation URL, also for SETUP, whose request line names the
// track below it. Each value loses its control bytes and has a quote or a backslash written as
// a quoted pair, so none can end the line or its quoted string. Empty when any of user,
// password, realm and nonce is empty: the request then goes without the header.
std::string BuildAuthorization(std::string_view method, const DigestCredentials& credentials,
                               std::string_view presentationUrl);

}  // namespace qv
