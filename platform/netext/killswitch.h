// The kill switch: an nftables table of ours that lets nothing leave the
// machine outside the tunnel except the core's own (marked) traffic, and,
// when asked, traffic to the local networks.
//
//   KillSwitchSpec spec{.table = "wendrow", .tunName = "wendrow0", .mark = 0x5a57,
//                       .allowLocalNetworks = true, .localNetworks = {...}};
//   auto text = BuildKillSwitchRuleset(spec);    // Result<std::string>
//   ApplyKillSwitch(spec);  ...  RemoveKillSwitch("wendrow");
//
// The ruleset is built only from validated values (interface and table
// names of a fixed alphabet, parsed prefixes, a number) and handed to
// `nft -f -` on its standard input; no shell is involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace netext {

struct KillSwitchSpec {
  std::string table = "wendrow";
  std::string tunName;
  uint32_t mark = 0;
  bool allowLocalNetworks = false;
  std::vector<base::Prefix> localNetworks;
};

base::Result<std::string> BuildKillSwitchRuleset(const KillSwitchSpec& spec);
// Replaces our table with the ruleset of `spec`.
base::Error ApplyKillSwitch(const KillSwitchSpec& spec);
// Deletes our table (nothing when it is not there).
base::Error RemoveKillSwitch(const std::string& table);
// Whether our table is in place; nullopt when nft cannot tell (asked by a
// user without the right to, or missing).
std::optional<bool> KillSwitchInPlace(const std::string& table);

// The nft program (default: found on PATH, /usr/sbin/nft).
void SetNftPath(std::string path);
std::string NftPath();

// Runs `argv` with `input` on its standard input; its exit status and
// combined output.
struct ExecResult {
  int status = -1;
  std::string output;
};
ExecResult ExecWithInput(const std::vector<std::string>& argv, const std::string& input);

}  // namespace netext
