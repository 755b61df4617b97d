// Certificates of the tests' own, made in memory with GnuTLS: an authority, server
// certificates it signs, and self-signed ones. Nothing comes from or goes to the system's
// trust store; each test makes fresh ones (ECDSA P-256 keys take microseconds).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

struct PemCertificate {
  std::string certificate;  // PEM
  std::string key;          // PEM (PKCS #8, unencrypted)

  // Certificate and key in one file, as Icecast's <ssl-certificate> takes them.
  std::string Combined() const { return certificate + key; }
};

// A certificate authority: self-signed, allowed to sign certificates. nullopt on failure.
std::optional<PemCertificate> MakeTestAuthority(const std::string& commonName);

// A TLS server certificate naming dnsNames (the first is also its common name), valid from an
// hour ago for two days, signed by authority, or by itself when authority is null.
std::optional<PemCertificate> MakeServerCertificate(const std::vector<std::string>& dnsNames,
                                                    const PemCertificate* authority);

// Writes text to path; false when it could not be written whole.
bool WritePemFile(const std::filesystem::path& path, const std::string& text);

}  // namespace qv::test
