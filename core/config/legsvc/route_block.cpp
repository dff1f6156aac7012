/*
 * Turns a selector's snapshot into the two records of a route: a structured decision kept near a
 * byte limit, and a text block for the route log. legRouteObjectWith() fills the decision and
 * passes it to legRouteFit(), which sheds detail in steps until the encoded form fits.
 * legRouteBlock() renders the text from the same snapshot, and legRouteBlockLog() chooses between
 * the whole block and one line that points back to an equal one. That choice rests on a table of
 * recent blocks, guarded by a mutex and emptied when the epoch changes.
 */
#include "core/config/legsvc/route_block.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/config/legsvc/leg_text.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/route_report.h"

namespace config {

// Ten minutes. Within this time an equal block is replaced by a one-line reference to the earlier
// one.
std::atomic<int64_t> legRouteBlockRepeatMs{600000};

namespace {

constexpr size_t kLegRouteMaxSwitches = 8;
// How many different blocks are remembered per epoch; beyond that the one logged longest ago is
// forgotten.
constexpr size_t kLegRouteBlockKeys = 16;
constexpr size_t kLegRouteBlockAlts = 30;

// Texts are cut by bytes at a character boundary, so the JSON never carries
// half a character.
std::string legRouteCut(std::string_view s, size_t n) { return legCutUTF8(s, n); }

// The result points into s.Legs, so it is valid only as long as the snapshot is. It is null when
// no TCP leg is active and also when the active tag isn't in the list.
const legSnapLeg* legRouteActive(const legSelSnapshot& s) {
  if (s.ActiveTCP.empty()) return nullptr;
  for (const auto& l : s.Legs) {
    if (l.Tag == s.ActiveTCP) return &l;
  }
  return nullptr;
}

// Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap to 4464. A negative
// time becomes 0.
uint16_t legRouteRtt(int64_t ms) { return uint16_t(std::clamp<int64_t>(ms, 0, 65535)); }

// A decision that can't be encoded is reported through `ok` instead of an exception, so
// legRouteFit() treats it like one that is too big and goes on trimming.
size_t legRouteSize(const routeDecision& d, bool* ok) {
  try {
    *ok = true;
    return encodeRouteDecision(d).size();
  } catch (...) {
    *ok = false;
    return SIZE_MAX;
  }
}

// The two maps hold the same keys and must be filled and erased together: `logged` measures a
// block's age, `stamps` is the log time shown to the reader. `epoch` is guarded by mu as well.
struct legRouteGate {
  std::mutex mu;
  int64_t epoch = 0;
  std::map<std::string, base::TimePoint> logged;  // guarded by mu
  std::map<std::string, LogTime> stamps;          // guarded by mu
};

// Never destroyed: a selector's task still ending at exit logs through it.
legRouteGate& legRouteBlockGate() {
  static auto* g = new legRouteGate;
  return *g;
}

// False when one leg carries both TCP and UDP, so such a leg is not described as used for UDP
// alone.
bool legRouteUDPOnly(const legSnapLeg& l, const legSelSnapshot& s) {
  return !s.UDPBlocked && l.Tag == s.ActiveUDP && s.ActiveUDP != s.ActiveTCP;
}

}  // namespace

std::string legChosenReason(const legSelSnapshot& s) {
  if (s.ActiveTCP.empty()) {
    return (s.ReqDown || s.Phase == "requiredDown") ? "sel: required leg unavailable" : "sel: no leg answered";
  }
  // The last switch explains the choice only if it led to the leg now active; otherwise the reason
  // falls through to the race.
  if (!s.Switches.empty() && s.Switches.back().To == s.ActiveTCP) {
    const auto& sw = s.Switches.back();
    return "sel: " + legRouteCut(sw.Why, 48) + " switch from " + legRouteCut(sw.From, 64);
  }
  // Touched includes the winner, so 3 touched legs read as "after 2 other leg(s)".
  if (s.Touched > 1) return fmt::format("sel: race winner after {} other leg(s) were tried", s.Touched - 1);
  return "sel: race winner";
}

// Shortens an error to at most 120 bytes plus the ellipsis. The cut first moves back to the start
// of a UTF-8 character, then to the last space before it if that space is at byte 60 or later.
// With the last space at 110 the text ends there; with it at 40 the cut stays at 120, so that a
// long word doesn't cost most of the text.
std::string legDbgErr(std::string_view text) {
  std::string s = legOneLine(text);
  if (s.size() <= 120) return s;
  size_t cut = 120;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  size_t sp = s.rfind(' ', cut == 0 ? 0 : cut - 1);
  if (sp != std::string::npos && sp >= 60 && sp < cut) cut = sp;
  return s.substr(0, cut) + "…";
}

routeDecision legRouteObjectWith(const legRouteOfFn& routeOf, const legSelSnapshot& s) {
  auto describe = [&](std::string_view tag, std::string_view kind) {
    return routeOf ? routeOf(tag, kind) : std::pair<std::string, std::string>{"xray", ""};
  };
  rdSel sel;
  sel.v = s.V == 0 ? 1 : s.V;
  sel.mode = s.Mode;
  sel.udp = legRouteCut(s.ActiveUDP, 64);
  sel.raceMs = s.RaceMs;
  sel.touched = s.Touched;
  for (const auto& r : s.Required) sel.req.push_back(legRouteCut(r, 64));
  for (const auto& d : s.Dropped) sel.dropped.push_back({legRouteCut(d.Tag, 64), legRouteCut(d.Why, 96)});
  sel.off = s.Offline;
  sel.mis = s.Mismatch;

  rdDbg dbg;
  // "connect" is the ordinary case and is left out to save bytes.
  if (s.RaceWhy != "connect") dbg.race = legRouteCut(s.RaceWhy, 32);
  routeDecision d;
  const legSnapLeg* active = nullptr;
  for (const auto& l : s.Legs) {
    sel.legs.push_back({legRouteCut(l.Tag, 64), legRouteCut(l.Kind, 16), legRouteCut(l.St, 16),
                        legRouteCut(l.Why, 48), l.RttMs});
    if (!l.Err.empty() && (l.St == "dead" || l.St == "broken")) dbg.err[l.Tag] = legDbgErr(l.Err);
    if (l.UdpMs > 0) dbg.udpMs[l.Tag] = l.UdpMs;
    // The active leg is listed in sel.legs but not among the alternatives. The check for an empty
    // tag keeps a leg without a tag from passing as active when there is none.
    if (!s.ActiveTCP.empty() && l.Tag == s.ActiveTCP) {
      active = &l;
      continue;
    }
    auto [proto, server] = describe(l.Tag, l.Kind);
    rdRoute alt;
    alt.protocol = proto;
    alt.server = server;
    alt.name = legRouteCut(l.Tag, 64);
    alt.reason = l.St.empty() ? "unknown" : legRouteCut(l.St, 16);
    if (!l.Why.empty()) alt.reason += ": " + legRouteCut(l.Why, 48);
    alt.rttMs = legRouteRtt(l.RttMs);
    d.alternatives.push_back(std::move(alt));
  }
  for (const auto& sw : s.Switches) sel.sw.push_back({sw.T, legRouteCut(sw.From, 64), legRouteCut(sw.To, 64), legRouteCut(sw.Why, 48)});
  // Keeps the newest entries, which are at the end: of ten switches the first two go.
  if (sel.sw.size() > kLegRouteMaxSwitches) sel.sw.erase(sel.sw.begin(), sel.sw.end() - kLegRouteMaxSwitches);

  // Also runs without an active leg, or with one missing from Legs; the kind is then empty and the
  // RTT below is 0.
  auto [proto, server] = describe(s.ActiveTCP, active ? std::string_view(active->Kind) : std::string_view());
  d.chosen.protocol = proto;
  d.chosen.server = server;
  d.chosen.name = legRouteCut(s.ActiveTCP, 64);
  d.chosen.reason = legChosenReason(s);
  d.chosen.rttMs = active ? legRouteRtt(active->RttMs) : 0;
  d.sel = std::move(sel);
  if (!dbg.err.empty() || !dbg.udpMs.empty() || !dbg.race.empty()) d.dbg = std::move(dbg);
  return legRouteFit(legRouteLimit, std::move(d));
}

// Gives up detail in order of worth, measuring again after each stage: debug data, older switches
// and long drop reasons, the alternatives' descriptions, then whole entries from the tail of each
// list. A decision without a sel part is returned unchanged.
routeDecision legRouteFit(size_t limit, routeDecision d) {
  if (!d.sel) return d;
  auto fits = [&] {
    bool ok = false;
    size_t n = legRouteSize(d, &ok);
    return ok && n <= limit;
  };
  if (fits()) return d;
  auto& sel = *d.sel;
  if (d.dbg) {
    d.dbg.reset();
    if (fits()) return d;
  }
  if (sel.sw.size() > 2) sel.sw.erase(sel.sw.begin(), sel.sw.end() - 2);
  for (auto& dr : sel.dropped) dr.why = legRouteCut(dr.why, 24);
  if (fits()) return d;
  for (auto& a : d.alternatives) {
    a.protocol.clear();
    a.server.clear();
  }
  if (fits()) return d;
  while (!d.alternatives.empty() && !fits()) d.alternatives.pop_back();
  while (!sel.dropped.empty() && !fits()) sel.dropped.pop_back();
  while (sel.legs.size() > 1 && !fits()) sel.legs.pop_back();
  while (sel.req.size() > 1 && !fits()) sel.req.pop_back();
  if (fits()) return d;
  // The loops above keep at least one leg and one required tag; if that is still too big, the
  // lists go entirely and the chosen route is what remains.
  sel.sw.clear();
  sel.legs.clear();
  sel.dropped.clear();
  sel.req.clear();
  if (fits()) return d;
  d.chosen.protocol = legRouteCut(d.chosen.protocol, 64);
  d.chosen.name = legRouteCut(d.chosen.name, 64);
  d.chosen.server = legRouteCut(d.chosen.server, 128);
  d.chosen.reason = legRouteCut(d.chosen.reason, 128);
  sel.mode = legRouteCut(sel.mode, 32);
  sel.udp = legRouteCut(sel.udp, 64);
  return d;
}

// Returns a note only if the kind tells more than the description's first part. Kind "ss" with
// "ss/xray" or "shadowsocks/tcp" gives nothing, while "vless" with plain "xray" gives "vless". A
// description without a slash is compared whole.
std::string legKindNote(std::string_view kind, std::string_view description) {
  std::string_view head = description.substr(0, description.find('/'));
  if (kind.empty() || kind == "other" || kind == head) return "";
  if (kind == "ss" && head == "shadowsocks") return "";
  if (kind == "hy2" && (head == "hysteria" || head == "hysteria2")) return "";
  return std::string(kind);
}

namespace {

// The address in the snapshot is used only when the description has no server. For B of kind "ss"
// with neither, the line is "ss/xray  [B]".
std::string legRouteLine(const legRouteOfFn& routeOf, const legSnapLeg& l) {
  auto [desc, server] = routeOf ? routeOf(l.Tag, l.Kind) : std::pair<std::string, std::string>{"xray", ""};
  if (server.empty()) server = l.Addr;
  std::string line = desc;
  if (!server.empty()) line += " → " + server;
  line += "  [" + l.Tag + "]";
  if (std::string note = legKindNote(l.Kind, desc); !note.empty()) line += "  (" + note + ")";
  return line;
}

}  // namespace

// The order of the branches is the ranking: a named state wins over UDP use, then come an older
// RTT, a later question and the leg's part in the race. A UDP-only leg without a state, with a 40
// ms probe and no RTT, reads "in use (UDP), up (UDP probe 40ms); no TCP verdict".
std::string legRouteBlockState(const legSnapLeg& l, const legSelSnapshot& s) {
  std::string out;
  const bool udpOnly = legRouteUDPOnly(l, s);
  bool udpWords = false;
  if (l.St == "dead") {
    if (l.Why == "memory") {
      out = "dead: memory — cooling on this network, asked again by the fail-back";
    } else {
      out = "dead: " + l.Why;
      if (!l.Err.empty()) out += " — " + l.Err;
    }
  } else if (l.St == "good") {
    out = l.RttMs > 0 ? fmt::format("alive, RTT {}ms", l.RttMs) : "alive, not measured";
  } else if (l.St == "broken") {
    out = "not usable";
    if (!l.Why.empty() && !l.Err.empty()) {
      out += " — " + l.Why + ": " + l.Err;
    } else if (!l.Err.empty()) {
      out += " — " + l.Err;
    } else if (!l.Why.empty()) {
      out += " — " + l.Why;
    }
  } else if (l.St == "suspect") {
    out = "suspect: being checked";
    if (l.RttMs > 0) out += fmt::format(", RTT {}ms", l.RttMs);
  } else if (udpOnly) {
    udpWords = true;
    out = "in use (UDP)";
    if (l.UdpMs > 0) out += fmt::format(", up (UDP probe {}ms)", l.UdpMs);
    out += l.RttMs <= 0 ? std::string("; no TCP verdict") : fmt::format("; TCP RTT {}ms when last measured", l.RttMs);
  } else if (l.RttMs > 0) {
    out = fmt::format("standby, RTT {}ms when last measured", l.RttMs);
  } else if (l.Asked) {
    // Stands before the race checks, so that a spare leg asked later isn't listed as "not tried".
    out = "asked after the race (a candidate or a UDP probe), no TCP verdict";
  } else if (l.Race == "cut") {
    out = "tried in the race, no answer before the winner's (not judged)";
  } else if (l.Race == "spare") {
    out = "not tried (spare)";
  } else {
    out = "not tried";
  }
  // Adds the UDP role to legs whose state took another branch, such as "alive, RTT 50ms; carries
  // UDP"; udpWords stops it being said twice.
  if (!udpWords && udpOnly) {
    out += "; carries UDP";
    if (l.UdpMs > 0) out += fmt::format(" (UDP probe {}ms)", l.UdpMs);
  }
  if (std::find(s.Required.begin(), s.Required.end(), l.Tag) != s.Required.end()) out += "; required";
  return out;
}

std::string legRouteBlock(const legRouteOfFn& routeOf, const legSelSnapshot& s) {
  const legSnapLeg* active = legRouteActive(s);
  std::string chosen, reason;
  if (active) {
    chosen = legRouteLine(routeOf, *active);
    // The selector's own decision text and time come first; the reason worked out from switches
    // and race, and the leg's last RTT, are the fallback.
    reason = !s.Decision.empty() ? "sel: " + s.Decision : legChosenReason(s);
    if (s.DecisionMs > 0) {
      reason += fmt::format(", RTT {}ms", s.DecisionMs);
    } else if (active->RttMs > 0) {
      reason += fmt::format(", RTT {}ms", active->RttMs);
    }
  } else {
    chosen = "no leg";
    reason = legChosenReason(s);
  }
  std::string pool = fmt::format("pool: {} legs, engine {}", s.Legs.size(), s.Mode);
  if (!s.DecisionNote.empty()) pool += "; " + s.DecisionNote;
  if (s.Touched > 0) {
    // RaceMs and Touched describe the last race. If that race didn't make this decision, the other
    // branch names it as earlier, so its numbers aren't read as belonging to this choice.
    if (s.DecisionRace) {
      pool += fmt::format("; this race: decided in {}ms, {} touched", s.RaceMs, s.Touched);
      auto spare = std::count_if(s.Legs.begin(), s.Legs.end(), [](const legSnapLeg& l) { return l.Race == "spare"; });
      if (spare > 0) pool += fmt::format(", {} spare not tried", spare);
    } else {
      std::string which = (s.RaceWhy.empty() || s.RaceWhy == "connect") ? "the connect race"
                          : s.RaceWhy == "adopt"                         ? "the race over the adopted config"
                                                                         : "the re-race (" + s.RaceWhy + ")";
      pool += fmt::format("; {} before it: decided in {}ms, {} touched", which, s.RaceMs, s.Touched);
    }
  }
  std::string udp;
  if (s.UDPBlocked) {
    udp = "UDP: blocked by the config (blockUDP)";
  } else if (!s.ActiveUDP.empty()) {
    udp = "UDP: " + s.ActiveUDP + (s.ActiveUDP == s.ActiveTCP ? " (with TCP)" : "");
  } else {
    udp = "UDP: none — no leg of the pool carries UDP now";
  }
  std::vector<std::string> notes = {udp, pool};
  if (!s.Required.empty()) {
    std::string req = "required: ";
    for (size_t i = 0; i < s.Required.size(); ++i) req += (i ? ", " : "") + s.Required[i];
    notes.push_back(req);
  }
  if (s.Offline) notes.push_back("offline hold: the device's own network refused a connection lately");

  std::vector<routeAlt> alts;
  for (const auto& l : s.Legs) {
    // Compares addresses, which works because `active` points into the same vector.
    if (active && &l == active) continue;
    alts.push_back({legRouteLine(routeOf, l), legRouteBlockState(l, s)});
  }
  for (const auto& d : s.Dropped) alts.push_back({"[" + d.Tag + "]", "dropped from the pool at build: " + d.Why});
  if (alts.size() > kLegRouteBlockAlts) {
    // The last place goes to the summary line: 35 entries become 29 plus "… 6 more".
    size_t more = alts.size() - (kLegRouteBlockAlts - 1);
    alts.resize(kLegRouteBlockAlts - 1);
    alts.push_back({fmt::format("… {} more", more), "not listed (the `[sel] pool:` line names every leg)"});
  }
  // Tags, errors and addresses come from outside, so every piece is put on one line before
  // rendering; a line break in one would split the block.
  for (auto& n : notes) n = legOneLine(n);
  for (auto& a : alts) {
    a.desc = legOneLine(a.desc);
    a.reason = legOneLine(a.reason);
  }
  return renderPoolRouteBlockNotes(legOneLine(chosen), legOneLine(reason), active != nullptr, notes, alts);
}

// Times are left out on purpose of the comparison: a block that differs just in its RTTs counts as
// the same. With B active, no UDP leg and A dead by "rst", the key is "B||A:dead:rst|B:good:".
std::string legRouteBlockKey(const legSelSnapshot& s) {
  std::string k = s.ActiveTCP + "|" + s.ActiveUDP;
  for (const auto& l : s.Legs) k += "|" + l.Tag + ":" + l.St + ":" + l.Why;
  for (const auto& d : s.Dropped) k += "|-" + d.Tag;
  return k;
}

void legRouteBlockLog(int64_t epoch, const legRouteOfFn& routeOf, const legSelSnapshot& s) {
  if (epoch != currentConnEpoch()) return;
  const std::string key = legRouteBlockKey(s);
  const base::TimePoint now = base::Now();
  const LogTime stamp = logClock();
  bool repeat = false;
  LogTime first{};
  {
    auto& g = legRouteBlockGate();
    std::lock_guard lk(g.mu);
    // A new connection starts with an empty table, so its first block is written whole.
    if (g.epoch != epoch) {
      g.epoch = epoch;
      g.logged.clear();
      g.stamps.clear();
    }
    auto it = g.logged.find(key);
    // The age counts from the last whole block. A repeat doesn't renew it, so a steady state is
    // still written in full once the time has passed.
    if (it != g.logged.end() && now - it->second < std::chrono::milliseconds(legRouteBlockRepeatMs.load())) {
      repeat = true;
      first = g.stamps[key];
    } else {
      // Room is made only for a new key; renewing one already in the table doesn't make it grow.
      if (it == g.logged.end() && g.logged.size() >= kLegRouteBlockKeys) {
        auto oldest = std::min_element(g.logged.begin(), g.logged.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        g.stamps.erase(oldest->first);
        g.logged.erase(oldest);
      }
      g.logged[key] = now;
      g.stamps[key] = stamp;
    }
  }
  // From here on the lock is released, so a slow route description or log write doesn't hold up
  // another caller.
  std::string line;
  if (repeat) {
    std::string udp = s.UDPBlocked ? "blocked (blockUDP)" : (s.ActiveUDP.empty() ? "none" : s.ActiveUDP);
    line = legOneLine(fmt::format(
        "[sel] route: TCP {}, UDP {} — the same legs and states as the route block at {} (not repeated)",
        s.ActiveTCP.empty() ? "no leg" : s.ActiveTCP, udp, logStampOf(first)));
  } else {
    line = legRouteBlock(routeOf, s);
  }
  // Checked again because the connection may have been replaced while the text was being built.
  if (epoch == currentConnEpoch()) appendRouteLog(line);
}

}  // namespace config
