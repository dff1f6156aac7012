/*
 * Remembers, for each network, which legs worked or failed, and turns that into the order and head
 * start of the next connect race. Successes and failures move their network and leg to the front
 * of their lists, so position means recency and the size caps drop from the back. Each operation
 * takes the store's mutex, loads the file, changes the state and saves it when the change is worth
 * a write. Cleaning runs on every load and save, so bounds and time limits hold for file data and
 * memory alike. A file that cannot be written leaves the state in memory as the source.
 */
#include "core/config/legsvc/legmem.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/config/legsvc/leg_text.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/json_text.h"
#include "core/config/supervision/statefile.h"

namespace config {

// Entries are kept for 7 days, or for 1 day under a private network key.
std::atomic<int64_t> legMemKeepMs{604800000};
std::atomic<int64_t> legMemKeepPrivateMs{86400000};
std::atomic<int64_t> legMemClockSkewMs{120000};
// A success that changes nothing else is written again only once the saved one is 10 minutes old,
// which spares the file a write on each connect.
std::atomic<int64_t> legMemResaveMs{600000};
std::atomic<int64_t> legRaceHeadStartMs{800};
std::atomic<int64_t> legRaceHeadStartMinMs{400};
std::atomic<int64_t> legRaceHeadStartMaxMs{1500};
std::atomic<int64_t> legHandoffMaxAgeMs{60000};

namespace {

constexpr size_t kLegMemMaxNets = 8;
constexpr size_t kLegMemMaxEntries = 16;
constexpr int64_t kLegMemMaxTTFB = 60000;
constexpr int kLegMemMaxN = 16;

enum legMemKind { legMemGood = 0, legMemLight = 1, legMemBulk = 2 };

std::mutex legMemClockMu;
std::function<int64_t()> legMemClockFn;  // guarded by legMemClockMu

bool legMemCause(std::string_view c) {
  // A cause outside this set is stored as empty; the failure itself still counts.
  static const std::set<std::string_view> kCauses = {"hello", "rst", "freeze", "udp", "probe", "build", "memory"};
  return kCauses.count(c) > 0;
}

int64_t legMemKeepFor(bool priv) {
  int64_t keep = legMemKeepMs.load();
  // The minimum keeps private entries from outliving the others if the general time is set lower.
  return priv ? std::min(legMemKeepPrivateMs.load(), keep) : keep;
}

bool legMemCooling(const legMemEntry& e, int64_t now, bool priv) {
  // With n = 1 the leg cools for 600000 ms after its failure and is free again at exactly that
  // age.
  return e.dead > 0 && now - e.dead < legMemBackoffMs(e.n, priv);
}

// A time read back from the file: 0 when unset or too far ahead, now when a
// little ahead.
int64_t legMemClampTime(int64_t t, int64_t now) {
  // With the default skew a time 90 s ahead becomes now, while one 3 minutes ahead becomes unset.
  // Otherwise a clock that was set back could leave a leg cooling far too long.
  if (t < 1 || t > now + legMemClockSkewMs.load()) return 0;
  return std::min(t, now);
}

bool legMemHex16(std::string_view s) {
  if (s.size() != 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Zero and empty members are left out; the reader treats an absent member as the default.
nlohmann::ordered_json legMemToJSON(const legMemState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["v"] = s.v;
  if (!s.nets.empty()) {
    auto nets = nlohmann::ordered_json::array();
    for (const auto& n : s.nets) {
      nlohmann::ordered_json jn = nlohmann::ordered_json::object();
      jn["k"] = n.key;
      auto legs = nlohmann::ordered_json::array();
      for (const auto& e : n.legs) {
        nlohmann::ordered_json je = nlohmann::ordered_json::object();
        je["i"] = e.id;
        if (e.good != 0) je["g"] = e.good;
        if (e.ttfb != 0) je["t"] = e.ttfb;
        if (e.dead != 0) je["d"] = e.dead;
        if (!e.cause.empty()) je["c"] = e.cause;
        if (e.n != 0) je["n"] = e.n;
        legs.push_back(std::move(je));
      }
      jn["l"] = std::move(legs);
      nets.push_back(std::move(jn));
    }
    j["nets"] = std::move(nets);
  }
  if (s.h) {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    h["pool"] = s.h->pool;
    h["tag"] = s.h->tag;
    if (!s.h->udp.empty()) h["udp"] = s.h->udp;
    h["k"] = s.h->k;
    h["ts"] = s.h->ts;
    j["h"] = std::move(h);
  }
  return j;
}

// Reads an optional member of the given kind; false when present with
// another type.
template <typename T>
bool legMemMember(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else {
    // A fractional number such as 1.0 is refused here, although it has a whole value.
    if (!it->is_number_integer()) return false;
    out = it->get<T>();
  }
  return true;
}

// One member of the wrong type rejects the whole state rather than just its entry. A null "nets",
// "l" or "h" counts as absent.
std::optional<legMemState> legMemFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  legMemState s;
  if (!legMemMember(j, "v", s.v)) return std::nullopt;
  if (auto it = j.find("nets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& jn : *it) {
      if (!jn.is_object()) return std::nullopt;
      legMemNet n;
      if (!legMemMember(jn, "k", n.key)) return std::nullopt;
      if (auto l = jn.find("l"); l != jn.end() && !l->is_null()) {
        if (!l->is_array()) return std::nullopt;
        for (const auto& je : *l) {
          if (!je.is_object()) return std::nullopt;
          legMemEntry e;
          if (!legMemMember(je, "i", e.id) || !legMemMember(je, "g", e.good) || !legMemMember(je, "t", e.ttfb) ||
              !legMemMember(je, "d", e.dead) || !legMemMember(je, "c", e.cause) || !legMemMember(je, "n", e.n)) {
            return std::nullopt;
          }
          n.legs.push_back(std::move(e));
        }
      }
      s.nets.push_back(std::move(n));
    }
  }
  if (auto it = j.find("h"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    legMemHandoff h;
    if (!legMemMember(*it, "pool", h.pool) || !legMemMember(*it, "tag", h.tag) || !legMemMember(*it, "udp", h.udp) ||
        !legMemMember(*it, "k", h.k) || !legMemMember(*it, "ts", h.ts)) {
      return std::nullopt;
    }
    s.h = std::move(h);
  }
  return s;
}

legMemEntry legMemEntryOf(const std::string& key) {
  legMemEntry e;
  e.id = key;
  return e;
}

legMemNet legMemNetOf(std::string_view key) {
  legMemNet n;
  n.key = std::string(key);
  return n;
}

// Moves the matching element to the front, or inserts the fresh one there: looking for C in A, B,
// C gives C, A, B. The flag is true when the list changed in either way. The pointer refers into
// the vector, so it holds only until the list is next changed.
template <typename T, typename Pred>
std::pair<T*, bool> legMemFront(std::vector<T>& list, Pred match, T fresh) {
  auto it = std::find_if(list.begin(), list.end(), match);
  if (it == list.end()) {
    list.insert(list.begin(), std::move(fresh));
    return {&list.front(), true};
  }
  bool moved = it != list.begin();
  if (moved) std::rotate(list.begin(), it, it + 1);
  return {&list.front(), moved};
}

}  // namespace

// ---- Clock, path, keys ----

void setLegMemNow(std::function<int64_t()> fn) {
  std::lock_guard lk(legMemClockMu);
  legMemClockFn = std::move(fn);
}

int64_t legMemNow() {
  {
    std::lock_guard lk(legMemClockMu);
    // The clock function runs under the mutex, so it must not call legMemNow or setLegMemNow
    // itself.
    if (legMemClockFn) return legMemClockFn();
  }
  return base::UnixMilli();
}

std::string legMemPath() { return stateFilePath(kLegMemName); }

// The steps are in seconds: 10 minutes, 30 minutes, 2 hours and 6 hours.
std::vector<int64_t> legMemBackoffLadder() { return {600, 1800, 7200, 21600}; }

bool legMemPlainKey(std::string_view s) {
  if (s.empty() || s.size() > 48) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Quote and backslash are among the refused characters, so an accepted key needs no escaping
    // in JSON.
    if (c < 0x21 || c > 0x7E || c == '"' || c == '&' || c == '<' || c == '>' || c == '\\') return false;
  }
  return true;
}

bool legMemPrivateKey(std::string_view s) { return s.size() == 17 && s[0] == 'p' && legMemHex16(s.substr(1)); }

std::string legMemLegKey(std::string_view id) {
  if (id.empty()) return "";
  // An id that starts with '#' is hashed as well, so a raw id cannot pose as a hashed one. The
  // hashed form has 17 characters and passes legMemPlainKey.
  if (legMemPlainKey(id) && id[0] != '#') return std::string(id);
  return fmt::format("#{:016x}", legFNV1a64(id));
}

int64_t legMemBackoffMs(int n, bool priv) {
  auto ladder = legMemBackoffLadder();
  if (n <= 0 || ladder.empty()) return 0;
  if (priv || n == 1) return ladder.front() * 1000;
  // n = 3 gives the third step, 7200000 ms; counts past the end stay on the last step, 21600000
  // ms.
  return ladder[size_t(std::min<int>(n, int(ladder.size())) - 1)] * 1000;
}

bool legMemEntry::stale(int64_t now, bool priv) const {
  int64_t keep = legMemKeepFor(priv);
  if (good > 0 && now - good < keep) return false;
  if (dead <= 0) return true;
  // A failure stays at least as long as its cooldown, even if the keep time is set shorter, so a
  // cooling leg is not forgotten early.
  return now - dead >= std::max(keep, legMemBackoffMs(n, priv));
}

// ---- Clean, decode, encode ----

void legMemClean(legMemState& s, int64_t now, bool dropStale) {
  // Rebuilds the lists front to back, so of two entries with the same key the more recent one
  // stays, and the caps cut the oldest.
  std::vector<legMemNet> nets;
  std::set<std::string> seenNets;
  for (auto& n : s.nets) {
    if (nets.size() >= kLegMemMaxNets) break;
    if (!legMemPlainKey(n.key) || seenNets.count(n.key)) continue;
    seenNets.insert(n.key);
    const bool priv = legMemPrivateKey(n.key);
    std::vector<legMemEntry> kept;
    std::set<std::string> seenIDs;
    for (auto& e : n.legs) {
      if (kept.size() >= kLegMemMaxEntries) break;
      if (!legMemPlainKey(e.id) || seenIDs.count(e.id)) continue;
      seenIDs.insert(e.id);
      e.good = legMemClampTime(e.good, now);
      e.dead = legMemClampTime(e.dead, now);
      // A response time is kept only beside a valid success time.
      if (e.ttfb < 0 || e.good == 0) e.ttfb = 0;
      e.ttfb = std::min(e.ttfb, kLegMemMaxTTFB);
      e.n = std::clamp(e.n, 0, kLegMemMaxN);
      if (e.dead != 0) {
        if (!legMemCause(e.cause)) e.cause.clear();
        // A failure without a count would get a backoff of 0 and never cool.
        if (e.n == 0) e.n = 1;
      } else {
        e.cause.clear();
      }
      if (e.good == 0 && e.dead == 0) continue;
      // Loading keeps expired entries, so noteDead can still raise an old failure count before the
      // save drops what is stale.
      if (dropStale && e.stale(now, priv)) continue;
      kept.push_back(std::move(e));
    }
    if (kept.empty()) continue;
    n.legs = std::move(kept);
    nets.push_back(std::move(n));
  }
  s.nets = std::move(nets);
  if (s.h) {
    const auto& h = *s.h;
    bool ok = legMemHex16(h.pool) && !h.tag.empty() && h.tag.size() <= 128 && h.udp.size() <= 128 &&
              legMemPlainKey(h.k) && h.ts > 0;
    if (ok && dropStale) {
      int64_t age = now - h.ts;
      ok = age >= -2000 && age <= legHandoffMaxAgeMs.load();
    }
    if (!ok) s.h.reset();
  }
  s.v = 1;
}

// Parsing is asked not to throw, so broken JSON, a wrong version and an oversized file all end as
// no state.
std::optional<legMemState> legMemDecode(std::string_view bytes, int64_t now) {
  if (bytes.empty() || bytes.size() > legMemFileMax) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto s = legMemFromJSON(j);
  if (!s || s->v != 1) return std::nullopt;
  legMemClean(*s, now, false);
  return s;
}

std::optional<std::string> legMemEncode(legMemState& s, int64_t now) {
  legMemClean(s, now, true);
  try {
    std::string out = jsonText(legMemToJSON(s));
    // Oversized text loses the last leg of the last network first and the hand-off only when no
    // networks remain. Each pass removes something or gives up, so the loop ends.
    while (out.size() > legMemFileMax) {
      if (!s.nets.empty()) {
        auto& last = s.nets.back();
        if (!last.legs.empty()) last.legs.pop_back();
        if (last.legs.empty()) s.nets.pop_back();
      } else if (s.h) {
        s.h.reset();
      } else {
        return std::nullopt;
      }
      out = jsonText(legMemToJSON(s));
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Load and save ----

void legMemStore::loadLocked(int64_t now) {
  std::string path = legMemPath();
  // After a failed save the file is behind memory, and reading it would undo the change. Memory is
  // used until a save succeeds or the path changes.
  if (!path.empty() && path != unsaved) {
    auto data = readStateFileNoFollow(path, legMemReadLimit);
    if (data.ok()) {
      if (auto s = legMemDecode(*data, now)) {
        st = std::move(*s);
        return;
      }
    }
  }
  // With no usable file the state in memory is carried on, cleaned against the current time.
  legMemClean(st, now, false);
}

void legMemStore::saveLocked(int64_t now) {
  // Encoding also drops stale entries from the state itself, so it runs even when there is no path
  // to write to.
  auto bytes = legMemEncode(st, now);
  std::string path = legMemPath();
  if (path.empty()) return;
  unsaved.clear();
  if (!bytes || writeStateFileNoFollow(path, *bytes, 0600)) unsaved = path;
}

// ---- Operations ----

legMemOrder legMemStore::order(std::string_view netKey, const std::vector<std::shared_ptr<xrayLeg>>& legs) {
  const int64_t now = legMemNow();
  std::vector<std::shared_ptr<xrayLeg>> cands;
  std::set<std::string> seen;
  for (const auto& l : legs) {
    if (!l || l->broken || l->tag.empty() || seen.count(l->tag)) continue;
    seen.insert(l->tag);
    cands.push_back(l);
  }
  // Legs of equal order keep the caller's sequence, and this is the result when nothing is
  // remembered.
  std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
  legMemOrder out;
  out.headStart = base::milliseconds(legRaceHeadStartMs.load());
  if (cands.empty()) return out;

  struct found {
    legMemEntry e;
    size_t pos = 0;
  };
  std::vector<std::optional<found>> entries(cands.size());
  const bool priv = legMemPrivateKey(netKey);
  // A network key that is not plain skips the memory, leaving the configured order and the default
  // head start.
  if (legMemPlainKey(netKey)) {
    std::lock_guard lk(mu);
    loadLocked(now);
    for (const auto& n : st.nets) {
      if (n.key != netKey) continue;
      for (size_t i = 0; i < cands.size(); ++i) {
        std::string key = legMemLegKey(cands[i]->id.empty() ? cands[i]->tag : cands[i]->id);
        for (size_t p = 0; p < n.legs.size(); ++p) {
          if (n.legs[p].id == key) {
            entries[i] = found{n.legs[p], p};
            break;
          }
        }
      }
      break;
    }
  }

  std::optional<size_t> winner;
  std::vector<size_t> rest, cooled;
  for (size_t i = 0; i < cands.size(); ++i) {
    const auto& f = entries[i];
    // Cooling legs go to the end of the order instead of being dropped, so a race can still reach
    // them if the others fail.
    if (f && legMemCooling(f->e, now, priv)) {
      cooled.push_back(i);
      continue;
    }
    if (f && f->e.dead == 0 && f->e.good > 0 && now - f->e.good < legMemKeepFor(priv)) {
      // The lowest position is the most recently touched entry. A leg with a failure on record
      // cannot win, even after its cooldown, but it returns to its configured place.
      if (!winner || f->pos < entries[*winner]->pos) winner = i;
    }
    rest.push_back(i);
  }
  if (winner) out.tags.push_back(cands[*winner]->tag);
  for (size_t i : rest) {
    if (!winner || i != *winner) out.tags.push_back(cands[i]->tag);
  }
  for (size_t i : cooled) out.tags.push_back(cands[i]->tag);
  if (winner && entries[*winner]->e.ttfb > 0) {
    // With the default bounds a response time of 250 ms gives 600 ms, 100 ms gives 300 raised to
    // 400, and 900 ms gives 1900 cut to 1500.
    int64_t hs = 2 * entries[*winner]->e.ttfb + 100;
    hs = std::clamp(hs, legRaceHeadStartMinMs.load(), legRaceHeadStartMaxMs.load());
    out.headStart = base::milliseconds(hs);
  }
  for (size_t i : cooled) {
    const auto& e = entries[i]->e;
    legMemCooled c;
    c.id = cands[i]->id.empty() ? cands[i]->tag : cands[i]->id;
    c.cause = e.cause;
    c.until = std::chrono::system_clock::time_point(std::chrono::milliseconds(e.dead + legMemBackoffMs(e.n, priv)));
    out.cooled.push_back(std::move(c));
  }
  return out;
}

// Records a success by its kind. A good one clears the failure; a bulk one matters only while the
// leg cools for "freeze", and then clears it; a light one during such a cooldown renews the
// success time but leaves the leg cooling.
void legMemStore::success(int kind, std::string_view netKey, std::string_view legID, base::Duration d) {
  const int64_t now = legMemNow();
  std::string key = legMemLegKey(legID);
  if (key.empty() || !legMemPlainKey(netKey)) return;
  const bool priv = legMemPrivateKey(netKey);
  std::lock_guard lk(mu);
  loadLocked(now);
  auto sameNet = [&](const legMemNet& n) { return n.key == netKey; };
  auto sameLeg = [&](const legMemEntry& e) { return e.id == key; };
  if (kind != legMemGood) {
    bool freezeCooling = false;
    for (const auto& n : st.nets) {
      if (!sameNet(n)) continue;
      for (const auto& e : n.legs) {
        if (sameLeg(e)) freezeCooling = e.dead > 0 && e.cause == "freeze" && legMemCooling(e, now, priv);
      }
    }
    if (kind == legMemBulk && !freezeCooling) return;
    if (kind == legMemLight && freezeCooling) {
      auto [net, netMoved] = legMemFront(st.nets, sameNet, legMemNetOf(netKey));
      auto [e, legMoved] = legMemFront(net->legs, sameLeg, legMemEntryOf(key));
      // Nothing is written when a success after the failure is already on record, is recent and
      // the entry is already in front.
      if (!netMoved && !legMoved && e->dead < e->good && now - e->good < legMemResaveMs.load()) return;
      e->good = now;
      saveLocked(now);
      return;
    }
  }
  auto [net, netMoved] = legMemFront(st.nets, sameNet, legMemNetOf(netKey));
  size_t before = net->legs.size();
  auto [e, legMoved] = legMemFront(net->legs, sameLeg, legMemEntryOf(key));
  bool created = net->legs.size() != before;
  int64_t oldGood = e->good, oldTTFB = e->ttfb, oldDead = e->dead;
  e->good = now;
  // The failure count is left as it is, so a leg that fails again soon climbs to the next step;
  // noteDead decides when to forget it.
  e->dead = 0;
  e->cause.clear();
  if (d > base::Duration::zero()) {
    // Zero means unset, so a time under a millisecond is stored as 1. A zero duration leaves the
    // old value.
    e->ttfb = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  // A change of up to a quarter of the old value counts as the same: from 200 ms, 250 is the same
  // and 251 is not.
  bool ttfbSame = e->ttfb == oldTTFB ||
                  (oldTTFB > 0 && e->ttfb > 0 && oldTTFB >= 4 * std::llabs(oldTTFB - e->ttfb));
  // Returning here leaves the file as it was, and the next load reads the older success time back.
  // Frequent successes are thus measured from the last saved one and still reach the file in time.
  if (!netMoved && !legMoved && !created && oldDead == 0 && oldGood > 0 && now - oldGood < legMemResaveMs.load() &&
      ttfbSame) {
    return;
  }
  saveLocked(now);
}

void legMemStore::noteGood(std::string_view netKey, std::string_view legID, base::Duration ttfb) {
  success(legMemGood, netKey, legID, ttfb);
}
void legMemStore::noteLight(std::string_view netKey, std::string_view legID, base::Duration took) {
  success(legMemLight, netKey, legID, took);
}
void legMemStore::noteBulk(std::string_view netKey, std::string_view legID, base::Duration took) {
  success(legMemBulk, netKey, legID, took);
}

void legMemStore::noteDead(std::string_view netKey, std::string_view legID, std::string_view cause) {
  const int64_t now = legMemNow();
  std::string key = legMemLegKey(legID);
  if (key.empty() || !legMemPlainKey(netKey)) return;
  std::lock_guard lk(mu);
  loadLocked(now);
  auto [net, netMoved] = legMemFront(st.nets, [&](const legMemNet& n) { return n.key == netKey; },
                                     legMemNetOf(netKey));
  auto [e, legMoved] = legMemFront(net->legs, [&](const legMemEntry& x) { return x.id == key; }, legMemEntryOf(key));
  (void)netMoved;
  (void)legMoved;
  auto ladder = legMemBackoffLadder();
  int64_t firstStep = ladder.empty() ? 0 : ladder.front() * 1000;
  // The count starts over if the last success came after the last failure and is at least one
  // first step old. With n = 3, a success 12 minutes ago leads to n = 1, one 5 minutes ago to n =
  // 4.
  if (e->n > 0 && (e->dead == 0 || e->good > e->dead) && e->good > 0 && now - e->good >= firstStep) e->n = 0;
  if (e->n < kLegMemMaxN) ++e->n;
  e->cause = legMemCause(cause) ? std::string(cause) : "";
  // The success time stays beside the failure; order checks the failure first, so the leg still
  // cools.
  e->dead = now;
  saveLocked(now);
}

legMemStorePtr legMemShared() {
  // Never destroyed: a selector's task still ending at exit takes it.
  static const auto* s = new legMemStorePtr(std::make_shared<legMemStore>());
  // Callers get copies of one pointer and so share a single state and mutex.
  return *s;
}

}  // namespace config
