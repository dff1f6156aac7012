/*
 * Checks the validator against well-formed, cut, overlong, surrogate and out-of-range sequences,
 * and the UTF-16 conversion against exact bytes.
 */
#include "app/common/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace appcommon {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"", true},
                                         {"plain", true},
                                         {"\xc3\xa9", true},                 // é
                                         {"\xf0\x9f\x98\x80", true},         // U+1F600
                                         {"\xc3", false},                    // cut
                                         {"\xc0\xaf", false},                // overlong
                                         {"\xe0\x80\xaf", false},            // overlong
                                         {"\xed\xa0\x80", false},            // surrogate
                                         {"\xf4\x90\x80\x80", false},        // above U+10FFFF
                                         {"\xff", false},
                                         {"a\x80", false}}) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text.size();
  }
}

TEST(Utf8, FromUtf16) {
  // The four characters take 1, 2, 3 and 4 bytes, so each branch of the encoder runs once.
  EXPECT_EQ(utf16ToUtf8(u"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // Lone surrogates become U+FFFD.
  EXPECT_EQ(utf16ToUtf8(std::u16string{u'a', char16_t(0xd800), u'b', char16_t(0xdc00)}), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

}  // namespace
}  // namespace appcommon
