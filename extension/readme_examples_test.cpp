// The transport examples of extension/README.md, parsed as the app's check
// would parse them: the documentation stays true.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/methods/methods.h"
#include "core/startup/startup.h"
#include "extension/profile.h"

namespace {

std::vector<std::string> yamlBlocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  const std::string open = "```yaml\n", close = "```\n";
  size_t at = 0;
  while ((at = markdown.find(open, at)) != std::string::npos) {
    at += open.size();
    const size_t end = markdown.find(close, at);
    if (end == std::string::npos) break;
    blocks.push_back(markdown.substr(at, end - at));
    at = end + close.size();
  }
  return blocks;
}

TEST(ReadmeExamples, EveryTransportParses) {
  // The cores' own checks, as Wendrow's `check` and `run` have them.
  vestrel::StartCore();
  std::ifstream in(ZEPHLIN_SOURCE_DIR "/extension/README.md");
  ASSERT_TRUE(in) << "cannot read the README";
  std::stringstream ss;
  ss << in.rdbuf();
  const auto blocks = yamlBlocks(ss.str());
  ASSERT_GE(blocks.size(), 16u) << "the transport examples";
  int xray = 0, awg = 0, platform = 0;
  for (const auto& block : blocks) {
    auto r = vestrel::InvokeMethod("ParseTunnelConfig", block);
    ASSERT_FALSE(r.Error) << block << "\n" << r.Error->Error();
    // Every key of an example has its effect: `check` warns of none.
    EXPECT_EQ(extension::UnreadTransportKeys(block), std::vector<std::string>{}) << block;
    auto answer = nlohmann::json::parse(r.Value, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.Value;
    // Empty when TCP and UDP take different servers.
    const std::string firstHop = answer["firstHop"].get<std::string>();
    EXPECT_TRUE(firstHop.empty() || firstHop.starts_with("203.0.113.")) << block << "\n" << r.Value;
    xray += block.find("$type: xray") != std::string::npos;
    awg += block.find("$type: awg") != std::string::npos;
    for (const char* kind : {"$type: singbox", "$type: vless", "$type: hysteria2"})
      platform += block.find(kind) != std::string::npos;
  }
  EXPECT_GE(xray, 7) << "VLESS, VMess, Trojan, Shadowsocks, REALITY, XHTTP, a pool";
  EXPECT_GE(awg, 1);
  EXPECT_GE(platform, 3) << "a singbox, a vless and a hysteria2 node";
}

}  // namespace
