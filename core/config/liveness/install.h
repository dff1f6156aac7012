// Wires session supervision into the rest of the process at start:
//
//   config::installSupervision();   // once, before the first tunnel is built
//
// It installs the session ends' clean-up steps (budget, prefetch hash, live
// transport, leg selectors, retained instance, reuse entry, memory guard,
// core switch, mirror state), the method channel's live-tunnel questions
// and its "ClearSingboxReuse" handler, the packet path's policy hooks (UDP
// route sink, relay copy sizes, activity source), the telemetry probes
// (resident memory, boot time, live core, live tasks) and the supervisor's
// UDP route notes.  The connectivity check's hooks (UDP path identity, leg
// selector verdicts) are the root package's (vestrel::InstallCoreHooks).
// Calling it again installs the same hooks again.
#pragma once

namespace config {

void installSupervision();

}  // namespace config
