/*
 * Compares quoted strings and one nested document with their exact expected text.
 */
#include "core/config/supervision/json_text.h"

#include <gtest/gtest.h>

namespace config {
namespace {

// The bytes e2 80 a8 are U+2028. A stray ff and a c3 without its second byte are invalid UTF-8,
// and each becomes one replacement character.
TEST(JsonText, QuoteEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"— →", "\"— →\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.want) << c.in;
}

// "z" must stay before "a", which a sorting object type would reverse.
TEST(JsonText, CompactInInsertionOrder) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["z"] = 1;
  j["a"] = nlohmann::ordered_json::array({"x<", true, nullptr});
  j["m"] = nlohmann::ordered_json::object();
  EXPECT_EQ(jsonText(j), R"({"z":1,"a":["x\u003c",true,null],"m":{}})");
}

}  // namespace
}  // namespace config
