// Reading one JSON object with many keys: the JSON reader directly, and the
// configuration reader on a text the YAML reader hands to it (one surrogate
// escape).  Target: linear in the keys; 100,000 keys (about 1.2 MB) well
// under a second.  The reported complexity (BigO) should read N.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"

namespace configyaml {
namespace {

std::string objectText(int64_t keys, bool surrogate) {
  std::string text = "{";
  for (int64_t i = 0; i < keys; ++i) fmt::format_to(std::back_inserter(text), "\"key{}\":{},", i, i);
  text += surrogate ? "\"emoji\":\"\\ud83d\\ude00\"}" : "\"last\":0}";
  return text;
}

void BM_ParseJSONKeys(benchmark::State& state) {
  std::string text = objectText(state.range(0), false);
  for (auto _ : state) {
    auto r = ParseJSON(text, true);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel("target: linear, 100000 keys < 1 s");
}
BENCHMARK(BM_ParseJSONKeys)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ParseConfigYAMLKeysViaJSON(benchmark::State& state) {
  std::string text = objectText(state.range(0), true);
  for (auto _ : state) {
    auto r = ParseConfigYAML(text);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel("target: linear, 100000 keys < 1 s");
}
BENCHMARK(BM_ParseConfigYAMLKeysViaJSON)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace configyaml
