// The Wendrow program's command line, run as a user would.
#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

using testsupport::CmdResult;

// Standard output only, or standard error only.
CmdResult out(const std::string& args) { return testsupport::Run(std::string(WENDROW_BINARY) + " " + args + " 2>/dev/null"); }
CmdResult err(const std::string& args) {
  return testsupport::Run(std::string(WENDROW_BINARY) + " " + args + " 2>&1 >/dev/null");
}

TEST(WendrowProgram, HelpGoesToStandardOutputWithStatusZero) {
  struct Case {
    const char* args;
    const char* starts;
  } cases[] = {
      {"--help", "usage: Wendrow COMMAND"},
      {"-h", "usage: Wendrow COMMAND"},
      {"help", "usage: Wendrow COMMAND"},
      {"run --help", "usage: Wendrow run"},
      {"run --profile /nonexistent --help", "usage: Wendrow run"},
      {"status --help", "usage: Wendrow status"},
      {"down -h", "usage: Wendrow down"},
      {"message --help", "usage: Wendrow message"},
      {"last-error --help", "usage: Wendrow last-error"},
  };
  for (const auto& c : cases) {
    CmdResult r = out(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_TRUE(r.output.starts_with(c.starts)) << c.args << ":\n" << r.output;
    EXPECT_EQ(err(c.args).output, "") << c.args;
  }
}

TEST(WendrowProgram, VersionFromTheBuildIdentity) {
  CmdResult r = out("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.output.starts_with("Wendrow 1.21.1\n")) << r.output;
}

TEST(WendrowProgram, UnusableCommandLinesExitTwoAndSayWhy) {
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"", "usage: Wendrow COMMAND"},
      {"fly", "Wendrow: unknown command fly"},
      {"run", "Wendrow: no --profile given"},
      {"run --profile p --table 100", "--table must be a whole number from 256 to 4294967295 (got \"100\")"},
      {"run --profile p --rule-priority 32000", "--rule-priority must be a whole number from 1 to 31999"},
      {"run --profile p --mark 0", "--mark must be a whole number from 1 to 4294967295 (got \"0\")"},
      {"run --profile p --mark", "--mark needs a value"},
      {"run --profile p --frobnicate 1", "unknown option --frobnicate"},
      {"status --yaml", "unknown option --yaml"},
      {"down --table x", "--table must be a whole number from 256 to 4294967295 (got \"x\")"},
      {"message", "no TEXT to send"},
      {"message a b", "one TEXT only"},
      {"last-error --state-dir", "--state-dir needs a folder"},
  };
  for (const auto& c : cases) {
    CmdResult r = err(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << ":\n" << r.output;
    EXPECT_EQ(out(c.args).output, "") << c.args;
  }
}

}  // namespace
