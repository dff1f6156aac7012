/*
 * Undoes the network changes an earlier run left behind, finding them by the values in the
 * options. Once netlink is open, a failed step does not stop the later ones, and the first error
 * is the one returned. TakeDown runs the routing and resolver cleanup first and then removes the
 * kill-switch table.
 */
#include "platform/netext/recovery.h"

#include <sys/socket.h>

#include "platform/base/log.h"
#include "platform/netext/defaults.h"
#include "platform/netext/killswitch.h"
#include "platform/netext/netlink.h"
#include "platform/netext/resolver.h"

namespace netext {

std::string DefaultBackupFolder() { return ContainerFolder("system-tunnel").value_or(""); }

base::Error RemoveStaleRouting(const SystemTunnelOptions& opts) {
  auto nl = Netlink::Open();
  if (!nl) return nl.error();
  base::Error first;
  for (int family : {AF_INET, AF_INET6}) {
    // With a rule priority of 100 this clears 100 and 101. A failed delete ends the inner loop and
    // is not reported, as that is how it learns that no rule is left.
    for (uint32_t prio : {opts.rulePriority, opts.rulePriority + 1}) {
      // More than one when runs with other marks or tables were stacked.
      for (int i = 0; i < 16 && !(*nl)->DelRuleAt(family, prio); ++i) {
      }
    }
    auto routes = (*nl)->ListRoutes(family, opts.routeTable);
    if (!routes) {
      if (!first) first = routes.error();
      // A failed listing in one family still lets the other be cleaned.
      continue;
    }
    for (const Route& r : *routes) {
      if (base::Error e = (*nl)->DelRoute(r); e && !first) first = e;
    }
  }
  const std::string folder = opts.backupFolder.empty() ? DefaultBackupFolder() : opts.backupFolder;
  if (opts.manageDNS && !folder.empty()) {
    const std::string path = opts.resolverPath.empty() ? ResolverFile::DefaultPath() : opts.resolverPath;
    ResolverFile rf(path, ResolverFile::BackupPathIn(folder, path));
    if (base::Error e = rf.RecoverFromBackup(); e && !first) first = e;
  }
  return first;
}

bool KillSwitchPresent(const std::string& table) {
  // Presence is judged by nft's exit status alone; a nonzero status counts as absent.
  ExecResult r = ExecWithInput({NftPath(), "list", "table", "inet", table}, "");
  return r.status == 0;
}

base::Error TakeDown(const SystemTunnelOptions& opts) {
  base::Error err = RemoveStaleRouting(opts);
  // Checked even when the routing cleanup failed, and reached only after it, so the table stays
  // loaded while routes and resolver are changed.
  if (KillSwitchPresent(opts.nftTable)) {
    if (base::Error e = RemoveKillSwitch(opts.nftTable); e && !err) err = e;
  }
  return err;
}

}  // namespace netext
