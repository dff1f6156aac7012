// Preparing a served options document before an instance starts: the
// node's ClientHello extras stamped into the uTLS blocks, the hysteria2 wire
// settings pinned, experimental settings a served document must not control
// removed, unsupported components and ignored DNS routing noted, the DNS
// block replaced by the core's own resolver and routing marks dropped.
//
// Every step works on the document as a generic JSON map and passes a
// document it cannot read on unchanged: the typed decoding names the fault.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "core/config/liveness/memguard.h"
#include "core/config/routelog/routelog.h"
#include "core/config/singbox/sb_prepare.h"
#include "core/config/singbox/sb_core.h"
#include "platform/singbox/groups.h"
#include "platform/singbox/registry.h"

namespace config {

using nlohmann::json;

namespace {

// Applied to the trimmed capture in stampUTLSExtras. A capture of exactly 131072 chars still
// passes; one char more and the whole capture is dropped, not cut short.
constexpr size_t kClientHelloRawCap = 131072;
// 2 MiB per stream, with 6 MiB per connection below. The note text in pinSingboxWireDefaultsFor
// spells out both sizes, so change them together.
constexpr uint64_t kHy2StreamWindow = 2097152;
constexpr uint64_t kHy2ConnWindow = 6291456;
// 40 MiB, compared with memValveCeiling in singboxPinsHy2Windows. A ceiling exactly this large
// still counts as small.
constexpr int64_t kSmallMemoryCeiling = 41943040;
constexpr std::chrono::nanoseconds kMinHopInterval = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kMinNTPInterval = std::chrono::minutes(30);

std::string sbpLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string sbpTrim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The keys of `obj` equal to `key` without regard to case, in sorted order
// (the map's own order).
std::vector<std::string> sbpSpellings(const json& obj, std::string_view key) {
  // Returns copies of the keys, not iterators, so callers can erase from the object while they
  // loop over the result.
  std::vector<std::string> out;
  const std::string want = sbpLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (sbpLower(it.key()) == want) out.push_back(it.key());
  return out;
}

// The exact key, else one equal to it without regard to case.
const json* sbpGetFold(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact key wins. Otherwise the first spelling in sort order is used, and capitals sort
  // before small letters: with "DNS" and "Dns" both present, "DNS" is read.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  auto s = sbpSpellings(obj, key);
  return s.empty() ? nullptr : &obj[s.front()];
}

// A missing key (null pointer) and a value that is not text both read as "", so callers can pass a
// lookup result straight in.
std::string sbpText(const json* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

// The debug format adds the quotes and escapes control characters, so a line break inside a served
// tag cannot split a log line.
std::string sbpQuote(std::string_view s) { return fmt::format("{:?}", s); }

bool sbpIsQUICType(std::string_view t) { return t == "hysteria2" || t == "tuic" || t == "hysteria"; }

// A duration text below the platform's floor (and above zero).
bool sbpDurationBelow(const json& v, std::chrono::nanoseconds floor) {
  if (!v.is_string()) return false;
  // Text that does not parse gives false, as do zero and negative durations, so callers leave
  // those values as served. With a 5s floor, "3s" gives true while "5s" and "0s" give false.
  auto d = singbox::ParseDurationText(v.get<std::string>());
  return d && d->count() >= 1 && *d < floor;
}

// A memory size as the platform reads one: a number of bytes, or a text of
// a number and a unit (B, KB/KiB, MB/MiB, GB/GiB).
std::optional<uint64_t> sbpMemorySize(const json& v) {
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // one above the int64 range would turn negative if read as signed.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The round trip through an integer rejects fractions: 1.5 becomes 1, which differs from 1.5,
    // so no size is returned.
    if (d < 0 || d != static_cast<double>(static_cast<uint64_t>(d))) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = sbpTrim(v.get<std::string>());
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // At least one leading digit is required, which rules out "" and "-5". Up to 18 digits always
  // fit in 64 bits, so std::stoull below cannot throw.
  if (i == 0 || i > 18) return std::nullopt;
  uint64_t n = std::stoull(s.substr(0, i));
  // For "2 MB" the digits give 2 and the rest becomes "mb", so the result is 2 * 1048576 =
  // 2097152. "1.5mb" leaves ".5mb", which matches no unit and yields nothing.
  std::string unit = sbpLower(sbpTrim(s.substr(i)));
  static const std::pair<const char*, uint64_t> kUnits[] = {
    {"", 1},          {"b", 1},          {"kb", 1ull << 10}, {"kib", 1ull << 10}, {"k", 1ull << 10},
    {"mb", 1ull << 20}, {"mib", 1ull << 20}, {"m", 1ull << 20}, {"gb", 1ull << 30}, {"gib", 1ull << 30},
    {"g", 1ull << 30}};
  for (const auto& [u, mul] : kUnits)
    if (unit == u) return n * mul;
  return std::nullopt;
}

void sbpNote(const std::function<void(std::string)>& sink, std::string note) {
  // Calling an empty std::function throws, so a caller that wants no notes may pass an empty sink.
  if (sink) sink(std::move(note));
}

}  // namespace

// Returns the document together with a report of what was done. The text is re-encoded only if
// some outbound changed; otherwise the caller gets back the same bytes it passed in.
std::pair<std::string, utlsStampResult> stampUTLSExtras(std::string document, std::string raw, bool disablePQ) {
  utlsStampResult rep;
  raw = sbpTrim(raw);
  if (raw.size() > kClientHelloRawCap) {
    rep.notes.push_back(
      fmt::format("client_hello_raw ignored: {} chars exceeds the {}-char cap", raw.size(), kClientHelloRawCap));
    raw.clear();
  }
  if (document.empty()) return {std::move(document), std::move(rep)};
  // With exceptions turned off, a parse failure yields a discarded value. That is not an object,
  // so the next check covers both broken JSON and a top-level list or scalar.
  json doc = json::parse(document, nullptr, false);
  if (!doc.is_object()) return {std::move(document), std::move(rep)};
  if (auto outs = doc.find("outbounds"); outs != doc.end() && outs->is_array()) {
    for (auto& o : *outs) {
      if (!o.is_object()) continue;
      auto tls = o.find("tls");
      if (tls == o.end() || !tls->is_object()) continue;
      // QUIC outbounds lose both blocks and skip the stamping below, because they run on the
      // standard TLS stack. One that had neither block is not counted as stripped.
      if (sbpIsQUICType(sbpText(o.contains("type") ? &o["type"] : nullptr))) {
        if (tls->contains("utls") || tls->contains("reality")) {
          tls->erase("utls");
          tls->erase("reality");
          ++rep.stripped;
        }
        continue;
      }
      auto u = tls->find("utls");
      // The extras go only into a utls block that was served. None is created here, so an outbound
      // without one keeps its plain TLS settings.
      if (u == tls->end() || !u->is_object()) continue;
      bool set = false;
      if (!raw.empty()) {
        (*u)["client_hello_raw"] = raw;
        set = true;
      }
      if (disablePQ) {
        (*u)["disable_pq"] = true;
        set = true;
      }
      // Counts outbounds, not settings: one that receives both client_hello_raw and disable_pq
      // adds 1.
      if (set) ++rep.applied;
    }
  }
  if (rep.applied > 0 || rep.stripped > 0) {
    // dump throws on text that is not valid UTF-8. The parser has already refused such bytes in
    // the document, but the capture arrives separately and can bring them in. The assignment
    // happens after dump returns, so on a throw `document` still holds the served text.
    try {
      document = doc.dump();
    } catch (...) {
      rep.notes.push_back("client_hello_raw could not be stamped (re-encode failed) — using the config as served");
    }
  } else if (!raw.empty()) {
    rep.notes.push_back(
      "client_hello_raw was served but NO outbound has tls.utls — capture ignored (uTLS must be enabled in the config)");
  }
  return {std::move(document), std::move(rep)};
}

// Makes the edits on the JSON map and collects a note for those the log should explain. The memory
// decision comes in as pinWindows, so this function itself does not depend on the process's memory
// ceiling.
std::pair<std::string, std::vector<std::string>> pinSingboxWireDefaultsFor(std::string document, bool pinWindows) {
  std::vector<std::string> notes;
  json doc = json::parse(document, nullptr, false);
  if (!doc.is_object()) return {std::move(document), notes};
  bool changed = false;
  std::vector<std::string> refusedOptIns;
  int windowed = 0;
  // Keys are matched without regard to case throughout this function, and all spellings are
  // handled, so a second spelling such as "Outbounds" cannot carry settings past these edits.
  for (const auto& outsKey : sbpSpellings(doc, "outbounds")) {
    json& outs = doc[outsKey];
    if (!outs.is_array()) continue;
    for (auto& o : outs) {
      if (!o.is_object()) continue;
      std::string tag;
      // The tag is used only in notes; a missing or non-text tag shows up there as "".
      if (auto t = sbpSpellings(o, "tag"); !t.empty()) tag = sbpText(&o[t.front()]);
      bool hy2 = false;
      // If both "Type" and "type" are present, one of them saying hysteria2 is enough for the wire
      // settings to apply. The value itself is compared exactly.
      for (const auto& k : sbpSpellings(o, "type"))
        if (o[k].is_string() && o[k].get<std::string>() == "hysteria2") hy2 = true;
      if (hy2) {
        auto parrot = sbpSpellings(o, "disable_chrome_parrot");
        // Nothing is rewritten only when there is a single, exactly spelled key that is already
        // true. A lone "Disable_Chrome_Parrot": true is respelled without a note, as it asked for
        // the same thing.
        const bool asWanted = parrot.size() == 1 && parrot[0] == "disable_chrome_parrot" &&
                              o["disable_chrome_parrot"].is_boolean() && o["disable_chrome_parrot"].get<bool>();
        if (!asWanted) {
          bool refused = false;
          for (const auto& k : parrot) {
            // A served value other than true counts as a refused opt-in and is reported below. An
            // absent key leaves this loop empty, so the setting is then added silently.
            if (!(o[k].is_boolean() && o[k].get<bool>())) refused = true;
            o.erase(k);
          }
          o["disable_chrome_parrot"] = true;
          if (refused) refusedOptIns.push_back(sbpQuote(tag));
          changed = true;
        }
        if (pinWindows) {
          bool got = false;
          for (const auto& [key, value] : {std::pair<const char*, uint64_t>{"stream_receive_window", kHy2StreamWindow},
                                           {"connection_receive_window", kHy2ConnWindow}}) {
            auto sp = sbpSpellings(o, key);
            // The two windows are decided separately. If the stream window is served as "8 MB" and
            // the connection window is absent, the first stays and the second becomes 6291456. A
            // value that cannot be read also counts as served, which leaves it for the typed
            // decoding to report.
            if (std::any_of(sp.begin(), sp.end(), [&](const std::string& k) { return singboxHy2WindowServed(o[k]); }))
              continue;
            // Zero, null and odd spellings are cleared first, so exactly one key for this window
            // remains.
            for (const auto& k : sp) o.erase(k);
            o[key] = value;
            got = true;
          }
          if (got) {
            ++windowed;
            changed = true;
          }
        }
        for (const char* key : {"hop_interval", "hop_interval_max"}) {
          for (const auto& k : sbpSpellings(o, key)) {
            if (!sbpDurationBelow(o[k], kMinHopInterval)) continue;
            // The note quotes the served duration, so it has to be built before the value is
            // overwritten. Reading it as a string cannot fail here, because sbpDurationBelow
            // returns true for text only.
            notes.push_back(fmt::format("[hysteria2] outbound {} {} {} raised to 5s: the platform refuses a port-hop "
                                        "interval shorter than 5s",
                                        sbpQuote(tag), key, o[k].get<std::string>()));
            o[k] = "5s";
            changed = true;
          }
        }
        for (const auto& rk : sbpSpellings(o, "realm")) {
          if (!o[rk].is_object()) continue;
          for (const auto& pk : sbpSpellings(o[rk], "port_mapping")) {
            o[rk].erase(pk);
            notes.push_back(fmt::format("[hysteria2] realm.port_mapping removed from outbound {}: the client never asks "
                                        "the user's router for a UPnP / NAT-PMP port mapping",
                                        sbpQuote(tag)));
            changed = true;
          }
        }
      }
      // Runs for outbounds of any type, not just hysteria2. An empty engine or exactly "go" is
      // kept; other text, "Go" included, is removed.
      for (const auto& tk : sbpSpellings(o, "tls")) {
        if (!o[tk].is_object()) continue;
        for (const auto& ek : sbpSpellings(o[tk], "engine")) {
          const json& v = o[tk][ek];
          if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>() == "go") continue;
          // `v` refers into the document and dangles once the key is erased, so the note must be
          // finished before the erase.
          notes.push_back(fmt::format("[utls] tls.engine {} removed from outbound {}: the uTLS/REALITY fingerprint "
                                      "settings only run on the \"go\" engine",
                                      sbpQuote(v.get<std::string>()), sbpQuote(tag)));
          o[tk].erase(ek);
          changed = true;
        }
      }
    }
  }
  // Refusals are gathered into one note for the whole document, with the quoted tags joined by
  // commas.
  if (!refusedOptIns.empty()) {
    std::string tags;
    for (const auto& t : refusedOptIns) tags += (tags.empty() ? "" : ", ") + t;
    notes.push_back(fmt::format(
      "[hysteria2] Chrome parrot opt-in ignored: the opt-in is broken with the fingerprint library this client uses "
      "(served disable_chrome_parrot: false on outbound(s) {}; the platform's older handshake is used)",
      tags));
  }
  if (windowed > 0) {
    notes.push_back(fmt::format("[hysteria2] QUIC receive windows capped at 2 MiB/stream, 6 MiB/connection on {} "
                                "outbound(s): small memory budget (a served stream_receive_window / "
                                "connection_receive_window > 0 wins)",
                                windowed));
  }
  // Encoding again would reorder keys and change spacing, so an untouched document goes back as
  // the original text.
  if (!changed) return {std::move(document), notes};
  try {
    return {doc.dump(), notes};
  } catch (...) {
    return {std::move(document), notes};
  }
}

bool singboxPinsHy2Windows() {
  const int64_t ceiling = memValveCeiling();
  // Zero or a negative ceiling means no pinning, so the windows are then left to the served values
  // or the platform.
  return ceiling > 0 && ceiling <= kSmallMemoryCeiling;
}

std::pair<std::string, std::vector<std::string>> pinSingboxWireDefaults(std::string document) {
  return pinSingboxWireDefaultsFor(std::move(document), singboxPinsHy2Windows());
}

bool singboxHy2WindowServed(const json& v) {
  if (v.is_null()) return false;
  auto n = sbpMemorySize(v);
  // "Served" means not null and not zero: "0 MB" reads as 0 and gives false. A size that cannot be
  // read gives true, so pinning does not overwrite a faulty value and hide it.
  return !n || *n != 0;
}

// The flag is true only when the returned text really lacks the removed keys; if encoding fails,
// the input comes back with false.
std::pair<std::string, bool> singboxSanitizeExperimental(std::string document) {
  json doc = json::parse(document, nullptr, false);
  if (!doc.is_object()) return {std::move(document), false};
  bool removed = false;
  for (const auto& ek : sbpSpellings(doc, "experimental")) {
    json& ex = doc[ek];
    if (!ex.is_object()) continue;
    bool here = false;
    for (const char* key : {"debug", "cache_file"})
      for (const auto& k : sbpSpellings(ex, key)) {
        ex.erase(k);
        here = true;
      }
    // An experimental block that held neither key is left alone, even if it was served empty. One
    // emptied by this removal is dropped whole.
    if (!here) continue;
    removed = true;
    // `ex` refers to the value being erased, so it must not be used after this line.
    if (ex.empty()) doc.erase(ek);
  }
  if (!removed) return {std::move(document), false};
  try {
    return {doc.dump(), true};
  } catch (...) {
    return {std::move(document), false};
  }
}

// Only reports: the result is a list of notes and the document is not changed. An empty list can
// also mean that the document was malformed, so it does not prove that the components are
// supported.
std::vector<std::string> singboxUnsupportedFeatures(std::string_view document) {
  json doc = json::parse(document, nullptr, false);
  if (!doc.is_object()) return {};
  static const std::pair<const char*, const char*> kKinds[] = {{"inbounds", "inbound"},
                                                               {"outbounds", "outbound"},
                                                               {"endpoints", "endpoint"},
                                                               {"services", "service"},
                                                               {"certificate_providers", "certificate_provider"}};
  // The whole view decodes first: a list that is not a list of objects
  // with text type and tag gives no notes at all.
  for (const auto& [key, kind] : kKinds) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_array()) return {};
    for (const auto& e : *it) {
      if (!e.is_object()) return {};
      for (const char* f : {"type", "tag"})
        if (e.contains(f) && !e[f].is_string() && !e[f].is_null()) return {};
    }
  }
  auto ex = doc.find("experimental");
  // An experimental value of the wrong kind also suppresses the notes already due for the lists,
  // which is why this check comes before the second loop.
  if (ex != doc.end() && !ex->is_null() && !ex->is_object()) return {};

  const auto reg = singbox::DefaultRegistries();
  std::vector<std::string> notes;
  for (const auto& [key, kind] : kKinds) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    std::vector<std::string> allowed = reg->Types(kind);
    for (const auto& e : *it) {
      std::string type = sbpText(e.contains("type") ? &e["type"] : nullptr);
      // A missing type reads as "" and is looked up like any other, so it is reported unless the
      // registry lists an empty name.
      if (std::find(allowed.begin(), allowed.end(), type) != allowed.end()) continue;
      std::string tag = sbpText(e.contains("tag") ? &e["tag"] : nullptr);
      notes.push_back(fmt::format(
        "{} {} (type {}) is not part of this client's proxy platform (registered {} types: {}) — the config is rejected",
        kind, sbpQuote(tag), type, kind, allowed.empty() ? std::string("none") : fmt::format("{}", fmt::join(allowed, ", "))));
    }
  }
  if (ex != doc.end() && ex->is_object()) {
    for (const char* k : {"clash_api", "v2ray_api"})
      if (ex->contains(k))
        notes.push_back(fmt::format("experimental.{} is not part of this client's proxy platform — the config is rejected", k));
  }
  return notes;
}

// Decides by the rule's action. None or "route" needs an outbound tag from directTags; "bypass"
// also counts with no outbound at all; "direct" counts by itself. Other actions give false.
// Actions are trimmed and lowercased, while tags must match exactly.
bool sbRuleTargetsDirect(const json& rule, const std::set<std::string>& directTags) {
  const std::string action = sbpLower(sbpTrim(sbpText(rule.contains("action") ? &rule["action"] : nullptr)));
  const std::string target = sbpText(rule.contains("outbound") ? &rule["outbound"] : nullptr);
  if (action.empty() || action == "route") return directTags.count(target) > 0;
  if (action == "bypass") return target.empty() || directTags.count(target) > 0;
  return action == "direct";
}

namespace {

// A key's values: a list, or a single value as a list of one; empty when
// not given.
std::vector<json> sbpValues(const json& rule, const char* key) {
  // An empty list comes out the same as a missing key, so callers treat both as "no such
  // condition".
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) return {};
  if (it->is_array()) return std::vector<json>(it->begin(), it->end());
  return {*it};
}

// ifEmpty fills the open side of a range: "1000:" ends at 65535 and ":53" starts at 0. The
// five-character limit keeps std::stoul in range, and the check after it refuses values such as
// 70000.
std::optional<uint16_t> sbpU16(std::string_view s, uint16_t ifEmpty) {
  if (s.empty()) return ifEmpty;
  if (s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned long v = std::stoul(std::string(s));
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

// Tells whether a rule's conditions would match DNS traffic. Within a kind of condition one match
// is enough, and port and port_range count as one kind; protocol and network must then agree as
// well.
bool sbRuleCarriesDNS(const json& rule, int depth) {
  // Logical rules nest, so this bounds the recursion on a served document: sub-rules more than 8
  // levels down are not looked at.
  if (depth > 8 || !rule.is_object()) return false;
  const bool invert = rule.contains("invert") && rule["invert"].is_boolean() && rule["invert"].get<bool>();
  if (sbpLower(sbpTrim(sbpText(rule.contains("type") ? &rule["type"] : nullptr))) == "logical") {
    for (const auto& sub : sbpValues(rule, "rules"))
      if (sub.is_object() && sbRuleCarriesDNS(sub, depth + 1)) return true;
    return false;
  }
  const auto ports = sbpValues(rule, "port");
  const auto ranges = sbpValues(rule, "port_range");
  const auto protocols = sbpValues(rule, "protocol");
  // A rule with none of these conditions, for example one on domains alone, says nothing specific
  // about DNS and gives false before invert is considered.
  if (ports.empty() && ranges.empty() && protocols.empty()) return false;
  bool carries = true;
  if (!ports.empty() || !ranges.empty()) {
    carries = false;
    for (const auto& p : ports)
      if (p.is_number() && p.get<double>() == 53) carries = true;
    for (const auto& r : ranges) {
      if (!r.is_string()) continue;
      const std::string s = r.get<std::string>();
      size_t colon = s.find(':');
      if (colon == std::string::npos) continue;
      auto a = sbpU16(std::string_view(s).substr(0, colon), 0);
      auto b = sbpU16(std::string_view(s).substr(colon + 1), 65535);
      // "50:60" matches because 50 <= 53 <= 60. A side that is not a port number leaves its
      // optional empty and the range is skipped.
      if (a && b && *a <= 53 && 53 <= *b) carries = true;
    }
  }
  if (!protocols.empty()) {
    bool dns = false;
    for (const auto& p : protocols)
      if (p.is_string() && sbpLower(sbpTrim(p.get<std::string>())) == "dns") dns = true;
    carries = carries && dns;
  }
  if (const auto nets = sbpValues(rule, "network"); !nets.empty()) {
    bool ok = false;
    for (const auto& n : nets) {
      const std::string t = n.is_string() ? sbpLower(n.get<std::string>()) : "";
      if (t == "tcp" || t == "udp") ok = true;
    }
    carries = carries && ok;
  }
  // Invert flips the result: port 443 inverted covers port 53 and gives true, while port 53
  // inverted gives false.
  return carries != invert;
}

// Collects the tags of direct outbounds first, then counts the route rules and DNS servers that
// point at them. Each group yields at most one note with its count, and the document stays as it
// is.
std::vector<std::string> singboxDNSDirectNotes(std::string_view document) {
  json doc = json::parse(document, nullptr, false);
  if (!doc.is_object()) return {};
  std::set<std::string> direct;
  if (const json* outs = sbpGetFold(doc, "outbounds"); outs && outs->is_array()) {
    for (const auto& o : *outs) {
      if (!o.is_object()) continue;
      if (sbpLower(sbpTrim(sbpText(sbpGetFold(o, "type")))) != "direct") continue;
      // Empty tags must stay out of the set. A rule without an outbound and a server without a
      // detour both read as "", and would otherwise be counted as direct.
      if (std::string tag = sbpText(sbpGetFold(o, "tag")); !tag.empty()) direct.insert(tag);
    }
  }
  std::vector<std::string> notes;
  if (const json* route = sbpGetFold(doc, "route"); route && route->is_object()) {
    if (const json* rules = sbpGetFold(*route, "rules"); rules && rules->is_array()) {
      int n = 0;
      for (const auto& r : *rules)
        if (r.is_object() && sbRuleTargetsDirect(r, direct) && sbRuleCarriesDNS(r, 0)) ++n;
      if (n > 0)
        notes.push_back(fmt::format(
          "[singbox] ignored {} served route rule(s) that send DNS (port 53 / port_range / protocol dns) to a direct "
          "outbound: this client never routes by route.rules — every flow, the user's DNS included, goes through "
          "route.final",
          n));
    }
  }
  if (const json* dns = sbpGetFold(doc, "dns"); dns && dns->is_object()) {
    if (const json* servers = sbpGetFold(*dns, "servers"); servers && servers->is_array()) {
      int n = 0;
      for (const auto& s : *servers)
        if (s.is_object() && direct.count(sbpText(sbpGetFold(s, "detour")))) ++n;
      if (n > 0)
        notes.push_back(fmt::format(
          "[singbox] ignored {} served dns server(s) that detour to a direct outbound: the client replaces the dns "
          "block with its own resolver, which only resolves server hostnames — the user's DNS goes through route.final",
          n));
    }
  }
  return notes;
}

void dropRouteDefaultMark(json& route, const std::function<void(std::string)>& note) {
  if (!route.is_object() || !route.contains("default_mark")) return;
  route.erase("default_mark");
  sbpNote(note, "[route] dropped the backend's route.default_mark: the client marks its own sockets so they leave "
                "outside the tunnel, and a served mark would replace that");
}

void stripOutboundRoutingMarks(json& doc, const std::function<void(std::string)>& note) {
  const auto dropped = [&](const std::string& what) {
    sbpNote(note, fmt::format("[route] dropped routing_mark from {}: the client marks its own sockets so they leave "
                              "outside the tunnel, and a served mark would replace that",
                              what));
  };
  for (const char* key : {"outbounds", "endpoints"}) {
    auto list = doc.find(key);
    if (list == doc.end() || !list->is_array()) continue;
    // The list name without its last letter names the entry in the note: "outbounds" gives
    // "outbound".
    const std::string kind = std::string(key).substr(0, std::string_view(key).size() - 1);
    for (auto& e : *list) {
      if (!e.is_object() || !e.contains("routing_mark")) continue;
      e.erase("routing_mark");
      dropped(kind + " " + sbpQuote(sbpText(e.contains("tag") ? &e["tag"] : nullptr)));
    }
  }
  if (auto ntp = doc.find("ntp"); ntp != doc.end() && ntp->is_object() && ntp->contains("routing_mark")) {
    ntp->erase("routing_mark");
    dropped("the ntp block");
  }
}

// The last JSON step of singboxPipelineJSON. Unlike the steps before it, it returns an error for a
// document that is not a JSON object instead of passing it on.
base::Result<std::string> injectDefaultDNSNotes(std::string_view document, const std::function<void(std::string)>& note) {
  json doc = json::parse(document, nullptr, false);
  if (doc.is_discarded()) return base::Wrap("inject dns", base::NewError("the document is not JSON"));
  if (!doc.is_object()) return base::Wrap("inject dns", base::NewError("the document is not a JSON object"));
  // Replaces the served dns block as a whole; nothing is merged. The tag "dns-default" must match
  // the resolver named in the route below, or that reference points at no server.
  doc["dns"] = {{"servers", json::array({{{"type", "udp"}, {"tag", "dns-default"}, {"server", "1.1.1.1"}}})}};
  // Works on a copy, so the result has to be stored back into the document at the end. A missing
  // route, or one that is not an object, starts out empty.
  json route = doc.contains("route") && doc["route"].is_object() ? doc["route"] : json::object();
  route["default_domain_resolver"] = {{"server", "dns-default"}};
  dropRouteDefaultMark(route, note);
  stripOutboundRoutingMarks(doc, note);
  doc["route"] = std::move(route);
  return doc.dump();
}

// The typed counterpart of the window pinning done on the JSON. Zero stands for "not set", so a
// served size above zero is kept, and the two fields are filled independently.
bool singboxCapHy2QUICWindows(singbox::Hysteria2Outbound& o, bool pinWindows) {
  if (!pinWindows) return false;
  bool filled = false;
  if (o.streamReceiveWindow == 0) {
    o.streamReceiveWindow = kHy2StreamWindow;
    filled = true;
  }
  if (o.connectionReceiveWindow == 0) {
    o.connectionReceiveWindow = kHy2ConnWindow;
    filled = true;
  }
  return filled;
}

// Applies the same limits again to the decoded options, whatever spelling the keys had in the
// text. The result tells only whether cache_file or debug was removed; changes to ntp and the
// outbounds are made without being reported.
bool singboxEnforceTypedOptions(singbox::Options* o) {
  if (!o) return false;
  bool stripped = false;
  if (o->experimental.is_object()) {
    for (const char* k : {"cache_file", "debug"})
      if (o->experimental.erase(k) > 0) stripped = true;
    if (o->experimental.empty()) o->experimental = nullptr;
  }
  if (o->ntp) {
    // Time sync may run but is never allowed to set the system clock. The interval gets a floor of
    // 30 minutes: "5m" becomes "30m", while zero or text that does not parse is left alone.
    o->ntp->writeToSystem = false;
    auto iv = singbox::ParseDurationText(o->ntp->interval);
    if (iv && iv->count() >= 1 && *iv < kMinNTPInterval) o->ntp->interval = "30m";
  }
  const bool pin = singboxPinsHy2Windows();
  auto clearEngine = [](std::optional<singbox::TLSOptions>& t) {
    if (t && !t->engine.empty() && t->engine != "go") t->engine.clear();
  };
  for (auto& out : o->outbounds) {
    if (out.type == "vless") {
      clearEngine(out.As<singbox::VLESSOutbound>()->tls);
    } else if (out.type == "hysteria2") {
      auto* h = out.As<singbox::Hysteria2Outbound>();
      clearEngine(h->tls);
      // The text is wrapped in a JSON value so that the check used for the document applies here
      // too. An empty interval is not raised.
      for (std::string* iv : {&h->hopInterval, &h->hopIntervalMax})
        if (sbpDurationBelow(json(*iv), kMinHopInterval)) *iv = "5s";
      h->disableChromeParrot = true;
      singboxCapHy2QUICWindows(*h, pin);
    }
  }
  return stripped;
}

void logUTLSStamp(const utlsStampResult& r) {
  if (r.applied > 0) appendRouteLog(fmt::format("[utls] backend fingerprint settings applied to {} outbound(s)", r.applied));
  if (r.stripped > 0)
    appendRouteLog(fmt::format("[utls] uTLS/REALITY removed from {} QUIC outbound(s) (hysteria2 and tuic run the "
                               "standard TLS stack)",
                               r.stripped));
  for (const auto& n : r.notes) appendRouteLog("[utls] " + n);
  for (const auto& n : r.unsupported) appendRouteLog("[singbox] " + n);
  // Route notes already start with their own prefix, such as [hysteria2] or [route], so none is
  // added here.
  for (const auto& n : r.routeNotes) appendRouteLog(n);
  if (r.strippedDebug)
    appendRouteLog(
      "[singbox] experimental.debug / experimental.cache_file REMOVED from the served config — a remote configuration "
      "may not start a profiling listener in the tunnel process, move this client's memory limit, or name a file for "
      "the platform to delete and recreate");
}

}  // namespace config

namespace config {

// Runs the steps in a fixed order and gathers their notes in one report. An error from the first
// or last step returns early and leaves *report untouched. Unsupported components do not stop it:
// they are only recorded for the caller.
base::Result<std::string> singboxPipelineJSON(const ConfigNode& node, utlsStampResult* report) {
  auto text = singboxConfigToJSON(node);
  if (!text) return text.error();
  const xrayUTLSExtras extras = utlsExtrasFrom(node);
  auto stamped = stampUTLSExtras(std::move(*text), extras.raw, extras.disablePQ);
  std::string doc = std::move(stamped.first);
  utlsStampResult rep = std::move(stamped.second);
  auto [pinned, pinNotes] = pinSingboxWireDefaults(std::move(doc));
  rep.routeNotes = std::move(pinNotes);
  auto [clean, removed] = singboxSanitizeExperimental(std::move(pinned));
  rep.strippedDebug = removed;
  rep.unsupported = singboxUnsupportedFeatures(clean);
  // Must run before injectDefaultDNSNotes, which replaces the dns block whose servers are
  // inspected here.
  for (auto& n : singboxDNSDirectNotes(clean)) rep.routeNotes.push_back(std::move(n));
  auto out = injectDefaultDNSNotes(clean, [&rep](std::string n) { rep.routeNotes.push_back(std::move(n)); });
  if (!out) return out.error();
  // The note sink above holds a reference to `rep`, so the report is moved out only after the
  // injection has finished. A caller that does not need it passes null.
  if (report) *report = std::move(rep);
  return out;
}

}  // namespace config
