/*
 * Checks the text that the command line shows and the numbers it accepts, by calling the functions
 * of cli.h directly, with no tunnel or profile. The tests share no state and can run in any order.
 */
#include "extension/main/cli.h"

#include <gtest/gtest.h>

namespace wendrowcli {
namespace {

TEST(ParseRanged, AcceptsTheRangeAndNamesItOtherwise) {
  struct Case {
    const char* text;
    uint32_t min, max;
    // The number expected back, or nullopt where the text must be refused; both bounds are
    // inclusive, so 256 passes with min 256 and 255 does not.
    std::optional<uint32_t> want;
  } cases[] = {
      {"5257", 256, 0xffffffff, 5257},
      {"0x5a57", 1, 0xffffffff, 0x5a57},
      {"256", 256, 0xffffffff, 256},
      {"4294967295", 256, 0xffffffff, 0xffffffffu},
      {"255", 256, 0xffffffff, std::nullopt},
      {"4294967296", 256, 0xffffffff, std::nullopt},
      {"32000", 1, 31999, std::nullopt},
      {"0", 1, 31999, std::nullopt},
      {"-1", 1, 31999, std::nullopt},
      {"12abc", 1, 31999, std::nullopt},
      {"", 1, 31999, std::nullopt},
      {"0x", 1, 31999, std::nullopt},
      {" 12", 1, 31999, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseRanged("--table", c.text, c.min, c.max);
    if (c.want) {
      // ASSERT, since the next line dereferences the result; a failure here also skips the
      // remaining cases.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Malformed and out-of-range texts share one message, with the bounds in decimal: "255"
      // gives "--table must be a whole number from 256 to 4294967295 (got "255")".
      EXPECT_EQ(r.error().Text(), fmt::format("--table must be a whole number from {} to {} (got \"{}\")", c.min,
                                              c.max, c.text));
    }
  }
}

TEST(Help, EveryCommandHasOneAndTheProgramListsThem) {
  const std::string program = ProgramHelp();
  for (const char* cmd : {"run", "status", "down", "message", "last-error"}) {
    const std::string h = CommandHelp(cmd);
    EXPECT_TRUE(h.starts_with(std::string("usage: Wendrow ") + cmd)) << h;
    EXPECT_NE(h.find("Exit status:"), std::string::npos) << cmd;
    // The spaces around the name keep a longer word that merely contains it from matching.
    EXPECT_NE(program.find(std::string("  ") + cmd + " "), std::string::npos) << cmd;
  }
  // main() takes empty help as the sign of an unknown command.
  EXPECT_EQ(CommandHelp("nonsense"), "");
  for (const char* flag : {"--help", "-h", "help"}) EXPECT_TRUE(IsHelpFlag(flag));
  EXPECT_FALSE(IsHelpFlag("--helpful"));
}

TEST(Version, ComesFromTheBuildIdentity) {
  const std::string v = VersionText();
  EXPECT_TRUE(v.starts_with("Wendrow 1.21.1 for linux (")) << v;
  EXPECT_NE(v.find("), commit "), std::string::npos) << v;
  EXPECT_EQ(v.find("commit unknown"), std::string::npos) << "built from a git checkout: " << v;
  // What the core announces to the service is not the user's business here,
  // and it names another platform.
  EXPECT_EQ(v.find("macos"), std::string::npos) << v;
  EXPECT_EQ(v.find("user agent"), std::string::npos) << v;
}

}  // namespace
}  // namespace wendrowcli
