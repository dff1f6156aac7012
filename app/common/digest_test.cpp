/*
 * Pins the hash, HMAC and Base64 helpers to fixed expected strings.
 */
#include "app/common/digest.h"

#include <gtest/gtest.h>

namespace appcommon {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(hexLower(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, Base64UrlWithoutPadding) {
  struct Case { std::string in, out; };
  // The inputs leave 0, 1 or 2 bytes over after whole groups of three; fb ff bf splits into 62,
  // 63, 62, 63, the two indices whose characters differ from standard Base64.
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"},
                                         {"\xfb\xff\xbf", "-_-_"}, {"\xfb\xef", "--8"}}) {
    EXPECT_EQ(base64UrlNoPad(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace appcommon
