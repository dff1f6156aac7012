#include <string>

#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/prober.h"

namespace config {

std::string legStageCut(std::string_view text) { return legOneLine(text); }
std::string legLiveWords(std::string_view, bool, const legConnStage&) { return "no reply"; }
std::string legEndWords(const base::Error&, const legProbeResult& r) { return r.ok ? "ok" : "no reply"; }
std::string legLiveStage(std::string_view kind, const legProbeTracePtr& trace) {
  auto [st, found] = trace ? trace->stage() : std::pair<legConnStage, bool>{};
  return legStageCut(legLiveWords(kind, found, st));
}
std::string legEndStage(std::string_view, const legProbeTracePtr& trace, const legProbeResult& r) {
  return legStageCut(legEndWords(trace ? trace->rawErr() : base::Error(), r));
}

}  // namespace config
