/*
 * Turns a text list of addresses and networks into an immutable set, publishes it through one
 * atomic pointer and answers whether that set covers a packet or a UDP destination. A decision
 * loads the pointer once and works on that snapshot, so an install running at the same time cannot
 * change the list halfway through. Packet verdicts are kept in a table that installs do not clear;
 * an entry counts only while its set pointer equals the loaded one.
 */
#include "core/config/splitbypass/splitbypass.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "core/config/routelog/routelog.h"

namespace config {

namespace {

// One cached packet verdict; valid only for the set it was computed for
// (holding the set also keeps its address from being reused by a newer one).
struct appleSplitPktVerdict {
  splitBypassSetPtr set;
  base::IPAddr ip;
  bool direct = false;
};

// Allocated on first use and never deleted, so it stays usable for threads that still run during
// static destruction.
std::atomic<std::shared_ptr<const splitBypassSet>>& installedSet() {
  static auto* s = new std::atomic<std::shared_ptr<const splitBypassSet>>();
  return *s;
}

// Holding the reported set keeps its address from being reused, so a new set cannot be mistaken
// for one already reported.
std::atomic<std::shared_ptr<const splitBypassSet>>& lastReportedSet() {
  static auto* s = new std::atomic<std::shared_ptr<const splitBypassSet>>();
  return *s;
}

using verdictSlots = std::array<std::atomic<std::shared_ptr<const appleSplitPktVerdict>>, 256>;
verdictSlots& pktVerdicts() {
  static auto* v = new verdictSlots();
  return *v;
}

std::mutex installMu;

std::atomic<int64_t> directTCPCount{0};
std::atomic<int64_t> directUDPCount{0};
std::atomic<int64_t> bypassUp{0};
std::atomic<int64_t> bypassDown{0};

bool isSeparator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
}

// Also strips vertical tab and form feed, which do not separate entries; a field made only of
// those becomes empty and is skipped.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool splitBypassSet::match(const base::IPAddr& ipIn) const {
  const base::IPAddr ip = ipIn.Unmap();
  if (exact.count(ip) != 0) return true;
  for (const base::Prefix& p : prefixes) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

splitBypassSetPtr parseSplitBypass(std::string_view text) {
  auto set = std::make_shared<splitBypassSet>();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSeparator(text[j])) ++j;
    const std::string_view field = trimSpace(text.substr(i, j - i));
    i = j;
    // Separators at the end of the text leave i and j both at its end, which gives an empty field
    // here.
    if (field.empty()) continue;
    if (field.find('/') == std::string_view::npos) {
      auto ip = base::IPAddr::Parse(field);
      if (!ip) continue;
      set->exact.insert(ip->Unmap());
      set->count++;
      continue;
    }
    auto p = base::Prefix::Parse(field);
    if (!p) continue;
    const base::Prefix masked = p->Masked();
    if (masked.bits == (masked.addr.Is4() ? 32 : 128)) {
      // A whole-address network names one address; a mapped /128 names its
      // IPv4 address, which is how it is looked up.
      set->exact.insert(masked.addr.Unmap());
    } else {
      set->prefixes.push_back(masked);
    }
    set->count++;
  }
  if (set->count == 0) return nullptr;
  return set;
}

void SetSplitTunnelBypass(std::string_view text) {
  splitBypassSetPtr set = parseSplitBypass(text);
  // Parsing comes before the lock, so a long list does not hold up another install.
  std::lock_guard lk(installMu);
  installedSet().store(std::move(set));
}

splitBypassSetPtr appleSplitSet() { return installedSet().load(std::memory_order_acquire); }

bool appleSplitMatch(const splitBypassSetPtr& set, const base::IPAddr& ipIn) {
  if (!set) return false;
  const base::IPAddr ip = ipIn.Unmap();
  if (!ip.Is4()) return false;
  return set->match(ip);
}

bool AppleSplitDirectPacket(std::span<const uint8_t> packet, bool uplink) {
  // The size test comes first: 20 bytes cover the version byte and both addresses, the last of
  // which ends at byte 19.
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
  splitBypassSetPtr set = installedSet().load(std::memory_order_acquire);
  if (!set) return false;
  const size_t off = uplink ? 16 : 12;
  const uint8_t b0 = packet[off], b1 = packet[off + 1], b2 = packet[off + 2], b3 = packet[off + 3];
  const base::IPAddr ip = base::IPAddr::V4(b0, b1, b2, b3);
  auto& slot = pktVerdicts()[appleSplitSlot(b0, b1, b2, b3)];
  bool direct;
  std::shared_ptr<const appleSplitPktVerdict> v = slot.load(std::memory_order_acquire);
  // Different addresses can share a slot, so the full address is compared as well as the set.
  if (v && v->set == set && v->ip == ip) {
    direct = v->direct;
  } else {
    direct = set->match(ip);
    // The record is replaced as a whole; threads racing on one slot can cost each other a
    // recomputation, but not mix two verdicts.
    slot.store(std::make_shared<const appleSplitPktVerdict>(appleSplitPktVerdict{set, ip, direct}),
               std::memory_order_release);
  }
  if (direct) {
    (uplink ? bypassUp : bypassDown).fetch_add(static_cast<int64_t>(packet.size()), std::memory_order_relaxed);
  }
  return direct;
}

bool AppleSplitBypassUDP(const base::AddrPort& addr) {
  if (!addr.ip.Valid()) return false;
  return appleSplitMatch(appleSplitSet(), addr.ip);
}

bool AppleSplitBypassUDPBytes(std::span<const uint8_t> ip) {
  if (ip.empty()) return false;
  splitBypassSetPtr set = appleSplitSet();
  if (!set) return false;
  if (ip.size() == 4) return appleSplitMatch(set, base::IPAddr::V4(ip[0], ip[1], ip[2], ip[3]));
  if (ip.size() == 16) return appleSplitMatch(set, base::IPAddr::V6(ip.data()));
  return false;
}

AppleSplitCounters appleSplitCounters() {
  return {directTCPCount.load(), directUDPCount.load(), bypassUp.load(), bypassDown.load()};
}

void appleSplitCountDirectTCP() { directTCPCount.fetch_add(1); }
void appleSplitCountDirectUDP() { directUDPCount.fetch_add(1); }

void appleSplitNote(const splitBypassSetPtr& set, std::string_view kind) {
  if (!set) return;
  std::shared_ptr<const splitBypassSet> last = lastReportedSet().load();
  if (last == set) return;
  // Of two threads announcing the same new set, one wins the exchange and the other returns
  // without a second line.
  if (!lastReportedSet().compare_exchange_strong(last, set)) return;
  appendRouteLog(fmt::format(
      "[{}] [split] in-core bypass carries traffic (first: {}; set of {} entries; direct TCP {}, direct UDP flows "
      "{} so far; kill switch unaffected)",
      logStampOf(logClock()), kind, set->count, directTCPCount.load(), directUDPCount.load()));
}

}  // namespace config
