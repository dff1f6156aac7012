// Fuzz target: the Shadowsocks server forms (ss:// links, the endpoint and
// server mappings) and their prefixes.  A form that is accepted must give a
// key, and salts that are made and differ from one another.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/transport/shadowsocks.h"
#include "core/configyaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  configyaml::ConfigNode node;
  if (text.substr(0, 5) == "ss://") {
    node = configyaml::ConfigNode(std::string(text));
  } else {
    auto parsed = configyaml::ParseConfigYAML(text);
    if (!parsed) return 0;
    node = std::move(*parsed);
  }
  (void)config::parseStringPrefix(text);
  auto params = config::parseShadowsocksParams(node);
  if (!params) return 0;
  if (!params->Key) std::abort();
  if (params->SaltGenerator) {
    std::vector<uint8_t> a(params->Key->SaltSize()), b(a.size());
    if (params->SaltGenerator->GetSalt(a) || params->SaltGenerator->GetSalt(b) || a == b) {
      std::fprintf(stderr, "an accepted prefix does not give unique salts\n");
      std::abort();
    }
  }
  return 0;
}
