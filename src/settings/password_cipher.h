// Obfuscation of the server password kept in the settings store: RC4 keyed with the MD5
// digest of a pass phrase, both from Nettle.
//
// This keeps the password out of plain sight in a file that is already readable by its owner
// only; it is not encryption: the built-in phrase ships with the program, so anyone who can
// read the store can recover the password (and with a key file, anyone who can read both).
// The desktop keyring is the place that protects it.
// RC4 and MD5 stay because every store written so far was written with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

class PasswordCipher {
 public:
  static constexpr std::size_t kBuiltInPassPhraseBytes = 11;
  static constexpr std::size_t kKeyBytes = 16;  // the MD5 digest is the 128-bit RC4 key

  // The phrase used when the deployment sets none: one control character followed by ten
  // ASCII letters. It is assembled at run time so the binary does not carry it as a string.
  static std::string BuiltInPassPhrase();

  PasswordCipher();  // keyed with the built-in phrase
  explicit PasswordCipher(std::string_view passPhrase);
  ~PasswordCipher();

  // The key is secret material: no copies lying around.
  PasswordCipher(const PasswordCipher&) = delete;
  PasswordCipher& operator=(const PasswordCipher&) = delete;

  // Both run one RC4 pass over the bytes in place, from a fresh key state every call: equal
  // input gives equal output, and Decrypt undoes Encrypt. Length 0 leaves nothing to do.
  void Encrypt(std::span<uint8_t> bytes) const;
  void Decrypt(std::span<uint8_t> bytes) const;

 private:
  void Transform(std::span<uint8_t> bytes) const;

  std::array<uint8_t, kKeyBytes> key_{};
};

}  // namespace qv
