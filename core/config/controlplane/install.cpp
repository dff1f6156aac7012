#include "core/config/controlplane/install.h"

#include "core/config/controlplane/apienc.h"

#ifndef ZEPHLIN_BACKEND_SEAL_KEY
#define ZEPHLIN_BACKEND_SEAL_KEY ""
#endif

namespace config {

void installControlPlane() {
  apiEncSetupKey(ZEPHLIN_BACKEND_SEAL_KEY);
  installAPIEncFetchHooks();
}

}  // namespace config
