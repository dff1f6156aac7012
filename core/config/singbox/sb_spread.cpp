/*
 * Picks which member of a URL-test group carries a new connection, so that traffic is spread over
 * several routes. A pick gathers the members with a test-history entry, leaves out the route
 * avoided at the moment, and selects by rendezvous score, shared counter or random index. Null
 * from the pick means that spreading does not apply: the strategy is off or fewer than two
 * candidates remain. History, avoidance and scores work on real tags, while the outbound handed
 * back is the group's own member. The context marks are plain flags that the pick itself does not
 * consult.
 */
#include "core/config/singbox/sb_spread.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "core/config/routelog/routelog.h"
#include "core/config/singbox/sb_core.h"
#include "platform/base/netaddr.h"

namespace config {

spreadStrategy readSpreadStrategy(const configyaml::ConfigNode& node) {
  const configyaml::ConfigNode* v = node.IsMap() ? node.Find("spread") : nullptr;
  if (!v || !v->IsString()) return spreadStrategy::off;
  std::string s = v->AsString();
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  // For a blank string both searches give npos, and substr(npos) would throw; the guard turns it
  // into an empty string, which ends as off.
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "hash" || s == "sticky") return spreadStrategy::hash;
  if (s == "rr" || s == "roundrobin" || s == "round-robin") return spreadStrategy::roundRobin;
  if (s == "random") return spreadStrategy::random;
  return spreadStrategy::off;
}

const char* spreadStrategyName(spreadStrategy s) {
  switch (s) {
    case spreadStrategy::hash:
      return "hash";
    case spreadStrategy::roundRobin:
      return "roundrobin";
    case spreadStrategy::random:
      return "random";
    default:
      return "off";
  }
}

const base::ContextKey sbNoSpreadKey{"singbox.noSpread"};
const base::ContextKey sbBackgroundDialKey{"singbox.backgroundDial"};

base::Context asBackgroundDial(const base::Context& ctx) {
  return base::WithValue(base::WithValue(ctx, &sbNoSpreadKey, true), &sbBackgroundDialKey, true);
}

// A missing mark and a mark holding false both read as false.
bool sbMarked(const base::Context& ctx, const base::ContextKey& key) {
  const auto* v = ctx.ValueAs<bool>(&key);
  return v && *v;
}

std::string sbRealTag(const singbox::OutboundManager* mgr, const singbox::Outbound& o) {
  return singbox::RealTag(mgr, o);
}

// "Example.COM:443" gives "example.com", so a domain's ports share one member. "[2001:DB8::1]:443"
// loses its port and then its brackets before it is parsed as an address. ":443" has no host and
// is returned whole.
std::string spreadKey(std::string_view destination) {
  std::string host(destination);
  size_t colon = destination.rfind(':');
  if (colon != std::string_view::npos) host = std::string(destination.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto ip = base::IPAddr::Parse(host)) return ip->String();
  if (!host.empty() && colon != std::string_view::npos) {
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
  }
  return std::string(destination);
}

uint64_t rendezvousScore(std::string_view key, std::string_view realTag) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (unsigned char c : key) mix(c);
  // The separator keeps the boundary in the hash: without it "ab" with "c" and "a" with "bc" would
  // feed the same bytes and score alike.
  mix(0);
  for (unsigned char c : realTag) mix(c);
  // FNV-1a mixes its last bytes weakly, and tags often differ just at their end. The finaliser
  // spreads such differences over the whole word before scores are compared. Overflow wraps modulo
  // 2^64.
  uint64_t z = h + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Scores depend on key and real tag alone, so losing a member moves just the keys it held. With
// scores A 5, B 9, C 7 the key goes to B; if A leaves it stays on B, if B leaves it goes to C.
singbox::OutboundPtr pickRendezvous(const singbox::OutboundManager* mgr,
                                    const std::vector<singbox::OutboundPtr>& members, std::string_view key) {
  singbox::OutboundPtr best;
  uint64_t bestScore = 0;
  for (const auto& m : members) {
    uint64_t s = rendezvousScore(key, sbRealTag(mgr, *m));
    // The null test lets the first member win even with score 0; on a tie the earlier member
    // stays.
    if (!best || s > bestScore) {
      best = m;
      bestScore = s;
    }
  }
  return best;
}

std::vector<singbox::OutboundPtr> singBoxTransport::aliveMembersStable() const {
  auto s = snap();
  auto group = std::dynamic_pointer_cast<singbox::URLTestGroup>(s.out);
  if (!group || !s.inst) return {};
  auto& mgr = s.inst->inst->Outbounds();
  const auto& history = s.inst->inst->History();
  if (!history) return {};
  // A route avoided for failing or degrading takes no new connection
  // through spreading either.
  const std::string avoid = avoidedNow();
  std::vector<singbox::OutboundPtr> out;
  // Group order is kept, so the same alive set gives the same indices for the round-robin counter.
  for (const auto& tag : group->All()) {
    auto m = mgr.Get(tag);
    if (!m) continue;
    std::string real = sbRealTag(&mgr, *m);
    if (real.empty() || (!avoid.empty() && real == avoid)) continue;
    // History is looked up by real tag, so a nested group counts as alive through its current
    // selection.
    if (history->Load(real)) out.push_back(m);
  }
  return out;
}

singbox::OutboundPtr singBoxTransport::pickSpreadMember(std::string_view destination, bool udp) {
  if (spread == spreadStrategy::off) return nullptr;
  auto members = aliveMembersStable();
  // UDP drops nested groups and members that cannot carry it before the size test: three alive
  // members with one fit for UDP give null.
  if (udp) {
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [](const singbox::OutboundPtr& m) {
                                   return dynamic_cast<singbox::Group*>(m.get()) != nullptr ||
                                          !singbox::Carries(*m, "udp");
                                 }),
                  members.end());
  }
  if (members.size() < 2) return nullptr;
  auto s = snap();
  if (auto g = std::dynamic_pointer_cast<singbox::URLTestGroup>(s.out)) g->Touch();
  const singbox::OutboundManager* mgr = s.inst ? &s.inst->inst->Outbounds() : nullptr;
  singbox::OutboundPtr chosen;
  spreadStrategy how = spread;
  std::string key;
  if (how == spreadStrategy::hash) {
    if (!udp) {
      key = spreadKey(destination);
    } else {
      // A UDP socket is placed by chance, not by destination.
      unsigned char raw[8];
      // On failure the key would stay empty and hash every socket to the same member, so the pick
      // falls back to taking turns.
      if (RAND_bytes(raw, sizeof raw) == 1)
        key.assign(reinterpret_cast<char*>(raw), sizeof raw);
      else
        how = spreadStrategy::roundRobin;
    }
  }
  if (how == spreadStrategy::hash) {
    chosen = pickRendezvous(mgr, members, key);
  } else if (how == spreadStrategy::random) {
    // The generator is not thread-safe, so each thread has its own, seeded at its first use.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    chosen = members[std::uniform_int_distribution<size_t>(0, members.size() - 1)(rng)];
  } else {
    // Separate counters keep UDP picks from shifting the TCP turn. With three members, counts 0,
    // 1, 2, 3 give members 0, 1, 2, 0.
    auto& counter = udp ? spreadCounterUDP : spreadCounter;
    chosen = members[counter.fetch_add(1) % members.size()];
  }
  noteSpreadMemberUsed(mgr, chosen, members.size());
  return chosen;
}

void singBoxTransport::noteSpreadMemberUsed(const singbox::OutboundManager* mgr, const singbox::OutboundPtr& m,
                                            size_t alive) {
  if (!m) return;
  std::string tag = sbRealTag(mgr, *m);
  {
    std::lock_guard<std::mutex> l(spreadSeenMu);
    // Logs a real tag at its first use only; the lock is dropped before the log is written.
    if (!spreadSeen.insert(tag).second) return;
  }
  appendRouteLog("[spread] route " + tag + " carrying traffic (" + spreadStrategyName(spread) + ", " +
                 std::to_string(alive) + " alive)");
}

}  // namespace config
