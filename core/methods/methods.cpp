/*
 * Routes calls named by a string to handler slots and turns each outcome into a value or a
 * platform error. InvokeMethod looks the name up in a fixed table, and the index found selects an
 * atomic slot whose handler dispatch loads, runs and translates. SetMethodHandler swaps entries in
 * the same slots, so a call in flight finishes on the handler it loaded. The remaining code serves
 * single methods: the live-tunnel questions and the removal of service storage.
 */
#include "core/methods/methods.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/method_answers.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/session_end.h"
#include "core/config/supervision/telemetry.h"
#include "core/connectivity/connectivity.h"
#include "core/connectivity/deferred_udp.h"
#include "core/fetch/fetch.h"
#include "core/methods/parse_tunnel_config.h"
#include "core/vestrel/client.h"
#include "platform/base/log.h"
#include "platform/base/task.h"

namespace vestrel {

namespace {

// Sizes both the name table and the slots. It must equal the number of names listed: a larger
// value would leave empty trailing entries, and the empty method name would then match one of
// them.
constexpr size_t kMethodCount = 24;

// A name's position is also its slot index. The slots are filled from this same table, so
// reordering keeps names and handlers together but changes the order MethodNames reports.
const std::array<std::string_view, kMethodCount>& names() {
  static const std::array<std::string_view, kMethodCount> n = {
      MethodCloseVPN,
      MethodEstablishVPN,
      MethodSetVPNStateChangeListener,
      MethodFetchResource,
      "CancelFetchResource",
      MethodParseTunnelConfig,
      "GetSingboxLogs",
      "SetSingboxLogDir",
      "ClearSingboxReuse",
      "NoteTunnelStop",
      "UplinkEndpoints",
      "ResolveMirrorTXT",
      "OnClientAbandoned",
      "GetReconnectState",
      "GetTunnelExitInfo",
      "DeferredUDPVerdict",
      "SetReconnectPolicy",
      "SetReconnectPolicyPath",
      "SetDevicePathDenied",
      "TunnelLivenessProbe",
      MethodEraseServiceStorage,
      "GetLastRouteDecision",
      "SetSplitTunnelBypass",
      "GetLastSessionTraffic",
  };
  return n;
}

int indexOf(std::string_view method) {
  const auto& n = names();
  for (size_t i = 0; i < n.size(); ++i) {
    if (n[i] == method) return static_cast<int>(i);
  }
  return -1;
}

base::Result<std::string> empty() { return std::string(); }

// ---- State of the channel ----

// Slots are allocated once and never destroyed, so a late caller during
// process exit still finds them.
struct LiveTunnelProbe {
  // Either function may be empty. A missing has counts as no live tunnel, and a missing probe
  // counts as a failed one.
  std::function<bool()> has;
  std::function<bool()> probe;
};
std::atomic<std::shared_ptr<const LiveTunnelProbe>>& liveTunnelProbe() {
  static auto* slot = new std::atomic<std::shared_ptr<const LiveTunnelProbe>>();
  return *slot;
}

// Answers "-1" without a live tunnel, "1" when the probe succeeds and "0" when it does not. The
// order matters: has is asked first, so probe never runs without a tunnel. The loaded pointer
// keeps both functions alive even if SetLiveTunnelProbe replaces them during the call.
base::Result<std::string> tunnelLivenessProbe() {
  auto p = liveTunnelProbe().load();
  if (!p || !p->has || !p->has()) return std::string("-1");
  return std::string(p->probe && p->probe() ? "1" : "0");
}

// The handlers of the components this library is built with.  Components
// that are not part of it (diagnostic logs and mirrors of the control
// plane, the reuse cache, the engine's uplinks, the split-tunnel bypass)
// install theirs at start.
MethodHandler builtIn(std::string_view method) {
  // The session end is carried out first, and the caller still receives the unsupported error, so
  // an error from this method does not mean that nothing happened.
  if (method == MethodCloseVPN) {
    return [](std::string_view) {
      config::OnVPNClose();
      return unsupportedAnswer();
    };
  }
  if (method == MethodFetchResource) return [](std::string_view in) { return fetchResource(in); };
  if (method == "CancelFetchResource") {
    return [](std::string_view in) {
      cancelFetchResource(in);
      return empty();
    };
  }
  if (method == MethodParseTunnelConfig) return [](std::string_view in) { return doParseTunnelConfig(in); };
  if (method == "SetSingboxLogDir") {
    return [](std::string_view in) {
      config::SetSingboxLogDir(in);
      return empty();
    };
  }
  if (method == "NoteTunnelStop") {
    return [](std::string_view in) {
      config::NoteTunnelStop(in);
      return empty();
    };
  }
  if (method == "OnClientAbandoned") {
    return [](std::string_view) {
      config::OnClientAbandoned();
      return empty();
    };
  }
  if (method == "GetReconnectState") {
    return [](std::string_view) -> base::Result<std::string> { return config::getReconnectStateAnswer(); };
  }
  if (method == "GetTunnelExitInfo") {
    return [](std::string_view) -> base::Result<std::string> { return config::getTunnelExitInfoAnswer(); };
  }
  if (method == "DeferredUDPVerdict") {
    return [](std::string_view) -> base::Result<std::string> { return connectivity::DeferredUDPVerdictState(); };
  }
  if (method == "SetReconnectPolicy") {
    return [](std::string_view in) -> base::Result<std::string> {
      // An error converts to true here and travels back as the failed result, which dispatch turns
      // into a platform error.
      if (base::Error e = config::SetReconnectPolicy(in)) return e;
      return std::string();
    };
  }
  if (method == "SetReconnectPolicyPath") {
    return [](std::string_view in) {
      config::SetReconnectPolicyPath(in);
      return empty();
    };
  }
  if (method == "SetDevicePathDenied") {
    return [](std::string_view in) {
      connectivity::SetDevicePathDenied(in);
      return empty();
    };
  }
  if (method == "TunnelLivenessProbe") return [](std::string_view) { return tunnelLivenessProbe(); };
  if (method == MethodEraseServiceStorage) {
    return [](std::string_view in) -> base::Result<std::string> {
      if (base::Error e = handleEraseServiceStorage(in)) return e;
      return std::string();
    };
  }
  if (method == "GetLastRouteDecision") {
    return [](std::string_view) -> base::Result<std::string> { return config::getLastRouteDecisionAnswer(); };
  }
  if (method == "GetLastSessionTraffic") {
    return [](std::string_view) -> base::Result<std::string> { return config::getLastSessionTrafficAnswer(); };
  }
  // "EstablishVPN", "SetVPNStateChangeListener", and the methods whose
  // component installs its handler at start.
  return [](std::string_view) { return unsupportedAnswer(); };
}

using Slot = std::atomic<std::shared_ptr<const MethodHandler>>;

// Built once on first use; the language makes concurrent first calls wait for the initialiser.
// Every slot gets a handler, so dispatch can dereference what it loads without a null check, and
// SetMethodHandler has to keep that true.
std::array<Slot, kMethodCount>& slots() {
  static std::array<Slot, kMethodCount>* table = [] {
    auto* t = new std::array<Slot, kMethodCount>();
    for (size_t i = 0; i < kMethodCount; ++i) {
      (*t)[i].store(std::make_shared<const MethodHandler>(builtIn(names()[i])));
    }
    return t;
  }();
  return *table;
}

InvokeMethodResult dispatch(std::string_view method, std::string_view input) {
  int i = indexOf(method);
  if (i < 0) {
    return {"", platerrors::NewPlatformError(platerrors::InternalError,
                                             fmt::format("method not supported: {}", method))};
  }
  // This shared pointer keeps the handler alive until the call returns, even when the slot is
  // replaced while it runs.
  auto handler = slots()[static_cast<size_t>(i)].load();
  base::Result<std::string> r = (*handler)(input);
  if (!r) return {"", platerrors::ToPlatformError(r.error())};
  return {std::move(*r), nullptr};
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the process.
const std::vector<std::string_view>& MethodNames() {
  static const std::vector<std::string_view> v(names().begin(), names().end());
  return v;
}

bool SetMethodHandler(std::string_view method, MethodHandler handler) {
  int i = indexOf(method);
  if (i < 0) return false;
  // An empty function must not reach the slot, because calling it would throw
  // std::bad_function_call. Asking builtIn again gives the handler the slot started with.
  if (!handler) handler = builtIn(method);
  slots()[static_cast<size_t>(i)].store(std::make_shared<const MethodHandler>(std::move(handler)));
  return true;
}

base::Result<std::string> unsupportedAnswer() { return base::ErrUnsupported(); }

InvokeMethodResult InvokeMethod(std::string_view method, std::string_view input) {
  // Exceptions stop here and become an error answer, so callers need only look at the result's
  // Error.
  try {
    return dispatch(method, input);
  } catch (...) {
    std::string what = base::currentExceptionText();
    slog::Error("recovered panic in InvokeMethod", "method", method, "panic", what);
    return {"", platerrors::NewPlatformError(platerrors::InternalError,
                                             fmt::format("panic in {}: {}\n{}", method, what, base::stackText()))};
  }
}

std::string ReconnectPolicyPath() { return config::reconnectPolicyPath(); }

void SetLiveTunnelProbe(std::function<bool()> hasLiveTunnel, std::function<bool()> probeLiveTunnel) {
  // Only two empty functions clear the registry. Otherwise the pair is stored as one object, so a
  // reader never combines an old has with a new probe.
  if (!hasLiveTunnel && !probeLiveTunnel) {
    liveTunnelProbe().store(nullptr);
    return;
  }
  liveTunnelProbe().store(
      std::make_shared<const LiveTunnelProbe>(LiveTunnelProbe{std::move(hasLiveTunnel), std::move(probeLiveTunnel)}));
}

// ---- EraseServiceStorage ----

base::Error handleEraseServiceStorage(std::string_view serviceID) {
  std::string dataDir = GetBackendConfig()->DataDir;
  // The configured directory wins. The user config folder is consulted only when that is empty,
  // and a failure to find it returns before anything is removed.
  if (dataDir.empty()) {
    auto dir = UserConfigDir();
    if (!dir) return base::Wrap("failed to get user config dir", dir.error());
    dataDir = (std::filesystem::path(*dir) / kAppConfigFolder).string();
  }
  // The id names one folder inside "services" and nothing else.
  if (serviceID == ".." || serviceID.find('/') != std::string_view::npos ||
      serviceID.find('\\') != std::string_view::npos || serviceID.find('\0') != std::string_view::npos) {
    return base::Errorf("invalid service id \"{}\": it must name a folder inside \"services\"", serviceID);
  }
  std::filesystem::path dir = std::filesystem::path(dataDir) / "services";
  // "svc-1" gives services/svc-1, while an empty id or "." leaves the path at "services" and
  // removes the storage of all services. Refusing separators first matters because appending an
  // absolute path with /= would replace the whole path.
  if (!serviceID.empty() && serviceID != ".") dir /= std::string(serviceID);
  slog::Debug("Removing service storage", "dir", dir.string());
  std::error_code ec;
  // The error_code overload reports failure without throwing. remove_all deletes a symbolic link
  // itself and leaves its target alone. A folder that is already gone counts as success.
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Errorf("failed to remove {}: {}", dir.string(), ec.message());
  }
  return base::Error();
}

}  // namespace vestrel
