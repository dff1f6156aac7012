// Fuzzes the AmneziaWG configuration reader with a JSON node: parse,
// validate, list unknown keys, and make the UAPI documents of what passes.
#include <cstdint>
#include <string_view>

#include "core/config/awg/awg_uapi.h"
#include "core/configyaml/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = configyaml::ParseJSON(text);
  if (!node) return 0;
  config::awgUnknownKeys(*node);
  auto c = config::parseAWGConfig(*node);
  if (!c) {
    config::awgMaskObfsValues(c.error().Text());
    return 0;
  }
  (void)config::awgIPC(*c, "");
  config::awgExtraUAPI(*c);
  c->awgPathMTUNotes();
  return 0;
}
