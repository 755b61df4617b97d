#include "rtp/rtsp_digest.h"

#include <nettle/md5.h>

#include <array>

#include "sink/wire_text.h"

namespace qv {

namespace {

// A value inside one of the header's quoted strings: control bytes dropped (they could end the
// line), a quote or a backslash written as a quoted pair (a bare one could end the string and
// add parameters of its own). The server reads the value back as it was; the response is computed from that.
std::string QuotedValue(std::string_view value) {
  std::string out;
  for (char ch : SanitizeHeaderValue(value)) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

std::string Md5Hex(std::span<const uint8_t> bytes) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, bytes.size(), bytes.data());
  std::array<uint8_t, MD5_DIGEST_SIZE> digest{};
  md5_digest(&context, digest.size(), digest.data());

  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (uint8_t b : digest) {
    hex.push_back(kHexDigits[b >> 4]);
    hex.push_back(kHexDigits[b & 0x0F]);
  }
  return hex;
}

std::string Md5Hex(std::string_view text) {
  return Md5Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string DigestResponse(std::string_view user, std::string_view realm, std::string_view password,
                           std::string_view method, std::string_view uri, std::string_view nonce) {
  const std::string ha1 = Md5Hex(std::string(user) + ':' + std::string(realm) + ':' + std::string(password));
  const std::string ha2 = Md5Hex(std::string(method) + ':' + std::string(uri));
  return Md5Hex(ha1 + ':' + std::string(nonce) + ':' + ha2);
}

std::string BuildAuthorization(std::string_view method, const DigestCredentials& credentials,
                               std::string_view presentationUrl) {
  const DigestCredentials& c = credentials;
  if (c.user.empty() || c.password.empty() || c.realm.empty() || c.nonce.empty()) return {};
  const std::string response = DigestResponse(c.user, c.realm, c.password, method, presentationUrl, c.nonce);
  std::string line = "Authorization: Digest username=\"";
  line += QuotedValue(c.user);
  line += "\", realm=\"";
  line += QuotedValue(c.realm);
  line += "\", nonce=\"";
  line += QuotedValue(c.nonce);
  line += "\", uri=\"";
  line += QuotedValue(presentationUrl);
  line += "\", response=\"";
  line += response;
  line += "\"\r\n";
  return line;
}

}  // namespace qv
