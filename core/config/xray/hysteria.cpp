/*
 * Rewrites the hysteria parts of a decoded xray configuration in place and returns readable notes
 * on what changed. The migration takes keys out of hysteriaSettings and puts them into
 * finalmask.quicParams, the cap step fills in receive windows, and the guard then repairs ranges
 * and removes combinations that cannot run. All three work on a copy of quicParams and write it
 * back up through finalmask into streamSettings once something has changed, so an untouched
 * outbound gains no empty objects. Keys may occur in several letter cases, hence the loops over
 * spellings. The sole shared state is the atomic window knob.
 */
#include "core/config/xray/hysteria.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/xray/fold.h"

namespace config {

namespace {

std::atomic<int32_t> gHysteriaWindowKnob{0};

// 512 KiB for a stream and 6 MiB for a connection. The note texts spell these sizes out as
// literals, so a change here must be carried over to them.
constexpr int64_t kStreamWindowCap = 524288;
constexpr int64_t kConnWindowCap = 6291456;

// Absent and null both count as an empty map. Callers skip the outbound for any other type, so
// that a value they do not understand is not overwritten.
bool nullOrMap(const ConfigNode* v) { return !v || v->IsNull() || v->IsMap(); }

// Compares without regard to case. An empty text counts as known, so the migration moves it
// unchanged instead of replacing it with reno.
bool knownCongestion(const std::string& c) {
  std::string l = xrayLower(c);
  return l.empty() || l == "bbr" || l == "reno" || l == "brutal" || l == "force-brutal";
}

// Walks maps and lists and returns how many debug keys went. inQuic is true just for the direct
// value of a quicParams key, so a "debug" elsewhere, or deeper inside quicParams, stays. The erase
// comes before the loop over the children, so the map does not change while it is iterated.
int stripDebug(ConfigNode& v, bool inQuic, int depth) {
  // Bounds the recursion on deeply nested input; anything below this depth is left as it is.
  if (depth > kXrayWalkDepth) return 0;
  int n = 0;
  if (v.IsMap()) {
    if (inQuic) n += xrayEraseFold(v, "debug");
    for (auto& [k, child] : v.AsMap()) n += stripDebug(child, xrayKeyEqualFold(k, "quicParams"), depth + 1);
  } else if (v.IsList()) {
    for (auto& e : v.AsList()) n += stripDebug(e, false, depth + 1);
  }
  return n;
}

// Whether any spelling of `key` holds a served window (a value that is not a
// number, or a number above 0); `bad` when a spelling holds a text, a
// fraction or a number of 2^53 or more.
struct WindowRead {
  bool served = false;
  bool bad = false;
  // Taken over the positive whole numbers among the spellings; both stay empty when there is none.
  std::optional<int64_t> smallest, largest;
};

// Null spellings are passed over as if absent. One bad spelling marks the whole read as bad,
// although the others are still collected.
WindowRead readWindow(const ConfigNode& qp, std::string_view key) {
  WindowRead r;
  for (const auto& k : xrayGuardKeys(qp, key)) {
    const ConfigNode* v = qp.Find(k);
    if (v->IsNull()) continue;
    if (!v->IsNumber()) {
      r.served = true;
      r.bad = true;
      continue;
    }
    double d = v->AsNumber();
    if (d > 0) r.served = true;
    // From 2^53 on a double no longer holds every integer, so the value could not be trusted to be
    // the one written. NaN fails the first test and infinity the second, which also keeps the cast
    // below well defined.
    if (d != std::trunc(d) || std::fabs(d) >= 9007199254740992.0) {
      r.bad = true;
      continue;
    }
    // A zero or negative window is neither served nor bad, so the pair rule may replace it.
    if (d <= 0) continue;
    int64_t n = static_cast<int64_t>(d);
    if (!r.smallest || n < *r.smallest) r.smallest = n;
    if (!r.largest || n > *r.largest) r.largest = n;
  }
  return r;
}

// Takes the old entry out before storing, so that a differently cased spelling does not stay
// beside the new one.
void setOnly(ConfigNode& qp, std::string_view key, int64_t v) {
  xrayTakeFold(qp, key);
  qp.Set(std::string(key), v);
}

// The window pair rule; true when a window was set.
bool applyPair(ConfigNode& qp, std::string_view initKey, std::string_view maxKey, int64_t cap) {
  WindowRead a = readWindow(qp, initKey), b = readWindow(qp, maxKey);
  // A window that is not a plain whole number leaves the pair alone, because its partner could not
  // be chosen to match.
  if (a.bad || b.bad) return false;
  // With both ends served the configuration's own choice stands, even above the cap.
  if (a.served && b.served) return false;
  if (!a.served && !b.served) {
    setOnly(qp, initKey, cap);
    setOnly(qp, maxKey, cap);
    return true;
  }
  // The maximum must not end up below the served initial window. With a cap of 524288, an initial
  // 65536 gives a maximum of 524288, while an initial 1048576 gives 1048576.
  if (a.served) {
    setOnly(qp, maxKey, std::max(cap, a.largest.value_or(0)));
    return true;
  }
  // The initial window must fit under the served maximum, so the smallest spelling counts: a
  // maximum of 262144 gives an initial 262144, and a maximum of 1048576 gives an initial 524288
  // under the stream cap.
  setOnly(qp, initKey, std::min(b.smallest.value_or(cap), cap));
  return true;
}

// Both pairs are applied before the results are joined; calling them inside the || would skip the
// connection pair whenever the stream pair had changed.
bool applyWindows(ConfigNode& qp) {
  bool a = applyPair(qp, "initStreamReceiveWindow", "maxStreamReceiveWindow", kStreamWindowCap);
  bool b = applyPair(qp, "initConnectionReceiveWindow", "maxConnectionReceiveWindow", kConnWindowCap);
  return a || b;
}

bool isHysteriaOutbound(ConfigNode& ob) { return xrayLower(xrayGuardString(ob, "protocol")) == "hysteria"; }

// Tests the transport, not the protocol: an outbound of another protocol can run over hysteria,
// and the guard treats the two cases differently.
bool hasHysteriaTransport(ConfigNode& ob) {
  for (ConfigNode* ss : xrayGuardMaps(ob, "streamSettings")) {
    if (xrayLower(xrayGuardString(*ss, "network")) == "hysteria") return true;
  }
  return false;
}

// True when at least one spelling of the key is not null; a false or a 0 counts as a value.
bool holdsValue(const ConfigNode& obj, std::string_view key) {
  for (const auto& k : xrayGuardKeys(obj, key)) {
    if (!obj.Find(k)->IsNull()) return true;
  }
  return false;
}

void removeNullSpellings(ConfigNode& obj, std::string_view key) {
  for (const auto& k : xrayGuardKeys(obj, key)) {
    if (obj.Find(k)->IsNull()) obj.Erase(k);
  }
}

// Makes a null finalmask or quicParams look absent before the guard resolves these objects. Null
// spellings go only when no spelling of the same key holds a value; next to a real value they are
// left alone.
void hysteriaNulls(ConfigNode& ob) {
  auto ss = xrayGuardObject(ob, "streamSettings");
  if (!ss.ok || !ss.obj || xrayLower(xrayGuardString(*ss.obj, "network")) != "hysteria") return;
  if (!holdsValue(*ss.obj, "finalmask")) {
    removeNullSpellings(*ss.obj, "finalmask");
    return;
  }
  if (ConfigNode* fm = xrayMap(*ss.obj, "finalmask")) {
    if (!holdsValue(*fm, "quicParams")) removeNullSpellings(*fm, "quicParams");
  }
}

// Whether the outbound dials through another one, named by sockopt.dialerProxy or by
// proxySettings.tag. The guard uses this to decide whether port hopping can stay.
bool chained(ConfigNode& ob, ConfigNode& ss) {
  for (ConfigNode* so : xrayGuardMaps(ss, "sockopt")) {
    if (!xrayGuardString(*so, "dialerProxy").empty()) return true;
  }
  for (ConfigNode* ps : xrayGuardMaps(ob, "proxySettings")) {
    if (!xrayGuardString(*ps, "tag").empty()) return true;
  }
  return false;
}

// Accepts a null finalmask, since the guard also calls it for outbounds that have none. One
// salamander entry anywhere in the udp list is enough.
bool hasSalamander(const ConfigNode* fm) {
  if (!fm) return false;
  const ConfigNode* udp = xrayList(*fm, "udp");
  if (!udp) return false;
  for (const auto& e : udp->AsList()) {
    if (e.IsMap() && xrayLower(xrayText(e, "type")) == "salamander") return true;
  }
  return false;
}

}  // namespace

void setXrayHysteriaWindowKnob(int32_t v) { gHysteriaWindowKnob.store(v); }

bool xrayHysteriaWindowsOn() {
  // Loaded once, so both comparisons see the same value even if another thread stores a new one in
  // between.
  int32_t k = gHysteriaWindowKnob.load();
  if (k > 0) return true;
  if (k < 0) return false;
  return xrayLowMemory();
}

// Starts outside quicParams, so a "debug" key directly in the given node is kept.
int xrayStripQuicParamsDebug(ConfigNode& v) { return stripDebug(v, false, 0); }

// For each outbound with a hysteria network, takes the legacy keys out of hysteriaSettings and
// stores them in quicParams under their new names. A value already in quicParams wins and the
// legacy one is discarded. Moves and discards are noted per outbound, the debug removal once for
// the whole configuration.
std::vector<std::string> xrayMigrateHysteriaSettings(ConfigNode& cfg) {
  // Legacy name on the left, quicParams name on the right. The order here is also the order in
  // which the notes list the keys.
  static const std::pair<const char*, const char*> kMoves[] = {
      {"congestion", "congestion"},
      {"up", "brutalUp"},
      {"down", "brutalDown"},
      {"udphop", "udpHop"},
      {"initStreamReceiveWindow", "initStreamReceiveWindow"},
      {"maxStreamReceiveWindow", "maxStreamReceiveWindow"},
      {"initConnectionReceiveWindow", "initConnectionReceiveWindow"},
      {"maxConnectionReceiveWindow", "maxConnectionReceiveWindow"},
      {"maxIdleTimeout", "maxIdleTimeout"},
      {"keepAlivePeriod", "keepAlivePeriod"},
      {"disablePathMTUDiscovery", "disablePathMTUDiscovery"}};
  std::vector<std::string> notes;
  if (ConfigNode* obs = xrayOutbounds(cfg)) {
    for (auto& ob : obs->AsList()) {
      ConfigNode* ss = ob.IsMap() ? xrayMap(ob, "streamSettings") : nullptr;
      if (!ss) continue;
      ConfigNode* hs = xrayMap(*ss, "hysteriaSettings");
      if (!hs || !xrayEqualFoldASCII(xrayText(*ss, "network"), "hysteria")) continue;
      const ConfigNode* fmv = ss->Find("finalmask");
      // A finalmask of another type cannot take quicParams, so the outbound is skipped before
      // anything is taken from hysteriaSettings; the same holds for quicParams two lines on.
      if (!nullOrMap(fmv)) continue;
      const ConfigNode* qpv = fmv && fmv->IsMap() ? fmv->Find("quicParams") : nullptr;
      if (!nullOrMap(qpv)) continue;
      ConfigNode fm = fmv && fmv->IsMap() ? *fmv : ConfigNode::Map();
      ConfigNode qp = qpv && qpv->IsMap() ? *qpv : ConfigNode::Map();
      std::vector<std::string> moved, dropped;
      const std::string tag = xrayText(ob, "tag");
      for (const auto& [legacy, now] : kMoves) {
        auto v = xrayTakeFold(*hs, legacy);
        if (!v) continue;
        // The legacy value has already left hysteriaSettings at this point, so skipping the Set is
        // what drops it.
        if (xrayGetFold(qp, now)) {
          dropped.push_back(legacy);
          continue;
        }
        // Only a text is judged; a value of another type moves over unchanged.
        if (std::string_view(legacy) == "congestion" && v->IsString() && !knownCongestion(v->AsString())) {
          notes.push_back(fmt::format("outbound {}: legacy hysteriaSettings.congestion {} is not a congestion "
                                      "control the engine knows; using reno, as the engine 26.2.6 did",
                                      goQuote(tag), goQuote(v->AsString())));
          *v = ConfigNode("reno");
        }
        // The hop object also renames its own key: {"port": "20000-30000", "interval": 30} becomes
        // {"ports": "20000-30000", "interval": 30}. If "ports" is already there it wins, and
        // "port" is gone either way because it was taken out of the copy.
        if (std::string_view(legacy) == "udphop" && v->IsMap()) {
          ConfigNode copy = *v;
          auto port = xrayTakeFold(copy, "port");
          if (port && !xrayGetFold(copy, "ports")) copy.Set("ports", std::move(*port));
          *v = std::move(copy);
        }
        qp.Set(now, std::move(*v));
        moved.push_back(std::string(legacy) + "->" + now);
      }
      // Nothing was taken out, so the outbound stays exactly as it was, without an empty
      // finalmask.
      if (moved.empty() && dropped.empty()) continue;
      // Inner object first, then outer, as each is moved into its parent. fmv and qpv point into
      // the old finalmask and must not be used after this.
      fm.Set("quicParams", std::move(qp));
      ss->Set("finalmask", std::move(fm));
      if (!moved.empty()) {
        notes.push_back(fmt::format("outbound {}: moved legacy hysteriaSettings key(s) into finalmask.quicParams ({}) "
                                    "— the engine >= 26.3.23 no longer reads them there",
                                    goQuote(tag), xrayJoin(moved, ", ")));
      }
      if (!dropped.empty()) {
        notes.push_back(fmt::format(
            "outbound {}: dropped legacy hysteriaSettings key(s) {}: finalmask.quicParams already sets them",
            goQuote(tag), xrayJoin(dropped, ", ")));
      }
    }
  }
  // Runs after the moves and over the whole configuration, not just the hysteria outbounds.
  if (int n = xrayStripQuicParamsDebug(cfg); n > 0) {
    notes.push_back(fmt::format("removed {} finalmask.quicParams.debug flag(s): it sets process-wide "
                                "HYSTERIA_*_DEBUG env vars and prints congestion internals to stdout",
                                n));
  }
  return notes;
}

// Applies the window pairs to outbounds with a hysteria network and returns a single note with
// their count, or nothing when no window was set. The caller passes the switch in; the knob is not
// read here.
std::vector<std::string> xrayCapHysteriaQUICWindows(ConfigNode& cfg, bool windowsOn) {
  if (!windowsOn) return {};
  ConfigNode* obs = xrayOutbounds(cfg);
  if (!obs) return {};
  int n = 0;
  for (auto& ob : obs->AsList()) {
    ConfigNode* ss = ob.IsMap() ? xrayMap(ob, "streamSettings") : nullptr;
    if (!ss || !xrayEqualFoldASCII(xrayText(*ss, "network"), "hysteria")) continue;
    const ConfigNode* fmv = ss->Find("finalmask");
    if (!nullOrMap(fmv)) continue;
    const ConfigNode* qpv = fmv && fmv->IsMap() ? fmv->Find("quicParams") : nullptr;
    if (!nullOrMap(qpv)) continue;
    ConfigNode fm = fmv && fmv->IsMap() ? *fmv : ConfigNode::Map();
    ConfigNode qp = qpv && qpv->IsMap() ? *qpv : ConfigNode::Map();
    // False when both pairs are fully served or unreadable; the copies are then thrown away and
    // the outbound is not counted.
    if (!applyWindows(qp)) continue;
    fm.Set("quicParams", std::move(qp));
    ss->Set("finalmask", std::move(fm));
    ++n;
  }
  if (n == 0) return {};
  return {fmt::format("capped the QUIC receive windows of {} hysteria outbound(s) at 512 KiB/stream, 6 MiB/connection "
                      "(finalmask.quicParams): iOS NE memory budget; a served window > 0 wins",
                      n)};
}

// Brings all spellings of one whole-number setting into low..high. It first checks that every
// value is readable, then drops negatives and clamps, and last settles the zero and null
// spellings. The result tells which of these happened.
xrayKnobResult xrayGuardIntKnob(ConfigNode& obj, std::string_view key, int64_t low, int64_t high, int64_t def) {
  xrayKnobResult r;
  auto keys = xrayGuardKeys(obj, key);
  for (const auto& k : keys) {
    const ConfigNode* v = obj.Find(k);
    if (v->IsNull()) continue;
    // Checked for all spellings before the first edit, so one unreadable value leaves the setting
    // entirely untouched.
    if (!xrayGuardWhole(*v)) return r;
  }
  bool served = false;
  for (const auto& k : keys) {
    ConfigNode* v = obj.Find(k);
    if (!v || v->IsNull()) continue;
    int64_t n = *xrayGuardWhole(*v);
    if (n < 0) {
      obj.Erase(k);
      r.negativeDropped = true;
    } else if (n > 0) {
      served = true;
      // Zero does not reach this test, as it means unset here. With bounds 2 and 60, a 1 becomes
      // 2, a 90 becomes 60 and a 30 stays.
      if (n < low) {
        obj.Set(k, low);
        r.clamped = true;
      } else if (high > 0 && n > high) {
        obj.Set(k, high);
        r.clamped = true;
      }
    }
  }
  std::vector<std::string> zeros;
  // The keys are read again because negative spellings may have been erased above.
  for (const auto& k : xrayGuardKeys(obj, key)) {
    const ConfigNode* v = obj.Find(k);
    if (v->IsNull() || (xrayGuardWhole(*v) && *xrayGuardWhole(*v) == 0)) zeros.push_back(k);
  }
  // A 0 or null beside a served value would compete with it under the same folded name, so it
  // goes.
  if (served) {
    for (const auto& k : zeros) obj.Erase(k);
    r.zeroRemoved = !zeros.empty();
  } else if (def > 0) {
    // Nothing positive was served, so the default replaces the zeros under the exact key. A
    // keepAlivePeriod of -5 with default 10 is first erased and then stored as 10, which sets both
    // negativeDropped and defaultStored. With def 0 the zeros stay.
    for (const auto& k : zeros) obj.Erase(k);
    obj.Set(std::string(key), def);
    r.defaultStored = true;
  }
  return r;
}

// Raises hop intervals below 5 seconds and returns whether anything changed. A range that cannot
// be parsed is left alone.
bool xrayGuardHopInterval(ConfigNode& qp) {
  bool changed = false;
  for (ConfigNode* hop : xrayGuardMaps(qp, "udpHop")) {
    for (const auto& k : xrayGuardKeys(*hop, "interval")) {
      const ConfigNode* v = hop->Find(k);
      if (v->IsNull()) continue;
      xrayRange r = xrayInt32Range(v);
      if (!r.ok) continue;
      // An end of 0 is not treated as low. A negative end is, and it leads to the removal just
      // below.
      bool low = (r.low != 0 && r.low < 5) || (r.high != 0 && r.high < 5);
      if (!low) continue;
      changed = true;
      if (r.low < 0 || r.high < 0) {
        hop->Erase(k);
        continue;
      }
      // Each end is raised by itself: "3-10" becomes "5-10", while "2-4" collapses to the single
      // number 5.
      int64_t a = r.low != 0 && r.low < 5 ? 5 : r.low;
      int64_t b = r.high != 0 && r.high < 5 ? 5 : r.high;
      if (a == b) {
        hop->Set(k, a);
      } else {
        hop->Set(k, fmt::format("{}-{}", a, b));
      }
    }
  }
  return changed;
}

// Guards each outbound that speaks hysteria or runs over it. Labels are collected per kind of
// change, so the notes at the end name all affected outbounds together.
std::vector<std::string> xrayGuardHysteria(ConfigNode& cfg, bool windowsOn) {
  ConfigNode* obs = xrayOutbounds(cfg);
  if (!obs) return {};
  bool any = false;
  for (auto& ob : obs->AsList()) {
    if (ob.IsMap() && (isHysteriaOutbound(ob) || hasHysteriaTransport(ob))) any = true;
  }
  // Without any hysteria outbound nothing is touched, not even null entries.
  if (!any) return {};
  for (auto& ob : obs->AsList()) {
    if (ob.IsMap()) hysteriaNulls(ob);
  }
  xrayGuardTags muxL, hopL, keepL, repairedL, mtuL, winL;
  auto& list = obs->AsList();
  for (size_t i = 0; i < list.size(); ++i) {
    ConfigNode& ob = list[i];
    if (!ob.IsMap()) continue;
    bool hyOut = isHysteriaOutbound(ob);
    if (!hyOut && !hasHysteriaTransport(ob)) continue;
    const std::string label = xrayGuardTag(ob, i);
    if (hyOut) {
      for (const auto& k : xrayGuardKeys(ob, "mux")) {
        const ConfigNode* m = ob.Find(k);
        if (!m->IsMap()) continue;
        bool on = false;
        for (const auto& ek : xrayGuardKeys(*m, "enabled")) {
          const ConfigNode* e = m->Find(ek);
          on = on || (e->IsBool() && e->AsBool());
        }
        // One spelling of "enabled" that is true is enough to drop this mux object; a disabled mux
        // stays.
        if (on) {
          ob.Erase(k);
          muxL.add(label);
        }
      }
    }
    // The mux rule depends on the protocol, while everything from here on concerns the QUIC
    // transport.
    if (!hasHysteriaTransport(ob)) continue;
    auto ssObj = xrayGuardObject(ob, "streamSettings");
    if (!ssObj.ok || !ssObj.obj) continue;
    ConfigNode& ss = *ssObj.obj;
    auto fmObj = xrayGuardObject(ss, "finalmask");
    if (!fmObj.ok) continue;
    ConfigNode qp = ConfigNode::Map();
    if (fmObj.obj) {
      auto qpObj = xrayGuardObject(*fmObj.obj, "quicParams");
      if (!qpObj.ok) continue;
      if (qpObj.obj) qp = *qpObj.obj;
    }
    bool store = false;
    if (chained(ob, ss)) {
      for (const auto& k : xrayGuardKeys(qp, "udpHop")) {
        const ConfigNode* h = qp.Find(k);
        // A hop object without ports is kept, even behind a chained outbound.
        if (h->IsMap() && holdsValue(*h, "ports")) {
          qp.Erase(k);
          hopL.add(label);
          store = true;
        }
      }
    }
    // The order matters: entry 0 must stay keepAlivePeriod, because its defaultStored flag is read
    // by index below. The window clamps also have to run before applyWindows, which derives the
    // missing half from the served one: an initial stream window of 1000 first becomes 16384, then
    // gets its maximum.
    xrayKnobResult knobs[] = {
        xrayGuardIntKnob(qp, "keepAlivePeriod", 2, 60, 10),
        xrayGuardIntKnob(qp, "maxIdleTimeout", 4, 120, 0),
        xrayGuardIntKnob(qp, "maxIncomingStreams", 8, 0, 0),
        xrayGuardIntKnob(qp, "initStreamReceiveWindow", 16384, 0, 0),
        xrayGuardIntKnob(qp, "maxStreamReceiveWindow", 16384, 0, 0),
        xrayGuardIntKnob(qp, "initConnectionReceiveWindow", 16384, 0, 0),
        xrayGuardIntKnob(qp, "maxConnectionReceiveWindow", 16384, 0, 0),
    };
    bool hopChanged = xrayGuardHopInterval(qp);
    bool repaired = hopChanged;
    for (const auto& k : knobs) {
      store = store || k.any();
      // A stored default is no repair; it has its own list and note.
      repaired = repaired || k.clamped || k.negativeDropped || k.zeroRemoved;
    }
    if (knobs[0].defaultStored) keepL.add(label);
    if (repaired) repairedL.add(label);
    store = store || hopChanged;
    const ConfigNode* fmNow = fmObj.obj;
    // Any value already set wins, including false; null spellings are cleared so that they do not
    // sit next to the new one.
    if (hasSalamander(fmNow) && !holdsValue(qp, "disablePathMTUDiscovery")) {
      removeNullSpellings(qp, "disablePathMTUDiscovery");
      qp.Set("disablePathMTUDiscovery", true);
      mtuL.add(label);
      store = true;
    }
    if (windowsOn && applyWindows(qp)) {
      winL.add(label);
      store = true;
    }
    if (store) {
      // Copied before the write, since fmObj.obj points into the streamSettings that are changed
      // next.
      ConfigNode fm = fmObj.obj ? *fmObj.obj : ConfigNode::Map();
      xrayGuardPutObject(fm, "quicParams", std::move(qp));
      xrayGuardPutObject(ss, "finalmask", std::move(fm));
    }
  }
  std::vector<std::string> notes;
  if (!muxL.empty()) {
    notes.push_back(fmt::format(
        "dropped mux on {} hysteria outbound(s) ({}): Mux.Cool rides a stream to the pseudo-destination "
        "v1.mux.cool, which a Hysteria2 server of another make dials as a real host — every muxed flow of the leg "
        "fails; QUIC multiplexes the streams itself",
        muxL.size(), muxL.text()));
  }
  if (!hopL.empty()) {
    notes.push_back(fmt::format(
        "dropped finalmask.quicParams.udpHop on {} hysteria outbound(s) ({}): the outbound dials through another "
        "outbound, where the engine refuses to hop (\"udphop requires being at the outermost level\") and every "
        "dial of the leg failed",
        hopL.size(), hopL.text()));
  }
  // The 10 passed below repeats the keepAlivePeriod default given in the knob table and has to
  // change with it.
  if (!keepL.empty()) {
    notes.push_back(fmt::format(
        "set finalmask.quicParams.keepAlivePeriod to {} s on {} hysteria outbound(s) ({}) that served none: the "
        "engine sends no QUIC keep-alive by default, so every stream left open died after 30 s of silence on the "
        "leg; a served value wins",
        10, keepL.size(), keepL.text()));
  }
  // The numbers passed below repeat the bounds of the knob table and of xrayGuardHopInterval, so
  // they must be kept in step.
  if (!repairedL.empty()) {
    notes.push_back(fmt::format(
        "repaired the served QUIC parameters of {} hysteria outbound(s) ({}): the engine refuses the outbound for a "
        "keepAlivePeriod outside {}..{} s, a maxIdleTimeout outside {}..{} s, a receive window below {} B, "
        "maxIncomingStreams below {} or a udpHop.interval below {} s — local knobs: the nearest accepted value "
        "runs, a negative one is dropped, and a 0 / null spelling next to a served one is removed",
        repairedL.size(), repairedL.text(), 2, 60, 4, 120, 16384, 8, 5));
  }
  if (!mtuL.empty()) {
    notes.push_back(fmt::format(
        "set finalmask.quicParams.disablePathMTUDiscovery on {} hysteria outbound(s) ({}) behind a salamander mask: "
        "the mask hides the socket from the QUIC library, so DF is never set while path-MTU probing still grows the "
        "datagrams to about 1450 B; a served value wins",
        mtuL.size(), mtuL.text()));
  }
  if (!winL.empty()) {
    notes.push_back(fmt::format(
        "capped the QUIC receive windows of {} hysteria outbound(s) ({}) at {} KiB/stream, {} MiB/connection "
        "(finalmask.quicParams): iOS NE memory budget, and with larger streams three stalled downloads froze the "
        "whole leg; a served window > 0 wins",
        winL.size(), winL.text(), 512, 6));
  }
  return notes;
}

}  // namespace config
