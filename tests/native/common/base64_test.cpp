// Base64 in both modes against OpenSSL's encoder, and the strict decoder's
// refusals: other alphabets, wrong padding, spare bits set.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "common/base64.h"

namespace orvane::base64 {
namespace {

std::string openssl_standard(const std::vector<std::uint8_t>& bytes) {
  // Four characters for each group of up to three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this drops it.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Derives the unpadded URL form from OpenSSL's text, so both modes are held to the same reference:
// "+/8=" becomes "-_8".
std::string as_url(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

TEST(Base64, BothModesMatchOpenSslAndDecodeBack) {
  // The fixed seed repeats the same bytes on every run, so a failure can be reproduced.
  std::mt19937 random(3);
  // Covers empty input and every remainder modulo three, hence texts with no, one and two padding
  // characters.
  for (std::size_t size = 0; size <= 70; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string standard = openssl_standard(bytes);
    EXPECT_EQ(encode(bytes, Mode::Standard), standard);
    EXPECT_EQ(encode(bytes, Mode::UrlUnpadded), as_url(standard));
    EXPECT_EQ(decode(standard, Mode::Standard), bytes) << standard;
    EXPECT_EQ(decode(as_url(standard), Mode::UrlUnpadded), bytes) << standard;
  }
}

TEST(Base64, OnlyTheModesOwnCanonicalTextDecodes) {
  struct Case {
    std::string text;
    Mode mode;
  };
  // In "AB==" the B is sextet 1, but one byte uses just its top two bits; the four left over must
  // be zero, as in "AA==". A lone sextet holds six bits, too few for a byte.
  const std::vector<Case> refused = {
      {"-_8=", Mode::Standard},     {"+/8", Mode::UrlUnpadded},   // the other alphabet
      {"AAA", Mode::Standard},      {"AA=", Mode::Standard},      // padding missing
      {"AA==", Mode::UrlUnpadded},  {"AAA=", Mode::UrlUnpadded},  // padding where none is
      {"A===", Mode::Standard},     {"AA=A", Mode::Standard},     // padding misplaced
      {"=AAA", Mode::Standard},     {"AAAA=", Mode::Standard},
      {"A", Mode::UrlUnpadded},     {"AAAAA", Mode::UrlUnpadded},  // a lone sextet
      {"AB==", Mode::Standard},     {"AAB=", Mode::Standard},     // spare bits set
      {"AB", Mode::UrlUnpadded},    {"AAB", Mode::UrlUnpadded},
      {"AA AA", Mode::UrlUnpadded}, {"AAAA\n", Mode::Standard},   // white space
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(decode(c.text, c.mode)) << c.text << " mode " << static_cast<int>(c.mode);
  }
  EXPECT_EQ(decode("", Mode::Standard), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode("AA==", Mode::Standard), std::vector<std::uint8_t>{0});
  EXPECT_EQ(decode("AQ", Mode::UrlUnpadded), std::vector<std::uint8_t>{1});
  // The sextets 62, 63, 62, 63 join to 11111011 11111111 10111111, so both characters special to
  // the URL alphabet are decoded.
  EXPECT_EQ(decode("-_-_", Mode::UrlUnpadded), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
}

}  // namespace
}  // namespace orvane::base64
