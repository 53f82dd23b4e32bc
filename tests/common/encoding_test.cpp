/*
 * Checks hex and Base64 conversion against fixed pairs in both directions, and that malformed text
 * is refused.
 */
#include <gtest/gtest.h>

#include "common/encoding.hpp"

using namespace zv;

TEST(Hex, RoundTripAndRefusals) {
  // The explicit length 3 keeps the leading zero byte, at which a plain C string would end,
  // leaving nothing to encode.
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Base64, Table) {
  struct Case {
    std::string plain, std_padded, url_unpadded;
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60; the first two are where the
  // alphabets differ, giving "+/8" or "-_8".
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"\xfb\xff", "+/8=", "-_8"}}) {
    EXPECT_EQ(base64_encode(c.plain), c.std_padded);
    EXPECT_EQ(base64_encode(c.plain, Base64Alphabet::UrlSafe, false), c.url_unpadded);
    EXPECT_EQ(base64_decode(c.std_padded), c.plain);
    EXPECT_EQ(base64_decode(c.url_unpadded, Base64Alphabet::UrlSafe), c.plain);
  }
  EXPECT_FALSE(base64_decode("Zg=", Base64Alphabet::Standard));   // broken padding
  EXPECT_FALSE(base64_decode("Z", Base64Alphabet::Standard));     // impossible length
  EXPECT_FALSE(base64_decode("-_8", Base64Alphabet::Standard));   // wrong alphabet
  EXPECT_FALSE(base64_decode("a b=", Base64Alphabet::Standard));  // stray byte
}
