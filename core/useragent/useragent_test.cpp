/*
 * Checks the identity at two levels: the running build's constants through currentClientIdentity,
 * and incomplete settings, which this build cannot produce, by passing them straight to
 * clientIdentityOf.
 */
#include "core/useragent/useragent.h"

#include <gtest/gtest.h>

namespace useragent {
namespace {

TEST(CurrentClientIdentity, AnswersTheBuildIdentityWhateverTheHint) {
  const ClientIdentity want{"QUOLT", "macos", "1.21.1", "TavoKesh/QUOLT/macos/1.21.1"};
  for (const char* hint : {"", "OTHER", "QUOLT"}) EXPECT_EQ(currentClientIdentity(hint), want) << hint;

  // The policy plays no part while the build identity is complete.
  setPolicyIdentitySource([] { return PolicyIdentity{"P", "ios", "9", "UA/9"}; });
  EXPECT_EQ(currentClientIdentity("X"), want);
  // The source is shared by the whole process, so it is emptied again for the tests that follow.
  setPolicyIdentitySource(nullptr);
}

// The rows with one empty setting show that the two filled ones are ignored as well, and the last
// row that nothing at all still yields the bare "TavoKesh/" prefix.
TEST(ClientIdentityOf, IncompleteBuildFallsBackToHintAndPolicy) {
  struct Case {
    BuildSettings build;
    std::string hint;
    PolicyIdentity policy;
    ClientIdentity want;
  } cases[] = {
      {{"A", "b", "1"}, "H", {"P", "q", "2", "UA"}, {"A", "b", "1", "TavoKesh/A/b/1"}},
      {{"A", "", "1"}, "H", {"P", "q", "2", "UA/2"}, {"H", "q", "2", "UA/2"}},
      {{"", "b", "1"}, "", {"P", "q", "2", ""}, {"P", "q", "2", "TavoKesh/P"}},
      {{"A", "b", ""}, "H", {"", "", "", ""}, {"H", "", "", "TavoKesh/H"}},
      {{"", "", ""}, "", {"", "", "", ""}, {"", "", "", "TavoKesh/"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientIdentityOf(c.build, c.hint, c.policy), c.want) << c.hint << "/" << c.policy.productCode;
  }
}

TEST(GetVestrelUserAgent, NamesPlatformArchitectureAndRuntime) {
  std::string ua = GetVestrelUserAgent();
  EXPECT_EQ(ua, "Vestrel (macos; amd64; " + runtimeVersion() + ")");
  EXPECT_FALSE(runtimeVersion().empty());
  // These characters delimit the fields of the user agent, so a version holding one would blur
  // where a field ends.
  EXPECT_EQ(runtimeVersion().find_first_of(";()"), std::string::npos);
}

}  // namespace
}  // namespace useragent
