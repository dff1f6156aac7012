#include "extension/main/cause.h"

#include <gtest/gtest.h>

namespace wendrowcli {
namespace {

TEST(LikelyCause, TheFirstLineNamesWhatTheNestedErrorPointsAt) {
  const std::vector<std::string> urls = {"http://10.9.0.1/page"};
  struct Case {
    const char* code;
    const char* details;
    const char* starts;  // "" for no cause
  } cases[] = {
      // A wrong password: the server stays silent.
      {"ERR_PROXY_SERVER_UNREACHABLE",
       R"({"code":"ERR_PROXY_SERVER_UNREACHABLE","message":"connectivity check timed out","cause":{"code":"ERR_INTERNAL_ERROR","message":"context deadline exceeded"}})",
       "no answer through the server in time: a wrong password, key or user id"},
      // The server closes: refused authentication, or the check URL.
      {"ERR_PROXY_SERVER_READ_FAILURE",
       R"({"code":"ERR_PROXY_SERVER_READ_FAILURE","message":"failed to read HTTP HEAD response from the server","cause":{"code":"ERR_INTERNAL_ERROR","message":"EOF"}})",
       "the server closed the connection without an answer: it refused the authentication"},
      {"ERR_PROXY_SERVER_UNREACHABLE",
       R"({"message":"failed to dial to the server","cause":{"message":"dial tcp 10.9.0.1:9: connect: Connection refused"}})",
       "the server refused the connection: nothing listens at its address and port"},
      {"ERR_PROXY_SERVER_UNREACHABLE",
       R"({"message":"failed to dial","cause":{"message":"tls: error:0A000086:SSL routines::certificate verify failed"}})",
       "the server's certificate is not trusted for this name"},
      {"ERR_INVALID_CONFIG",
       R"({"code":"ERR_INVALID_CONFIG","message":"failed to create transport","cause":{"code":"ERR_INTERNAL_ERROR","message":"error decoding YAML: field \"cypher\" not found in type ShadowsocksConfig"}})",
       "unknown key \"cypher\" in the tunnel configuration"},
      // The tunnel's own stack gave up on a dial nothing answered.
      {"ERR_PROXY_SERVER_UNREACHABLE",
       R"({"message":"failed to dial to the server","cause":{"message":"dial tcp 10.9.0.1:80: dial tcp: software caused connection abort"}})",
       "no answer through the server in time: a wrong password, key or user id"},
      {"ERR_INTERNAL_ERROR", R"({"message":"something else"})", ""},
      {"ERR_PROXY_SERVER_UNREACHABLE", "not json", ""},
  };
  for (const auto& c : cases) {
    const std::string got = LikelyCause(c.code, c.details, {.checkURLs = urls});
    if (*c.starts == '\0') {
      EXPECT_EQ(got, "") << c.details;
    } else {
      EXPECT_TRUE(got.starts_with(c.starts)) << c.details << "\n" << got;
    }
  }
  // The check URL is named where it may be the cause.
  EXPECT_NE(LikelyCause("ERR_PROXY_SERVER_READ_FAILURE", R"({"cause":{"message":"EOF"}})", {.checkURLs = urls})
                .find(urls[0]),
            std::string::npos);
}

// An "awg" node with obfuscation values whose server never answers: the
// values lead, since a plain WireGuard server drops such a handshake.
TEST(LikelyCause, AnObfuscatedAmneziaWGTunnelWithoutAnswerNamesTheObfuscationFirst) {
  const CauseHints obfuscated{.checkURLs = {"http://10.9.0.1/page"}, .awgObfuscation = true};
  const std::string silent =
      R"({"message":"failed to dial to the server","cause":{"message":"dial tcp 10.9.0.1:80: dial tcp: software caused connection abort"}})";
  EXPECT_TRUE(LikelyCause("ERR_PROXY_SERVER_UNREACHABLE", silent, obfuscated)
                  .starts_with("no answer through the server in time: AmneziaWG obfuscation values the server does not "
                               "use (a plain WireGuard server takes none: leave out jc to h4)"));
  // A refusal is no silence, whatever the node gives.
  EXPECT_TRUE(LikelyCause("ERR_PROXY_SERVER_UNREACHABLE",
                          R"({"cause":{"message":"dial tcp 10.9.0.1:9: connect: Connection refused"}})", obfuscated)
                  .starts_with("the server refused the connection"));
}

}  // namespace
}  // namespace wendrowcli
