#include "core/config/xray/awg_detach.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/config/xray/fold.h"

namespace config {

std::function<void()> xrayDetachAWGSettings(ConfigNode& cfg) {
  // Folding renames keys by moving their values: the list behind a renamed
  // "outbounds" keeps its element storage, so an outbound is found again by
  // its address.  A list that lost to an exact "outbounds" key is gone, and
  // so are its outbounds: they are simply not met again.
  struct Detached {
    const ConfigNode* outbound;
    ConfigNode settings;
  };
  auto detached = std::make_shared<std::vector<Detached>>();
  for (const std::string& variant : xrayKeyVariants(cfg, "outbounds")) {
    ConfigNode* list = cfg.Find(variant);
    if (!list || !list->IsList()) continue;
    for (ConfigNode& ob : list->AsList()) {
      if (!ob.IsMap()) continue;
      auto protoKeys = xrayKeyVariants(ob, "protocol");
      if (protoKeys.empty()) continue;
      const ConfigNode* proto = ob.Find(protoKeys[0]);
      if (!proto->IsString() || !xrayKeyEqualFold(xrayTrim(proto->AsString()), "awg")) continue;
      auto settingsKeys = xrayKeyVariants(ob, "settings");
      if (settingsKeys.empty()) continue;
      ConfigNode kept = *ob.Find(settingsKeys[0]);
      for (const auto& k : settingsKeys) ob.Erase(k);
      detached->push_back({&ob, std::move(kept)});
    }
  }
  if (detached->empty()) return [] {};
  return [&cfg, detached] {
    ConfigNode* list = cfg.Find("outbounds");
    if (!list || !list->IsList()) return;
    for (ConfigNode& ob : list->AsList()) {
      for (auto& d : *detached) {
        if (d.outbound == &ob && ob.IsMap()) ob.Set("settings", std::move(d.settings));
      }
    }
  };
}

}  // namespace config
