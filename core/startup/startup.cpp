#include "core/startup/startup.h"

#include <mutex>

#include "core/config/controlplane/install.h"
#include "core/config/liveness/install.h"
#include "core/config/splitbypass/install.h"
#include "core/methods/check.h"

namespace vestrel {

void StartCore() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Supervision first: the root package's hooks refine the UDP path
    // identity that supervision installs a plain form of.
    config::installSupervision();
    InstallCoreHooks();
    config::InstallSplitBypass();
    config::installControlPlane();
  });
}

}  // namespace vestrel
