// Fuzz target: a configuration text through the YAML reader and the JSON
// reader.  Whatever a reader accepts must write as JSON that reads back
// without repeated keys and writes again to the very same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"

namespace {

void checkRoundTrip(const configyaml::ConfigNode& node) {
  auto text = configyaml::WriteJSON(node);
  if (!text) return;  // NaN, infinities: no JSON form, refused
  auto back = configyaml::ParseJSON(*text, true);
  if (!back) {
    std::fprintf(stderr, "written JSON does not read back: %s\n", back.error().Text().c_str());
    std::abort();
  }
  auto again = configyaml::WriteJSON(*back);
  if (!again || *again != *text) {
    std::fprintf(stderr, "JSON changed on its way back:\n%s\n%s\n", text->c_str(),
                 again ? again->c_str() : again.error().Text().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto y = configyaml::ParseConfigYAML(text)) checkRoundTrip(*y);
  if (auto j = configyaml::ParseJSON(text)) checkRoundTrip(*j);
  return 0;
}
