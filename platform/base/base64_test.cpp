/*
 * Pins the codec's results through tables and round trips. Strict decoding is checked for both the
 * bytes and the exact error text, position included. Encoding is checked against fixed text and
 * then read back by the strict and the lenient decoder, and the lenient decoder also gets inputs
 * of its own.
 */
#include "platform/base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// When want is null the decode must fail and err is compared; otherwise err is ignored.
struct Case {
  const char* in;
  bool rawURL;
  const char* want;  // nullptr: error
  const char* err;
};

TEST(Base64Test, DecodesBothFormsAndRejectsTheOther) {
  const Case cases[] = {
      {"YWVzLTEyOC1nY206dGVzdA", true, "aes-128-gcm:test", nullptr},
      {"YWVzLTEyOC1nY206dGVzdA==", false, "aes-128-gcm:test", nullptr},
      {"__79", true, "\xff\xfe\xfd", nullptr},
      {"//79", false, "\xff\xfe\xfd", nullptr},
      {"YWI", true, "ab", nullptr},
      {"YWI=", false, "ab", nullptr},
      {"", true, "", nullptr},
      {"", false, "", nullptr},
      {"YW\r\nI=", false, "ab", nullptr},
      // Padding is refused without padding, and required with it.
      {"YWI=", true, nullptr, "illegal base64 data at input byte 3"},
      {"YWI", false, nullptr, "illegal base64 data at input byte 3"},
      // The other alphabet.
      {"//79", true, nullptr, "illegal base64 data at input byte 0"},
      {"__79", false, nullptr, "illegal base64 data at input byte 0"},
      // A lone sextet cannot make a byte.
      {"YWIxY", true, nullptr, "illegal base64 data at input byte 4"},
      // Text after the padding.
      {"YQ==YQ==", false, nullptr, "illegal base64 data at input byte 4"},
      {"server.test:8388", true, nullptr, "illegal base64 data at input byte 6"},
  };
  for (const auto& c : cases) {
    // The flag picks the whole form: unpadded URL-safe or padded standard.
    auto r = c.rawURL ? DecodeBase64RawURL(c.in) : DecodeBase64Std(c.in);
    if (c.want) {
      // An ASSERT leaves the test at once, which keeps *r below from being read on an error.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
}

// Every length modulo three, both alphabets, with and without padding: what
// is written reads back with the strict decoder of the same form and with
// the lenient one.
TEST(Base64Test, EncodingReadsBackInEveryForm) {
  struct EncodeCase {
    std::string in;
    bool urlSafe, padded;
    const char* want;
  };
  // Four bytes leave one over after a full quantum: "//79" carries ff fe fd, and "/A" carries fc.
  const EncodeCase cases[] = {
      {"", false, true, ""},
      {"a", false, true, "YQ=="},
      {"ab", false, true, "YWI="},
      {"abc", false, true, "YWJj"},
      {"\xff\xfe\xfd\xfc", false, true, "//79/A=="},
      {"\xff\xfe\xfd\xfc", true, true, "__79_A=="},
      {"\xff\xfe\xfd\xfc", true, false, "__79_A"},
      {"ab", false, false, "YWI"},
  };
  for (const auto& c : cases) {
    const std::string text = EncodeBase64(c.in, c.urlSafe, c.padded);
    EXPECT_EQ(text, c.want);
    auto strict = DecodeBase64(text, c.urlSafe, c.padded);
    ASSERT_TRUE(strict.ok()) << text << ": " << strict.error().Text();
    EXPECT_EQ(*strict, c.in) << text;
    EXPECT_EQ(DecodeBase64Any(text), c.in) << text;
  }
}

TEST(Base64Test, TheLenientDecoderTakesEitherAlphabetButNoStrayBytes) {
  // Both alphabets in one text: '-' and '+' are 62, '_' and '/' are 63; the last three characters
  // give two bytes and leave two zero bits over.
  EXPECT_EQ(DecodeBase64Any("-_79+/A"), std::string("\xfb\xfe\xfd\xfb\xf0"));
  EXPECT_EQ(DecodeBase64Any("YWI=="), "ab") << "any padding is dropped";
  EXPECT_EQ(DecodeBase64Any("YWIxY"), std::nullopt) << "a lone sextet";
  // A space is in neither alphabet, and nothing is skipped here.
  EXPECT_EQ(DecodeBase64Any("YW I="), std::nullopt);
  EXPECT_EQ(DecodeBase64Any("YQ==YQ"), std::nullopt) << "padding only at the end";
}

}  // namespace
}  // namespace base
