/*
 * Checks that ParseClientJSON accepts nesting up to the limit, refuses one level more with the
 * depth error, and reports malformed text with a different one. Both tests run tables of inputs
 * through the parser and compare the error's identity as well as its text.
 */
#include "platform/netext/client_json.h"

#include <gtest/gtest.h>

#include <string>

namespace netext {
namespace {

// Wraps `inner` in `depth` pairs of brackets: nested(2, '[', ']', "{}") is "[[{}]]".
std::string nested(int depth, char open, char close, const std::string& inner = "") {
  return std::string(size_t(depth), open) + inner + std::string(size_t(depth), close);
}

TEST(ClientJSON, NestingIsBoundedAsItIsRead) {
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {nested(kMaxClientJSONDepth, '[', ']'), true},
      {nested(kMaxClientJSONDepth + 1, '[', ']'), false},
      // Objects count as arrays do, and mixed.
      {nested(kMaxClientJSONDepth - 1, '[', ']', "{}"), true},
      {nested(kMaxClientJSONDepth, '[', ']', "{}"), false},
      {R"({"op":"save","profile":)" + nested(kMaxClientJSONDepth - 1, '[', ']') + "}", true},
      {R"({"op":"save","profile":)" + nested(kMaxClientJSONDepth, '[', ']') + "}", false},
      // Brackets inside a text are no nesting.
      {R"({"t":")" + nested(1000, '[', ']') + R"("})", true},
      // The size of a request the service takes, all brackets.
      {nested(400000, '[', ']'), false},
      // Too deep before the text even ends.
      {std::string(400000, '['), false},
  };
  // With a limit of 16, 15 arrays around "{}" make 16 levels and pass, while 16 around it make 17
  // and fail. The "profile" cases count the outer object as one level.
  for (const auto& c : cases) {
    auto doc = ParseClientJSON(c.text);
    // Cut to 80 characters, since some inputs are hundreds of thousands long.
    EXPECT_EQ(doc.ok(), c.taken) << c.text.substr(0, 80);
    if (!c.taken) {
      ASSERT_FALSE(doc.ok());
      EXPECT_TRUE(base::errors::Is(doc.error(), ErrJSONTooDeep())) << doc.error().Text();
      EXPECT_EQ(doc.error().Text(), "nested deeper than 16 levels");
    }
  }
}

TEST(ClientJSON, TextThatIsNotJSON) {
  // "[[[[" is unfinished but only four deep, so it must fail as bad syntax and not as too deep.
  for (const char* text : {"", "{", "[1,]", "fetchLastDisconnectDetailedJsonError", "[[[[", "{} {}"}) {
    auto doc = ParseClientJSON(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_FALSE(base::errors::Is(doc.error(), ErrJSONTooDeep())) << text;
    EXPECT_EQ(doc.error().Text(), "not JSON") << text;
  }
  auto doc = ParseClientJSON(R"({"splitTunnel":{"mode":"off","serverIps":["10.0.0.1"]}})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["splitTunnel"]["serverIps"][0], "10.0.0.1");
}

}  // namespace
}  // namespace netext
