/*
 * Converts a route decision to JSON text and back, and keeps that text in a state file. Encoding
 * builds nested ordered objects, one helper for each struct. Decoding parses the text and copies
 * known members into the structs through small typed readers; a wrong type throws DecodeError,
 * which decodeRouteDecision catches and turns into an error result. Storing encodes and writes,
 * while reading hands back the raw text without decoding it. The report variant decodes only when
 * it may have a debugging member to drop, then encodes again.
 */
#include "core/config/supervision/route_decision.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/json_text.h"
#include "core/config/supervision/statefile.h"

namespace config {
namespace {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

// ---- encoding ----

ojson routeObj(const rdRoute& r) {
  // ordered_json keeps members in the order they are inserted, so moving these assignments changes
  // the text of the document.
  ojson j = ojson::object();
  j["protocol"] = r.protocol;
  j["name"] = r.name;
  j["server"] = r.server;
  j["reason"] = r.reason;
  j["rttMs"] = r.rttMs;
  return j;
}

ojson selObj(const rdSel& s) {
  ojson j = ojson::object();
  j["v"] = s.v;
  j["mode"] = s.mode;
  j["udp"] = s.udp;
  j["raceMs"] = s.raceMs;
  j["touched"] = s.touched;
  // Assigning an empty array first makes an empty list appear as []; without it the member would
  // be missing when the loop adds nothing.
  j["req"] = ojson::array();
  for (const auto& r : s.req) j["req"].push_back(r);
  j["dropped"] = ojson::array();
  for (const auto& d : s.dropped) {
    ojson o = ojson::object();
    o["tag"] = d.tag;
    o["why"] = d.why;
    j["dropped"].push_back(std::move(o));
  }
  j["off"] = s.off;
  j["mis"] = s.mis;
  j["legs"] = ojson::array();
  for (const auto& l : s.legs) {
    ojson o = ojson::object();
    o["tag"] = l.tag;
    o["kind"] = l.kind;
    o["st"] = l.st;
    // A leg with no reason and a time of 0 is written with just "tag", "kind" and "st"; decoding
    // brings back the same empty and zero defaults.
    if (!l.why.empty()) o["why"] = l.why;
    if (l.rttMs != 0) o["rttMs"] = l.rttMs;
    j["legs"].push_back(std::move(o));
  }
  j["sw"] = ojson::array();
  for (const auto& w : s.sw) {
    ojson o = ojson::object();
    o["t"] = w.t;
    o["from"] = w.from;
    o["to"] = w.to;
    o["why"] = w.why;
    j["sw"].push_back(std::move(o));
  }
  return j;
}

ojson dbgObj(const rdDbg& d) {
  ojson j = ojson::object();
  // Empty parts are left out one by one, so a debugging record with nothing in it becomes {}. The
  // maps are sorted by key, which makes the output order independent of the order of insertion.
  if (!d.err.empty()) {
    ojson m = ojson::object();
    for (const auto& [k, v] : d.err) m[k] = v;
    j["err"] = std::move(m);
  }
  if (!d.udpMs.empty()) {
    ojson m = ojson::object();
    for (const auto& [k, v] : d.udpMs) m[k] = v;
    j["udpMs"] = std::move(m);
  }
  if (!d.race.empty()) j["race"] = d.race;
  return j;
}

// ---- decoding (lenient about keys, strict about types) ----

struct DecodeError {};

// Folds ASCII letters only, so "RTTMS" equals "rttMs" while bytes outside A-Z have to match
// exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for `key`: an exact match, else one that differs in case only;
// nullptr when absent or null.
const json* member(const json& obj, std::string_view key) {
  // The value must be an object, because key() throws on iterators of other types; callers check
  // this first. An exact match wins even when it is null, and then counts as absent. Among names
  // that differ only in case the last in sorted order is taken, as the loop does not stop: of
  // "TAG" and "Tag" that is "Tag".
  auto it = obj.find(std::string(key));
  const json* found = it != obj.end() ? &*it : nullptr;
  if (!found) {
    for (auto m = obj.begin(); m != obj.end(); ++m) {
      if (equalFold(m.key(), key)) found = &m.value();
    }
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

void need(bool ok) {
  if (!ok) throw DecodeError{};
}

// Like the other readers, leaves `out` untouched when the member is absent or null, so the
// struct's default stays.
void readText(const json& obj, std::string_view key, std::string& out) {
  if (const json* v = member(obj, key)) {
    need(v->is_string());
    out = v->get<std::string>();
  }
}

void readInt(const json& obj, std::string_view key, int64_t& out) {
  if (const json* v = member(obj, key)) {
    need(v->is_number_integer());
    // The parser stores non-negative integers as unsigned, so a value such as 9223372036854775808
    // passes the integer test but does not fit int64_t; it is refused here instead of turning
    // negative. A number written as 5.0 is a float and already fails the test above.
    if (v->is_number_unsigned()) need(v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
    out = v->get<int64_t>();
  }
}

void readBool(const json& obj, std::string_view key, bool& out) {
  if (const json* v = member(obj, key)) {
    need(v->is_boolean());
    out = v->get<bool>();
  }
}

// Returns nullptr for an absent or null member and throws for any other type, so callers need only
// test the pointer.
const json* getObject(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v) need(v->is_object());
  return v;
}

const json* getArray(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v) need(v->is_array());
  return v;
}

rdRoute decodeRoute(const json& j) {
  need(j.is_object());
  rdRoute r;
  readText(j, "protocol", r.protocol);
  readText(j, "name", r.name);
  readText(j, "server", r.server);
  readText(j, "reason", r.reason);
  if (const json* v = member(j, "rttMs")) {
    // Negative numbers are stored as signed and fail the first test; 70000 passes it but exceeds
    // what uint16_t holds. The range check must come before the cast, which would otherwise cut
    // 70000 to 4464.
    need(v->is_number_unsigned() && v->get<uint64_t>() <= 65535);
    r.rttMs = static_cast<uint16_t>(v->get<uint64_t>());
  }
  return r;
}

rdSel decodeSel(const json& j) {
  rdSel s;
  readInt(j, "v", s.v);
  readText(j, "mode", s.mode);
  readText(j, "udp", s.udp);
  readInt(j, "raceMs", s.raceMs);
  readInt(j, "touched", s.touched);
  if (const json* a = getArray(j, "req")) {
    for (const auto& e : *a) {
      // A null element becomes an empty string and is not skipped, so the list keeps its length
      // and positions.
      need(e.is_string() || e.is_null());
      s.req.push_back(e.is_null() ? std::string() : e.get<std::string>());
    }
  }
  if (const json* a = getArray(j, "dropped")) {
    for (const auto& e : *a) {
      rdSelDrop d;
      // A null element still adds an entry with default values; the same goes for "legs" and "sw"
      // below.
      if (!e.is_null()) {
        need(e.is_object());
        readText(e, "tag", d.tag);
        readText(e, "why", d.why);
      }
      s.dropped.push_back(std::move(d));
    }
  }
  readBool(j, "off", s.off);
  readInt(j, "mis", s.mis);
  if (const json* a = getArray(j, "legs")) {
    for (const auto& e : *a) {
      rdSelLeg l;
      if (!e.is_null()) {
        need(e.is_object());
        readText(e, "tag", l.tag);
        readText(e, "kind", l.kind);
        readText(e, "st", l.st);
        readText(e, "why", l.why);
        readInt(e, "rttMs", l.rttMs);
      }
      s.legs.push_back(std::move(l));
    }
  }
  if (const json* a = getArray(j, "sw")) {
    for (const auto& e : *a) {
      rdSelSwitch w;
      if (!e.is_null()) {
        need(e.is_object());
        readInt(e, "t", w.t);
        readText(e, "from", w.from);
        readText(e, "to", w.to);
        readText(e, "why", w.why);
      }
      s.sw.push_back(std::move(w));
    }
  }
  return s;
}

rdDbg decodeDbg(const json& j) {
  rdDbg d;
  if (const json* m = getObject(j, "err")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      need(it->is_string() || it->is_null());
      d.err[it.key()] = it->is_null() ? std::string() : it->get<std::string>();
    }
  }
  if (const json* m = getObject(j, "udpMs")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      need(it->is_number_integer() || it->is_null());
      d.udpMs[it.key()] = it->is_null() ? 0 : it->get<int64_t>();
    }
  }
  readText(j, "race", d.race);
  return d;
}

}  // namespace

std::string encodeRouteDecision(const routeDecision& d) {
  ojson j = ojson::object();
  j["chosen"] = routeObj(d.chosen);
  j["alternatives"] = ojson::array();
  for (const auto& a : d.alternatives) j["alternatives"].push_back(routeObj(a));
  if (d.sel) j["sel"] = selObj(*d.sel);
  if (d.dbg) j["dbg"] = dbgObj(*d.dbg);
  return jsonText(j);
}

base::Result<routeDecision> decodeRouteDecision(std::string_view text) {
  // The last argument turns parser exceptions off, so malformed text comes back as a discarded
  // value to be tested.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::NewError("route decision: invalid JSON");
  routeDecision d;
  // The bare text "null" is accepted and gives a decision with every field at its default.
  if (j.is_null()) return d;
  try {
    need(j.is_object());
    if (const json* c = member(j, "chosen")) d.chosen = decodeRoute(*c);
    if (const json* a = getArray(j, "alternatives")) {
      for (const auto& e : *a) d.alternatives.push_back(e.is_null() ? rdRoute{} : decodeRoute(e));
    }
    if (const json* s = getObject(j, "sel")) d.sel = decodeSel(*s);
    if (const json* g = getObject(j, "dbg")) d.dbg = decodeDbg(*g);
  } catch (const DecodeError&) {
    return base::NewError("route decision: a member has the wrong type");
  }
  return d;
}

void SetLastRouteDecision(const routeDecision& d) {
  // Returning here keeps the file from an earlier decision; it is neither emptied nor removed.
  if (d.chosen.protocol.empty()) return;
  (void)writeStateFileNoFollow(stateFilePath(kRouteDecisionName), encodeRouteDecision(d), stateFileMode);
}

std::string ReadLastRouteDecision() {
  auto data = readStateFileNoFollow(stateFilePath(kRouteDecisionName), kRouteDecisionReadLimit);
  return data ? *data : std::string();
}

void ClearRouteDecision() { (void)::unlink(stateFilePath(kRouteDecisionName).c_str()); }

std::string routeDecisionForReport(std::string_view text) {
  // The text search comes first so that a document without the member is neither parsed nor
  // encoded again, which would change its white space.
  if (text.find("\"dbg\":") == std::string_view::npos) return std::string(text);
  auto d = decodeRouteDecision(text);
  if (!d || !d->dbg) return std::string(text);
  // Encoding writes only the members the structs know, so unknown ones in the input disappear
  // together with "dbg".
  d->dbg.reset();
  return encodeRouteDecision(*d);
}

}  // namespace config
