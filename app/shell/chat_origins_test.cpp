/*
 * Checks the origin rules from single URLs up to the stored list. The first test covers
 * httpsOrigin and the limits of the host rule, the second the filtering and the two bounds of a
 * page's list. The last one runs two ChatWidgetOrigins in turn over one defaults object, so the
 * second can see only what the first stored.
 */
#include "app/shell/chat_origins.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace appshell {
namespace {

using nlohmann::json;

TEST(ChatOriginsTest, HttpsOriginOfUrls) {
  // The row with an empty user and a password needs the parser's separate password flag, since the
  // user text alone looks absent. Port 443 vanishes from the origin, while 8443 stays.
  struct Case {
    const char* url;
    const char* origin;  // nullptr: none
  } cases[] = {
      {"https://Chat.Example.COM/", "https://chat.example.com"},
      {"https://chat.example.com:443/x", "https://chat.example.com"},
      {"https://chat.example.com:8443", "https://chat.example.com:8443"},
      {"http://chat.example.com/", nullptr},
      {"https://user@chat.example.com/", nullptr},
      {"https://user:pw@chat.example.com/", nullptr},
      {"https://:pw@chat.example.com/", nullptr},
      {"https://chat.example.com:0/", nullptr},
      {"https://chat.example.com:65536/", nullptr},
      {"https:///path", nullptr},
      {"https://localhost/", nullptr},
      {"https://127.0.0.1/", nullptr},
      {"https://[::1]/", nullptr},
      {"https://-a.example.com/", nullptr},
      {"https://a..example.com/", nullptr},
      {"https://example.com./", nullptr},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
      {"https://a_b.example.com/", nullptr},
      {"https://example.1com/", nullptr},
  };
  for (const auto& c : cases) {
    auto got = httpsOrigin(c.url);
    if (c.origin) EXPECT_EQ(got, std::optional<std::string>(c.origin)) << c.url;
    else EXPECT_FALSE(got) << c.url << " gave " << got.value_or("");
  }
  EXPECT_TRUE(isValidOriginHost(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(isValidOriginHost(std::string(64, 'a') + ".com"));
  std::string longHost;
  // Fifty times "abcd." is 250 units; "com" brings it to the limit of 253 and "comx" to 254.
  for (int i = 0; i < 50; ++i) longHost += "abcd.";
  EXPECT_TRUE(isValidOriginHost(longHost + "com"));  // 253 units
  EXPECT_FALSE(isValidOriginHost(longHost + "comx"));
}

TEST(ChatOriginsTest, PageListKeepsValidDistinctOriginsOnly) {
  // One host written four ways: only the first is stored.
  json list = json::array({" https://Chat.Example.com/ \n", "https://chat.example.com:443", "http://chat.example.com/",
                           "https://chat.example.com:8443/path", "https://w.example.com/?q=1", "https://w.example.com/#f",
                           42, "", "https://w.example.com"});
  // The two w.example.com entries with a query or a fragment are refused, so that origin comes
  // from the last element.
  EXPECT_EQ(parseChatWidgetOrigins(list), (std::vector<std::string>{"https://chat.example.com", "https://w.example.com"}));
  EXPECT_TRUE(parseChatWidgetOrigins(json("https://a.example.com")).empty());
  // 8 + 250 + 4 = 262 units, above the 255 allowed for one element.
  EXPECT_TRUE(parseChatWidgetOrigins(json::array({"https://" + std::string(250, 'a') + ".com"})).empty());

  // All seventy are valid, so the limit of 8 origins ends the loop long before the limit of 64
  // elements.
  json seventy = json::array();
  for (int i = 0; i < 70; ++i) seventy.push_back("https://h" + std::to_string(i) + ".example.com");
  auto eight = parseChatWidgetOrigins(seventy);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.front(), "https://h0.example.com");
  EXPECT_EQ(eight.back(), "https://h7.example.com");

  // Refused elements count as looked at: the valid one sits at index 70, beyond the 64 that are
  // read.
  json lateValid = json::array();
  for (int i = 0; i < 70; ++i) lateValid.push_back("nope");
  lateValid.push_back("https://late.example.com");
  EXPECT_TRUE(parseChatWidgetOrigins(lateValid).empty());
}

TEST(ChatOriginsTest, KeptListFollowsTheStoreAndTheBuiltInFallback) {
  auto path = std::filesystem::temp_directory_path() / ("zshell-defaults-" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(path);
  auto defaults = std::make_shared<netext::UserDefaults>(path.string());
  std::vector<std::string> builtIn = {"https://chat-a.example.net", "https://chat-b.example.net"};
  {
    ChatWidgetOrigins origins(defaults, builtIn);
    EXPECT_EQ(origins.list(), builtIn);
    auto stored = origins.set(json::array({"https://new.example.com/"}));
    EXPECT_EQ(stored, (std::vector<std::string>{"https://new.example.com"}));
    EXPECT_FALSE(origins.contains("https://chat-a.example.net"));
    EXPECT_TRUE(origins.contains("https://new.example.com"));
  }
  {
    ChatWidgetOrigins origins(defaults, builtIn);  // next launch reads the store
    EXPECT_EQ(origins.list(), (std::vector<std::string>{"https://new.example.com"}));
    // A list without one valid origin removes the stored key and brings the built-in list back,
    // which set also returns.
    EXPECT_EQ(origins.set(json::array({"bad"})), builtIn);
    EXPECT_FALSE(defaults->Get(kChatWidgetOriginsKey));
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace appshell
