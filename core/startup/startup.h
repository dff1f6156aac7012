// One start-up for every program that links the core (the extension, the
// app, the tools): installs the hooks by which the core's parts reach each
// other.  Call once at start, before the first client or tunnel is built;
// later calls do nothing.
#pragma once

namespace vestrel {

void StartCore();

}  // namespace vestrel
