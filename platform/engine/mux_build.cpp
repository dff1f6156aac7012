#include "platform/engine/mux_build.h"

#include <nlohmann/json.hpp>

#include "platform/engine/json_read.h"
#include "platform/engine/mux_client.h"

namespace engine {

base::Error BuildMux(const BuildScope& scope, const nlohmann::json* mux, const std::shared_ptr<ProxyHandler>& h) {
  if (!mux) return {};
  auto enabled = jsonread::Bool(scope, *mux, "enabled", "mux", false);
  if (!enabled) return enabled.error();
  if (!*enabled) return {};
  auto conc = jsonread::Int(scope, *mux, "concurrency", "mux", 0, -1, 1024);
  if (!conc) return conc.error();
  if (*conc < 0) return {};
  MuxStrategy s;
  s.maxConcurrency = *conc == 0 ? 8 : static_cast<uint32_t>(*conc);
  auto factory = std::make_shared<DialingWorkerFactory>(h, s, nullptr, scope.tasks);
  auto picker = std::make_shared<IncrementalWorkerPicker>(factory);
  if (scope.tasks) {
    // The instance closes after its flows ended: its workers close with it.
    std::weak_ptr<IncrementalWorkerPicker> weak = picker;
    scope.tasks->OnClose([weak] {
      if (auto p = weak.lock()) p->CloseWorkers();
    });
  }
  auto tcp = std::make_shared<ClientManager>(picker);
  // UDP sessions share the TCP manager (no XUDP manager here).
  h->SetMux(tcp, nullptr);
  return {};
}

}  // namespace engine
