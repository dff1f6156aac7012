/*
 * Compares the quoting functions' output with exact expected bytes, for the JSON rules under each
 * option and for the log rules. Control characters, DEL, NUL and broken UTF-8 are covered, as
 * these are where the two formats part.
 */
#include "platform/base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuoteTest, JSONStringEscapes) {
  struct Case {
    std::string in;
    base::JSONQuoting q;
    std::string want;
  };
  const base::JSONQuoting plain{}, html{.escapeHTML = true}, escaped{.escapeReplacement = true};
  // The explicit length 4 keeps the NUL in the input. Literals such as "a\x80" "b" are split
  // because the b would otherwise be read as a hex digit. Invalid input costs one replacement per
  // byte: the three-byte surrogate gives three.
  const Case cases[] = {
      {"", plain, R"("")"},
      {"a\"b\\c\n\r\t", plain, R"("a\"b\\c\n\r\t")"},
      {std::string("\x01\x1f\x7f\0", 4), plain, "\"\\u0001\\u001f\x7f\\u0000\""},
      {"<a&b>", plain, R"("<a&b>")"},
      {"<a&b>", html, R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", plain, R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", plain, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // Invalid: a lone continuation byte, a cut sequence, an overlong form,
      // a surrogate, a code point past U+10FFFF.
      {"a\x80" "b", plain, "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", escaped, R"("\ufffd")"},
      {"\xc0\x80", escaped, R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", escaped, R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", escaped, R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive, as the function appends.
    std::string out = "x";
    base::AppendJSONString(out, c.in, c.q);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

TEST(QuoteTest, QuotedText) {
  // DEL is escaped here, while the JSON form leaves it raw.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\r\n", R"("a\r\n")"},
      {"say \"hi\"\\\t", R"("say \"hi\"\\\t")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Bytes above ASCII pass as they are, valid UTF-8 or not.
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::Quote(in), want) << in;
}

}  // namespace
