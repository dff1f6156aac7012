// Fuzz target of the "xray" intake: the first byte chooses the form (a
// "config" text of JSON with comments or YAML, inline sections given as
// YAML, or JSON bytes straight to the normaliser); whatever comes through
// the normaliser goes on to the leg plan, the engine choice and the
// required legs of the parse check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config/legs/plan.h"
#include "core/config/xray/pipeline.h"
#include "core/configyaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using config::ConfigNode;
  config::xrayPipelineResult r;
  ConfigNode node;
  switch (data[0] % 3) {
    case 0:
      node = ConfigNode::Map({{"$type", "xray"}, {"config", text}, {"requiredLegs", "a"}});
      r = config::xrayPipelineJSON(node);
      break;
    case 1: {
      auto parsed = configyaml::ParseConfigYAML(text);
      if (!parsed.ok() || !parsed->IsMap()) return 0;
      node = *parsed;
      node.Set("$type", "xray");
      r = config::xrayPipelineJSON(node);
      break;
    }
    default:
      r = config::xrayNormalizeJSONWith(text, {});
      break;
  }
  if (node.IsMap()) {
    config::XrayRequiredForParse(node);
    config::XrayFirstHopForParse(node);
  }
  if (r.err) return 0;
  const bool engine = config::xrayEngineWanted(r.json, "");
  auto built = config::xrayBuildPlanNotes(r.json, engine, {});
  if (!built.err) config::xrayIsolateByInstance(built.json, &built.plan);
  return 0;
}
