/*
 * Pins PasswordCipher to reference bytes computed outside this code, then checks its key handling.
 * The known-answer rows each bring a phrase, a clear text and the expected bytes in hex; one
 * parameterised test encrypts a buffer in place, compares it, and decrypts the same buffer back.
 * The remaining tests cover the built-in phrase, the fresh key state for each call, and the
 * influence of the phrase.
 */
#include "settings/password_cipher.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace qv {
namespace {

// Names parameterised cases after their row.
template <class Row>
std::string RowName(const testing::TestParamInfo<Row>& row) {
  return row.param.name;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  // Writing the bound as i + 1 avoids size() - 1, which would wrap round for an empty string.
  // "2be4" gives 0x2b at i = 0 and 0xe4 at i = 2; an unpaired last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::vector<uint8_t> ToBytes(std::string_view text) { return {text.begin(), text.end()}; }

// Expected values come from an independent RC4 (checked against the RFC 6229 key 0102030405
// keystream) keyed with Python's hashlib.md5 of the phrase.
struct KnownAnswer {
  const char* name;
  std::string phrase;
  std::string clearText;
  const char* cipherHex;
};

// GoogleTest finds this through the row's type and prints the name instead of the raw struct.
void PrintTo(const KnownAnswer& row, std::ostream* os) { *os << row.name; }

class PasswordCipherKnownAnswer : public testing::TestWithParam<KnownAnswer> {};

TEST_P(PasswordCipherKnownAnswer, EncryptsToTheReferenceBytesAndBack) {
  const KnownAnswer& row = GetParam();
  const PasswordCipher cipher(row.phrase);
  std::vector<uint8_t> bytes = ToBytes(row.clearText);
  cipher.Encrypt(bytes);
  EXPECT_EQ(bytes, FromHex(row.cipherHex));
  cipher.Decrypt(bytes);
  EXPECT_EQ(bytes, ToBytes(row.clearText));
}

INSTANTIATE_TEST_SUITE_P(
    Rc4KeyedWithMd5, PasswordCipherKnownAnswer,
    testing::Values(
        // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72 (RFC 1321); zeros reveal the keystream.
        KnownAnswer{"abc_keystream", "abc", std::string(16, '\0'),
                    "2be4e9c0308482ea75ae551293fbbdad"},
        // The built-in phrase: stores already written depend on these bytes staying the same.
        KnownAnswer{"builtin_short", PasswordCipher::BuiltInPassPhrase(), "secret",
                    "58cf2d58911d"},
        KnownAnswer{"builtin_punctuation", PasswordCipher::BuiltInPassPhrase(),
                    "hackme!Pa55 = \"x\"", "43cb2d41990ce7f70ca312bc22d5652ac6"},
        KnownAnswer{"empty", PasswordCipher::BuiltInPassPhrase(), "", ""}),
    RowName<KnownAnswer>);

TEST(PasswordCipher, DefaultConstructorUsesTheBuiltInPhraseOfTheRequiredForm) {
  const std::string phrase = PasswordCipher::BuiltInPassPhrase();
  ASSERT_EQ(phrase.size(), PasswordCipher::kBuiltInPassPhraseBytes);
  // The cast matters because the character functions are undefined for negative char values.
  EXPECT_TRUE(std::iscntrl(static_cast<unsigned char>(phrase[0])));
  for (std::size_t i = 1; i < phrase.size(); ++i) {
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(phrase[i])) != 0) << "byte " << i;
  }

  std::vector<uint8_t> byDefault = ToBytes("same text");
  std::vector<uint8_t> byPhrase = byDefault;
  PasswordCipher().Encrypt(byDefault);
  PasswordCipher(phrase).Encrypt(byPhrase);
  EXPECT_EQ(byDefault, byPhrase);
}

TEST(PasswordCipher, EveryCallStartsFromAFreshKeyState) {
  const PasswordCipher cipher;
  std::vector<uint8_t> first = ToBytes("repeatable");
  std::vector<uint8_t> second = first;
  // If the RC4 state ran on between calls, the second buffer would meet keystream bytes 11 to 20
  // and differ from the first.
  cipher.Encrypt(first);
  cipher.Encrypt(second);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, ToBytes("repeatable"));
}

TEST(PasswordCipher, ThePhraseChangesTheBytes) {
  std::vector<uint8_t> builtIn = ToBytes("password");
  std::vector<uint8_t> other = builtIn;
  PasswordCipher().Encrypt(builtIn);
  PasswordCipher("another phrase").Encrypt(other);
  EXPECT_NE(builtIn, other);
}

}  // namespace
}  // namespace qv
