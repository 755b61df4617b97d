/*
 * Builds X.509 certificates in memory and hands them out as PEM text. Both makers follow one path:
 * a fresh certificate object and key, the common fields, the extensions for their role, then the
 * signature and the export. The signature has to come last, because it covers everything set
 * before it. An authority travels between the two makers only as PEM, so it is parsed again for
 * each certificate it signs. A failing GnuTLS call gives nullopt, and the owning pointers free
 * whatever was made until then.
 */
#include "test_certificates.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>

namespace qv::test {

namespace {

constexpr time_t kValidBeforeNowSeconds = 3600;  // a clock a little behind still accepts it
constexpr time_t kValidSeconds = 2 * 24 * 3600;

// GnuTLS handles are pointers to these structs, so a unique_ptr with this deleter can own one, and
// an early return needs no cleanup of its own. A null handle never reaches the deleter.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

Crt NewCrt() {
  gnutls_x509_crt_t crt = nullptr;
  return Crt(gnutls_x509_crt_init(&crt) == 0 ? crt : nullptr);
}

Key NewKey() {
  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) != 0) return nullptr;
  // Owned before the key is generated, so a failed generation still frees the handle. The curve
  // goes in through the bits argument, which GNUTLS_CURVE_TO_BITS encodes.
  Key owned(key);
  if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) != 0) {
    return nullptr;
  }
  return owned;
}

// Borrows the string's bytes without copying them: the text must outlive the datum and stay
// unchanged meanwhile. The const_cast is there because the struct's pointer is not const; the
// datums made here are only read.
gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

// Takes over a buffer GnuTLS allocated.
std::string Take(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return text;
}

// The common fields: version, a serial no other certificate of this run has, the dates,
// the common name and the public key.
bool FillCommon(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const std::string& commonName) {
  static std::atomic<unsigned> counter{1};
  // The clock part moves the starting point from run to run and the counter separates certificates
  // within one. With 2 as the low 16 bits of the time and the counter at 1 the serial is 2001,
  // stored big-endian as 00 00 07 D1. The 0x7F mask keeps the top bit clear, since a DER integer
  // with that bit set is negative.
  const unsigned serialNumber = counter++ + static_cast<unsigned>(std::time(nullptr) & 0xFFFF) * 1000u;
  const unsigned char serial[4] = {static_cast<unsigned char>((serialNumber >> 24) & 0x7F),
                                   static_cast<unsigned char>(serialNumber >> 16),
                                   static_cast<unsigned char>(serialNumber >> 8),
                                   static_cast<unsigned char>(serialNumber)};
  const time_t now = std::time(nullptr);
  // Version 3 is what permits the extensions both makers add afterwards. The chain stops at the
  // first call that fails.
  return gnutls_x509_crt_set_version(crt, 3) == 0 && gnutls_x509_crt_set_serial(crt, serial, sizeof serial) == 0 &&
         gnutls_x509_crt_set_activation_time(crt, now - kValidBeforeNowSeconds) == 0 &&
         gnutls_x509_crt_set_expiration_time(crt, now + kValidSeconds) == 0 &&
         gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                       static_cast<unsigned>(commonName.size())) == 0 &&
         gnutls_x509_crt_set_key(crt, key) == 0;
}

std::optional<PemCertificate> Export(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key) {
  gnutls_datum_t certificate{};
  if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &certificate) != 0) return std::nullopt;
  PemCertificate pem;
  // Take frees the GnuTLS buffer at once, so the return below, when the key cannot be exported,
  // leaks nothing.
  pem.certificate = Take(certificate);
  gnutls_datum_t keyText{};
  if (gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &keyText) != 0) {
    return std::nullopt;
  }
  pem.key = Take(keyText);
  return pem;
}

}  // namespace

std::optional<PemCertificate> MakeTestAuthority(const std::string& commonName) {
  Crt crt = NewCrt();
  Key key = NewKey();
  // The 1 marks a certificate authority and -1 sets no limit on the path length. Passing the
  // certificate as its own issuer makes it self-signed.
  if (!crt || !key || !FillCommon(crt.get(), key.get(), commonName) ||
      gnutls_x509_crt_set_basic_constraints(crt.get(), 1, -1) != 0 ||
      gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN) != 0 ||
      gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0) != 0) {
    return std::nullopt;
  }
  return Export(crt.get(), key.get());
}

std::optional<PemCertificate> MakeServerCertificate(const std::vector<std::string>& dnsNames,
                                                    const PemCertificate* authority) {
  Crt crt = NewCrt();
  Key key = NewKey();
  // The check for an empty list must stand before front(), which is undefined on an empty vector.
  if (!crt || !key || dnsNames.empty() || !FillCommon(crt.get(), key.get(), dnsNames.front()) ||
      gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1) != 0 ||
      gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE) != 0 ||
      gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0) != 0) {
    return std::nullopt;
  }
  for (const std::string& name : dnsNames) {
    // Appending keeps the names added in earlier rounds. The first name goes in here too, although
    // it is already the common name, because clients match host names against this list.
    if (gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                             static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND) != 0) {
      return std::nullopt;
    }
  }

  if (authority == nullptr) {
    if (gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0) != 0) return std::nullopt;
    return Export(crt.get(), key.get());
  }
  Crt issuer = NewCrt();
  gnutls_x509_privkey_t rawIssuerKey = nullptr;
  if (gnutls_x509_privkey_init(&rawIssuerKey) != 0) return std::nullopt;
  Key issuerKey(rawIssuerKey);
  const gnutls_datum_t issuerText = Datum(authority->certificate);
  const gnutls_datum_t issuerKeyText = Datum(authority->key);
  // The issuer certificate supplies the issuer name and its key makes the signature; the new
  // certificate keeps its own key, which is the one exported below.
  if (!issuer || gnutls_x509_crt_import(issuer.get(), &issuerText, GNUTLS_X509_FMT_PEM) != 0 ||
      gnutls_x509_privkey_import2(issuerKey.get(), &issuerKeyText, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN) !=
          0 ||
      gnutls_x509_crt_sign2(crt.get(), issuer.get(), issuerKey.get(), GNUTLS_DIG_SHA256, 0) != 0) {
    return std::nullopt;
  }
  return Export(crt.get(), key.get());
}

bool WritePemFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then still shows in the stream's state.
  // A file that could not be opened ends as false too.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace qv::test
