#include "settings/password_cipher.h"

#include <nettle/arcfour.h>
#include <nettle/md5.h>

#include <cstring>

namespace qv {

static_assert(PasswordCipher::kKeyBytes == MD5_DIGEST_SIZE);

namespace {

// The built-in phrase, each byte XOR-ed with this mask so that no readable string of it
// ends up in the binary.
constexpr uint8_t kPhraseMask = 0x5A;
constexpr std::array<uint8_t, PasswordCipher::kBuiltInPassPhraseBytes> kMaskedPhrase = {
    0x05 ^ kPhraseMask, 'T' ^ kPhraseMask, 'a' ^ kPhraseMask, 'l' ^ kPhraseMask,
    'v' ^ kPhraseMask,  'o' ^ kPhraseMask, 'C' ^ kPhraseMask, 'r' ^ kPhraseMask,
    'y' ^ kPhraseMask,  'p' ^ kPhraseMask, 't' ^ kPhraseMask,
};

}  // namespace

std::string PasswordCipher::BuiltInPassPhrase() {
  std::string phrase(kBuiltInPassPhraseBytes, '\0');
  for (std::size_t i = 0; i < kBuiltInPassPhraseBytes; ++i) {
    phrase[i] = static_cast<char>(kMaskedPhrase[i] ^ kPhraseMask);
  }
  return phrase;
}

PasswordCipher::PasswordCipher() : PasswordCipher(BuiltInPassPhrase()) {}

PasswordCipher::PasswordCipher(std::string_view passPhrase) {
  md5_ctx hash;
  md5_init(&hash);
  // The phrase bytes alone: no terminator goes into the digest.
  md5_update(&hash, passPhrase.size(), reinterpret_cast<const uint8_t*>(passPhrase.data()));
  md5_digest(&hash, key_.size(), key_.data());
  explicit_bzero(&hash, sizeof hash);
}

PasswordCipher::~PasswordCipher() { explicit_bzero(key_.data(), key_.size()); }

void PasswordCipher::Encrypt(std::span<uint8_t> bytes) const { Transform(bytes); }

void PasswordCipher::Decrypt(std::span<uint8_t> bytes) const { Transform(bytes); }

void PasswordCipher::Transform(std::span<uint8_t> bytes) const {
  if (bytes.empty()) {
    return;
  }
  arcfour_ctx state;
  arcfour_set_key(&state, key_.size(), key_.data());
  arcfour_crypt(&state, bytes.size(), bytes.data(), bytes.data());
  explicit_bzero(&state, sizeof state);
}

}  // namespace qv
