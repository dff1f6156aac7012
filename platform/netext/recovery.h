// What a Wendrow run owns in its network namespace, found again by a later
// run or by `Wendrow down` after a run that did not end cleanly (a crash, a
// kill, a failed start with the kill switch on).
//
//   netext::RemoveStaleRouting(opts);    // rules at our priorities, our table's routes, the resolver file
//   netext::KillSwitchPresent("wendrow");
//   netext::TakeDown(opts);              // all of it, the kill-switch table too (`Wendrow down`)
//
// Everything is found by the values a run uses (rule priorities, route
// table, nftables table, the resolver file's on-disk backup), never by
// remembering a process.
#pragma once

#include <string>

#include "platform/base/errors.h"
#include "platform/netext/system_tunnel.h"

namespace netext {

// Removes the rules at `opts.rulePriority` and the next (both families),
// every route of `opts.routeTable`, and puts back the resolver file kept in
// the backup under `opts.backupFolder`.  Leaves the kill switch alone.
base::Error RemoveStaleRouting(const SystemTunnelOptions& opts);

// True when the kill-switch table `table` is loaded.
bool KillSwitchPresent(const std::string& table);

// Removes every object a run with `opts` may have left, the kill-switch
// table included: what `Wendrow down` does while it holds the namespace's
// instance lock (instance.h), so that no running Wendrow is undercut.
base::Error TakeDown(const SystemTunnelOptions& opts);

// The folder the resolver file's backup is kept in when the options name
// none.
std::string DefaultBackupFolder();

}  // namespace netext
