// Fuzz target of a served options document as the build reads it: the
// first byte chooses the form.  0: the document's text, decoded, its
// references walked, and each outbound made into the engine's and checked
// by the engine (the Hysteria transport's readers among them); 1: an
// engine outbound's JSON straight to the engine's check (what a served
// "xray" node reaches); 2: a duration text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/engine/instance.h"
#include "platform/singbox/groups.h"
#include "platform/singbox/instance.h"
#include "platform/singbox/options.h"
#include "platform/singbox/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto o = singbox::DecodeOptions(std::string_view(text), *singbox::DefaultRegistries());
      if (!o) return 0;
      (void)singbox::CheckOutboundGraph(*o);
      for (size_t i = 0; i < o->outbounds.size(); ++i) {
        const auto& ob = o->outbounds[i];
        if (ob.type == "block" || ob.type == "selector" || ob.type == "urltest") continue;
        auto eo = singbox::EngineOutbound(ob, fmt::format("outbounds[{}]", i));
        if (eo) (void)engine::CheckOutboundJSON(eo->dump());
      }
      break;
    }
    case 1:
      (void)engine::CheckOutboundJSON(text);
      break;
    default: {
      auto d = singbox::ReadDurationText(text);
      // A duration read is a count the clock can hold, of the sign written.
      if (d && d->count() < 0 && !text.starts_with('-')) std::abort();
      break;
    }
  }
  return 0;
}
