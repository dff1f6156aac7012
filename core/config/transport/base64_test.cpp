/*
 * Runs one table through both decoders and checks either the decoded bytes or the exact error text
 * with its position. Several inputs appear once per form, so a text valid in one is seen to fail
 * in the other.
 */
#include "core/config/transport/base64.h"

#include <gtest/gtest.h>

namespace config {
namespace {

// Exactly one of want and err is set; rawURL picks the decoder.
struct Case {
  const char* in;
  bool rawURL;
  const char* want;  // nullptr: error
  const char* err;
};

TEST(Base64Test, DecodesBothFormsAndRejectsTheOther) {
  // "__79" is 63, 63, 59, 61, whose 24 bits are the bytes ff fe fd; it covers the characters in
  // which the alphabets differ. "server.test:8388" fails at its dot, byte 6, since the letters
  // before it are valid sextets.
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
    auto r = c.rawURL ? DecodeBase64RawURL(c.in) : DecodeBase64Std(c.in);
    if (c.want) {
      // Asserted before the value is read, because a failed result has none.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace config
