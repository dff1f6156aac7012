/*
 * Builds an nftables table that rejects outgoing packets except for a few accepted kinds, and
 * loads, deletes or queries it by running nft as a child process. Names are checked before they
 * enter the ruleset text, because nft parses that text as commands. Loads and deletions pass it
 * through the child's standard input, and the child's exit status and combined output become the
 * error.
 */
#include "platform/netext/killswitch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/runtime.h"
#include "platform/base/task.h"

namespace netext {

namespace {

std::mutex nftMu;
// Returns a reference to the shared string, so callers hold nftMu while they use it.
std::string& nftPath() {
  static std::string p;
  return p;
}

std::string nft() {
  std::lock_guard lk(nftMu);
  if (!nftPath().empty()) return nftPath();
  for (const char* c : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (::access(c, X_OK) == 0) return c;
  }
  return "nft";
}

// Admits no space, quote, brace, semicolon or newline, so a name can't end its string or begin
// another statement: tun0 passes, tun0" accept doesn't.
bool plainName(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string NftPath() { return nft(); }

void SetNftPath(std::string path) {
  std::lock_guard lk(nftMu);
  nftPath() = std::move(path);
}

base::Result<std::string> BuildKillSwitchRuleset(const KillSwitchSpec& spec) {
  // The table name stands unquoted in the ruleset, so the dash and dot that plainName admits are
  // refused here: my-table fails, my_table passes.
  if (!plainName(spec.table, 32) || spec.table.find_first_of("-.") != std::string::npos) {
    return base::Errorf("kill switch: unusable table name {:?}", spec.table);
  }
  // Linux interface names hold at most 15 characters.
  if (!plainName(spec.tunName, 15)) return base::Errorf("kill switch: unusable interface name {:?}", spec.tunName);
  // Packets without a mark carry 0, so accepting mark 0 would let ordinary traffic past the
  // reject.
  if (spec.mark == 0) return base::NewError("kill switch: the core's socket mark is not set");
  std::string v4, v6;
  for (const auto& p : spec.localNetworks) {
    if (!p.Valid()) continue;
    const base::Prefix m = p.Masked();
    std::string& dst = m.addr.Is4() ? v4 : v6;
    if (!dst.empty()) dst += ", ";
    dst += m.String();
  }
  std::string out;
  out += fmt::format("table inet {} {{\n", spec.table);
  out += "  chain output {\n";
  out += "    type filter hook output priority filter; policy accept;\n";
  out += "    oifname \"lo\" accept\n";
  out += fmt::format("    meta mark {:#x} accept\n", spec.mark);
  out += fmt::format("    oifname \"{}\" accept\n", spec.tunName);
  if (spec.allowLocalNetworks) {
    // An empty set is a syntax error in nft, so the rule is left out when no network of that
    // family was given.
    if (!v4.empty()) out += "    ip daddr { " + v4 + " } accept\n";
    out += "    ip daddr 255.255.255.255 accept\n";
    if (!v6.empty()) out += "    ip6 daddr { " + v6 + " } accept\n";
    out += "    ip6 daddr { fe80::/10, ff02::/16 } accept\n";
  }
  // Must stay last, since rules are tried in order. A chain policy can only accept or drop;
  // rejecting gives local programs an error at once instead of a timeout.
  out += "    counter reject\n";
  out += "  }\n";
  out += "}\n";
  return out;
}

namespace {

// A failed pipe or fork returns the result with its default status, without an errno.
ExecResult execWithInputHere(const std::vector<std::string>& argv, const std::string& input) {
  ExecResult res;
  int in[2], outp[2];
  // Close-on-exec keeps these ends out of other children, which could otherwise hold a pipe open
  // and delay its EOF. The dup2 copies in the child lose the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return res;
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return res;
  }
  // Built before the fork, because allocating in the child of a multithreaded process can
  // deadlock.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(outp[1], 1);
    ::dup2(outp[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(outp[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(outp[0]);
    return res;
  }
  // The rulesets are small: write all, then read until EOF.
  ::signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A child that quit early gives EPIPE here; its output and status are still collected below.
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(in[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outp[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  ::close(outp[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Death by signal maps to 128 plus its number, so SIGKILL (9) gives 137; 127 can mean that execv
  // failed.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

}  // namespace

ExecResult ExecWithInput(const std::vector<std::string>& argv, const std::string& input) {
  if (!base::InPooledTask()) return execWithInputHere(argv, input);
  // The child's pipes and its end are waited for in the system: on a thread
  // of its own, not on one of the pool's.
  ExecResult res;
  base::TaskOptions opts;
  opts.ownThread = true;
  // The lambda captures locals by reference, so Join must come before the return.
  base::Task t = base::spawn("exec-with-input", [&] { res = execWithInputHere(argv, input); }, opts);
  t.Join();
  return res;
}

base::Error ApplyKillSwitch(const KillSwitchSpec& spec) {
  auto rules = BuildKillSwitchRuleset(spec);
  if (!rules) return rules.error();
  // Declaring then deleting the table first makes the load replace it whole.
  const std::string text =
      fmt::format("table inet {} {{}}\ndelete table inet {}\n", spec.table, spec.table) + *rules;
  // nft applies one input as a single transaction, so a refused ruleset leaves the previous table
  // in force.
  ExecResult r = ExecWithInput({nft(), "-f", "-"}, text);
  if (r.status != 0) return base::Errorf("kill switch: nft failed ({}): {}", r.status, r.output);
  return {};
}

base::Error RemoveKillSwitch(const std::string& table) {
  if (!plainName(table, 32)) return base::Errorf("kill switch: unusable table name {:?}", table);
  // Declaring the table first lets the deletion succeed when it doesn't exist, so removing twice
  // is no error.
  const std::string text = fmt::format("table inet {} {{}}\ndelete table inet {}\n", table, table);
  ExecResult r = ExecWithInput({nft(), "-f", "-"}, text);
  if (r.status != 0) return base::Errorf("kill switch: nft failed ({}): {}", r.status, r.output);
  return {};
}

// Callers must keep nullopt apart from false: it means the state is unknown, not that the table is
// absent.
std::optional<bool> KillSwitchInPlace(const std::string& table) {
  if (!plainName(table, 32)) return std::nullopt;
  ExecResult r = ExecWithInput({nft(), "list", "table", "inet", table}, "");
  if (r.status == 0) return true;
  if (r.output.find("No such file or directory") != std::string::npos) return false;
  return std::nullopt;  // not allowed to ask (a user), or no nft
}

}  // namespace netext
