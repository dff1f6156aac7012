/*
 * Repairs XHTTP transport settings in a decoded engine configuration and explains each kind of
 * change in a note. One pass walks the whole document for unusable download settings, another
 * fixes blocks, post sizes and mux per outbound, and a third follows each leg into its nested
 * download legs. The outbound passes collect counts and tags while editing and build their notes
 * at the end, so a note covers many outbounds at once. The passes share no state except a
 * process-wide window setting, which only the window functions use.
 */
#include "core/config/xray/xhttp.h"

#include <atomic>

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/xray/fold.h"
#include "core/config/xray/strip.h"

namespace config {

namespace {

// 0 means not set. Atomic, so it can be set on one thread while another reads it.
std::atomic<int32_t> gXHTTPWindowKnob{0};

// The transport goes by two names, both accepted in any letter case.
bool isXHTTPNet(std::string_view n) {
  std::string l = xrayLower(n);
  return l == "xhttp" || l == "splithttp";
}

// Depth-first walk that erases each downloadSettings the engine could not dial: one that is not a
// mapping, has no usable address, or names another network. Notes are added in the order of the
// walk.
void dropDownloads(ConfigNode& v, std::vector<std::string>& notes, int depth) {
  if (depth > kXrayWalkDepth) return;
  if (v.IsList()) {
    for (auto& e : v.AsList()) dropDownloads(e, notes, depth + 1);
    return;
  }
  if (!v.IsMap()) return;
  // The keys are copied first because the loop erases members, which would invalidate an iteration
  // over the mapping itself.
  std::vector<std::string> keys;
  for (const auto& e : v.AsMap()) keys.push_back(e.first);
  for (const auto& k : keys) {
    // Looked up afresh each round, since an earlier erase may have moved the entries.
    ConfigNode* val = v.Find(k);
    if (!val) continue;
    if (!xrayKeyEqualFold(k, "downloadSettings")) {
      dropDownloads(*val, notes, depth + 1);
      continue;
    }
    if (!val->IsMap()) {
      v.Erase(k);
      notes.push_back(
          "dropped a malformed downloadSettings (the engine's XHTTP transport dereferences its destination "
          "unchecked; removed by the download-settings guard)");
      continue;
    }
    const ConfigNode* addr = val->Find("address");
    if (!addr || !addr->IsString() || xrayTrim(addr->AsString()).empty()) {
      v.Erase(k);
      notes.push_back(
          "dropped an addressless downloadSettings: the engine dereferences the missing destination unchecked, so "
          "it is a deterministic process abort on the first XHTTP dial");
      continue;
    }
    // A missing or non-text network reads as empty, which is not an XHTTP name, so such an entry
    // is dropped too and the note quotes an empty text.
    const ConfigNode* net = xrayGetFold(*val, "network");
    std::string served = net && net->IsString() ? net->AsString() : "";
    if (!isXHTTPNet(served)) {
      v.Erase(k);
      notes.push_back(fmt::format("dropped a downloadSettings whose network is {}, not xhttp: the engine takes the "
                                  "download leg's transport settings unchecked, so it is a deterministic process "
                                  "abort on the first XHTTP dial",
                                  goQuote(served)));
      continue;
    }
    // An entry that passes is still searched, because its own transport settings can hold another
    // downloadSettings.
    dropDownloads(*val, notes, depth + 1);
  }
}

// Counters summed over the settings objects of one guard run. They are not exclusive: "0-200000"
// raises both lowRaised and capped. A default written where no value was served counts as capped
// as well.
struct PostCounts {
  int lowRaised = 0, negative = 0, capped = 0;
};

// Brings one scMaxEachPostBytes into the range 1 to kXrayMaxEachPost, or fills in the maximum when
// `withDefault` is set and there is no usable value. Whatever is kept ends up under the exact
// spelling of the key.
void repairMaxEachPost(ConfigNode& obj, bool withDefault, PostCounts& counts) {
  // This takes the value out of `obj`, so every path that means to keep it has to Set it again.
  auto taken = xrayTakeFold(obj, "scMaxEachPostBytes");
  bool served = taken.has_value();
  xrayRange r = xrayInt32Range(served ? &*taken : nullptr);
  // A value that cannot be read as a range goes back unchanged and uncounted.
  if (served && !r.ok) {
    obj.Set("scMaxEachPostBytes", std::move(*taken));
    return;
  }
  bool changed = false;
  int64_t lo = r.low, hi = r.high;
  bool present = served;
  // A negative upper bound leaves no usable size, so the value is treated as absent from here on.
  if (present && hi < 0) {
    ++counts.negative;
    present = false;
    changed = true;
  }
  // Must come before the cap: 0-200000 becomes 200000-200000 here and 65536-65536 below. Raising
  // the lower bound afterwards would give the same size, but only because both steps end at the
  // upper bound.
  if (present && hi > 0 && lo <= 0) {
    lo = hi;
    ++counts.lowRaised;
    changed = true;
  }
  if (present && hi > kXrayMaxEachPost) {
    hi = kXrayMaxEachPost;
    // Keeps low <= high once the upper bound has come down.
    if (lo > kXrayMaxEachPost) lo = kXrayMaxEachPost;
    ++counts.capped;
    changed = true;
  }
  // An upper bound of 0 passes the checks above unchanged and is handled like a missing value.
  if (!present || hi == 0) {
    if (withDefault) {
      obj.Set("scMaxEachPostBytes", kXrayMaxEachPost);
      ++counts.capped;
      return;
    }
    // Without a default, a served 0 goes back as it was, while a dropped negative stays out.
    if (served && !changed) obj.Set("scMaxEachPostBytes", std::move(*taken));
    return;
  }
  // An untouched value returns in its served form, so a text range stays a text.
  if (!changed) {
    obj.Set("scMaxEachPostBytes", std::move(*taken));
  } else if (lo == hi) {
    obj.Set("scMaxEachPostBytes", lo);
  } else {
    // For example, 100-200000 is written as "100-65536".
    obj.Set("scMaxEachPostBytes", fmt::format("{}-{}", lo, hi));
  }
}

}  // namespace

// Stored unchecked; a negative value is read back as unset.
void setXrayXHTTPWindowKnob(int32_t bytes) { gXHTTPWindowKnob.store(bytes); }

// An explicit setting wins; otherwise low-memory mode gives 262144 bytes. A result of 0 means that
// no window of our own is asked for.
int32_t xrayXHTTPStreamWindow() {
  int32_t k = gXHTTPWindowKnob.load();
  if (k < 0) k = 0;
  if (k != 0) return k;
  return xrayLowMemory() ? 256 * 1024 : 0;
}

// Takes any document, not only one with outbounds, and edits it in place.
std::vector<std::string> xrayDropAddresslessDownloadSettings(ConfigNode& doc) {
  std::vector<std::string> notes;
  dropDownloads(doc, notes, 0);
  return notes;
}

// Handles each outbound in one visit and edits it in place. Entries that are not mappings, or have
// no streamSettings, are passed over.
std::vector<std::string> xrayGuardXHTTP(ConfigNode& cfg) {
  ConfigNode* obs = xrayOutbounds(cfg);
  if (!obs) return {};
  int added = 0;
  PostCounts counts;
  std::vector<std::string> muxTags;
  int muxCount = 0;
  for (auto& ob : obs->AsList()) {
    if (!ob.IsMap()) continue;
    ConfigNode* ss = xrayMap(ob, "streamSettings");
    if (!ss) continue;
    bool xhttp = isXHTTPNet(xrayText(*ss, "network"));
    // A null member counts as missing, so a block served as null is replaced by an empty one.
    auto holds = [&](std::string_view k) {
      const ConfigNode* v = ss->Find(k);
      return v && !v->IsNull();
    };
    // Done before the post-size loop so that the new block goes through it as well: an outbound
    // without REALITY gets its size limit in the same pass.
    if (xhttp && !holds("xhttpSettings") && !holds("splithttpSettings")) {
      ss->Set("xhttpSettings", ConfigNode::Map());
      ++added;
    }
    const bool reality = xrayEqualFoldASCII(xrayText(*ss, "security"), "reality");
    for (auto key : {"xhttpSettings", "splithttpSettings"}) {
      ConfigNode* block = xrayMap(*ss, key);
      if (!block) continue;
      const ConfigNode* mode = xrayGetFold(*block, "mode");
      std::string m = mode && mode->IsString() ? mode->AsString() : "";
      // A missing or "auto" mode is taken as packet-up unless the security is REALITY; an explicit
      // "packet-up" counts either way.
      bool packetUp = m == "packet-up" || ((m.empty() || m == "auto") && !reality);
      // Blocks on an outbound with another network still have a bad value repaired, but never gain
      // a default.
      bool withDefault = xhttp && packetUp;
      // With an "extra" object present, the default goes there and the outer block is only
      // repaired, so the limit is not written twice.
      if (xrayMap(*block, "extra")) {
        repairMaxEachPost(*block, false, counts);
        // "extra" is looked up again because repairing the block may have moved its entries.
        repairMaxEachPost(*xrayMap(*block, "extra"), withDefault, counts);
      } else {
        repairMaxEachPost(*block, withDefault, counts);
      }
    }
    if (xhttp) {
      if (ConfigNode* mux = xrayMap(ob, "mux")) {
        const ConfigNode* en = mux->Find("enabled");
        const ConfigNode* c = mux->Find("concurrency");
        // A missing, null, zero or positive concurrency is replaced. A negative one already has
        // the wanted effect, and a text is left as served.
        if (en && en->IsBool() && en->AsBool() && (!c || c->IsNull() || (c->IsNumber() && c->AsNumber() >= 0))) {
          mux->Set("concurrency", -1);
          ++muxCount;
          // Only the first six tags are kept for the note; muxCount still counts them all.
          if (muxTags.size() < 6) {
            const std::string& t = xrayText(ob, "tag");
            muxTags.push_back(t.empty() ? "(untagged)" : t);
          }
        }
      }
    }
  }
  std::vector<std::string> notes;
  if (added > 0) {
    notes.push_back(fmt::format(
        "added an empty xhttpSettings block to {} XHTTP outbound(s) that had none: the engine builds its transport "
        "defaults (xmux maxConnections 3) only for a block that exists, without one every flow rides a single "
        "connection that is never rotated and packet-up posts 1 MB bodies",
        added));
  }
  // The total is the sum of the two causes, which cannot both apply to one value: one needs a
  // negative upper bound, the other a positive one.
  if (counts.lowRaised + counts.negative > 0) {
    notes.push_back(fmt::format(
        "repaired {} scMaxEachPostBytes value(s) ({} with a lower bound <= 0 set to their upper bound, {} negative "
        "dropped): packet-up panics on a lower bound <= 0 (the engine's XHTTP dialer draws the post size from that "
        "range), a process abort on the first XHTTP dial",
        counts.lowRaised + counts.negative, counts.lowRaised, counts.negative));
  }
  if (counts.capped > 0) {
    notes.push_back(fmt::format(
        "capped scMaxEachPostBytes at {} on {} XHTTP settings block(s): a packet-up stream buffers that much uplink "
        "(1 MB by default = 8-15 MiB of heap per uploading stream)",
        kXrayMaxEachPost, counts.capped));
  }
  if (muxCount > 0) {
    notes.push_back(fmt::format(
        "mux on {} XHTTP outbound(s) ({}) set to concurrency -1 (XUDP-only): the engine's server allows only UDP "
        "inside Mux.Cool over XHTTP and closes the mux session on the first TCP stream; TCP rides one XHTTP stream "
        "per flow (xmux), xudpConcurrency is kept",
        muxCount, xrayJoin(muxTags, ", ")));
  }
  return notes;
}

// Reads every spelling of "mode" in the block together, since differently cased duplicates can sit
// side by side. A value that is not a text, or not a mode listed here, clears `known`, and callers
// then leave mode-dependent keys alone.
xrayXHTTPMode xrayGuardXHTTPMode(ConfigNode& block) {
  xrayXHTTPMode m;
  auto keys = xrayGuardKeys(block, "mode");
  int streamOne = 0;
  for (const auto& k : keys) {
    const ConfigNode* v = block.Find(k);
    // A null is skipped but still counts among the keys, so "stream-one" beside a null "Mode" is
    // one of two and does not make the block stream-one only.
    if (v->IsNull()) continue;
    if (!v->IsString()) {
      m.known = false;
      continue;
    }
    const std::string& s = v->AsString();
    if (s == "packet-up") {
      m.packetUp = true;
    } else if (s == "stream-one") {
      ++streamOne;
    } else if (!(s.empty() || s == "auto" || s == "stream-up")) {
      m.known = false;
    }
  }
  // A block without any mode key is not stream-one only, hence the test for empty keys.
  m.streamOneOnly = m.known && !keys.empty() && streamOne == static_cast<int>(keys.size());
  return m;
}

// A text is split at commas, so "h3" and ["h3"] read alike and "h3,h2" gives two entries. Nullopt
// means the value is neither a text nor a list made up of texts.
std::optional<std::vector<std::string>> xrayGuardALPN(const ConfigNode& v) {
  if (v.IsString()) return xraySplit(v.AsString(), ',');
  if (!v.IsList()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.AsList()) {
    if (!e.IsString()) return std::nullopt;
    out.push_back(e.AsString());
  }
  return out;
}

namespace {

// One list of leg labels per finding, filled by checkLeg across all outbounds. A leg can appear in
// several of them.
struct Hits {
  xrayGuardTags h3, keepAlive, placement, get, streamOne, http11;
};

// Fingerprints for which a lone http/1.1 is not reported, compared in lower case.
bool noALPNFingerprint(const std::string& fp) {
  std::string l = xrayLower(fp);
  return l == "unsafe" || l == "randomizednoalpn" || l == "hellorandomizednoalpn" || l == "hellogolang";
}

// Examines one leg and then its download legs by recursion. `label` names the leg in the notes and
// grows by a suffix at each level.
void checkLeg(Hits& hits, ConfigNode& ss, const std::string& label, int depth) {
  // Bounds the recursion through download legs nested in one another.
  if (depth > 16) return;
  // A leg on another network is left alone, together with everything nested in it.
  if (!isXHTTPNet(xrayGuardString(ss, "network"))) return;
  if (xrayLower(xrayGuardString(ss, "security")) == "tls") {
    for (ConfigNode* tls : xrayGuardMaps(ss, "tlsSettings")) {
      for (const auto& k : xrayGuardKeys(*tls, "alpn")) {
        auto entries = xrayGuardALPN(*tls->Find(k));
        // Only a list with a single entry is acted on; ["h3","h2"] stays, as it still offers
        // HTTP/2.
        if (!entries || entries->size() != 1) continue;
        // The comparison is exact, so "H3" is not removed.
        if ((*entries)[0] == "h3") {
          tls->Erase(k);
          hits.h3.add(label);
        } else if ((*entries)[0] == "http/1.1" && !noALPNFingerprint(xrayGuardString(*tls, "fingerprint"))) {
          hits.http11.add(label);
        }
      }
    }
  }
  for (auto blockKey : {"xhttpSettings", "splithttpSettings"}) {
    for (ConfigNode* block : xrayGuardMaps(ss, blockKey)) {
      // Read once from the block itself and applied to its "extra" objects too; a mode inside
      // "extra" is not consulted here.
      xrayXHTTPMode mode = xrayGuardXHTTPMode(*block);
      // The extra objects first: removing a key of the block moves its
      // entries, and with them the extra objects.
      std::vector<ConfigNode*> parts = xrayGuardMaps(*block, "extra");
      parts.push_back(block);
      for (ConfigNode* part : parts) {
        for (ConfigNode* xmux : xrayGuardMaps(*part, "xmux")) {
          for (const auto& k : xrayGuardKeys(*xmux, "hKeepAlivePeriod")) {
            auto n = xrayGuardNumber(*xmux->Find(k));
            // Zero and positive periods stay; only a negative one switches the PING off.
            if (n && *n < 0) {
              xmux->Erase(k);
              hits.keepAlive.add(label);
            }
          }
        }
        // Needs a mode that was fully understood. With an unknown one these keys stay, since they
        // may be valid there.
        if (mode.known && !mode.packetUp) {
          for (const auto& k : xrayGuardKeys(*part, "uplinkDataPlacement")) {
            const ConfigNode* v = part->Find(k);
            if (v->IsString() && (v->AsString() == "header" || v->AsString() == "cookie")) {
              part->Erase(k);
              hits.placement.add(label);
            }
          }
          for (const auto& k : xrayGuardKeys(*part, "uplinkHTTPMethod")) {
            const ConfigNode* v = part->Find(k);
            if (v->IsString() && xrayUpper(v->AsString()) == "GET") {
              part->Erase(k);
              hits.get.add(label);
            }
          }
        }
        // Runs before the descent below, so a download leg that is about to be dropped is neither
        // repaired nor reported.
        if (mode.streamOneOnly) {
          for (const auto& k : xrayGuardKeys(*part, "downloadSettings")) {
            // A null downloadSettings configures nothing, so it is neither erased nor counted.
            if (!part->Find(k)->IsNull()) {
              part->Erase(k);
              hits.streamOne.add(label);
            }
          }
        }
        for (ConfigNode* dl : xrayGuardMaps(*part, "downloadSettings")) {
          checkLeg(hits, *dl, label + " (download leg)", depth + 1);
        }
      }
    }
  }
}

}  // namespace

// Runs checkLeg over each outbound's streamSettings with one shared Hits, then turns each
// non-empty list into a single note. The order of the blocks below fixes the order of the notes.
std::vector<std::string> xrayGuardXHTTPMore(ConfigNode& cfg) {
  ConfigNode* obs = xrayOutbounds(cfg);
  if (!obs) return {};
  Hits hits;
  auto& list = obs->AsList();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].IsMap()) continue;
    // The position goes along so that an outbound without a tag can still be told apart, as in "#0
    // (untagged)".
    std::string label = xrayGuardTag(list[i], i);
    for (ConfigNode* ss : xrayGuardMaps(list[i], "streamSettings")) checkLeg(hits, *ss, label, 0);
  }
  std::vector<std::string> notes;
  if (!hits.keepAlive.empty()) {
    notes.push_back(fmt::format(
        "dropped a negative xmux.hKeepAlivePeriod on {} XHTTP leg(s) ({}): it switches the HTTP/2 PING off, the only "
        "thing that finds a pooled connection that died silently (measured: no recovery in 100 s); the transport's "
        "default period applies",
        hits.keepAlive.size(), hits.keepAlive.text()));
  }
  if (!hits.h3.empty()) {
    notes.push_back(fmt::format(
        "XHTTP over HTTP/3 is not run by this build (its QUIC connections are never closed, its ClientHello is not "
        "the browser-imitating one, and its QUIC library carries a published vulnerability): removed alpn [\"h3\"] "
        "on {} leg(s) ({}) — they run HTTP/2 over TCP to the same address; an h3-only server refuses that with an "
        "ordinary dial error",
        hits.h3.size(), hits.h3.text()));
  }
  if (!hits.placement.empty()) {
    notes.push_back(fmt::format(
        "dropped uplinkDataPlacement header / cookie on {} XHTTP leg(s) ({}): outside packet-up the engine refuses "
        "the whole outbound for it; the uplink of stream-one / stream-up is the request body",
        hits.placement.size(), hits.placement.text()));
  }
  if (!hits.get.empty()) {
    notes.push_back(fmt::format(
        "dropped uplinkHTTPMethod GET on {} XHTTP leg(s) ({}): outside packet-up the engine refuses the whole "
        "outbound for it; the stream uplink is POSTed, the engine's default",
        hits.get.size(), hits.get.text()));
  }
  if (!hits.streamOne.empty()) {
    notes.push_back(fmt::format(
        "dropped downloadSettings on {} XHTTP leg(s) ({}) in mode stream-one: the engine refuses the whole outbound "
        "for it; stream-one carries both directions in one request to the leg's own address",
        hits.streamOne.size(), hits.streamOne.text()));
  }
  // The one finding here that changes nothing: the alpn stays and the note only warns.
  if (!hits.http11.empty()) {
    notes.push_back(fmt::format(
        "{} XHTTP leg(s) ({}) ask for HTTP/1.1 with alpn [\"http/1.1\"], left as served: the browser-imitating TLS "
        "client's ClientHello still offers h2, so a server that speaks HTTP/2 selects it and every flow of the leg "
        "hangs — serve no alpn, or [\"h2\"]",
        hits.http11.size(), hits.http11.text()));
  }
  return notes;
}

// Changes nothing: it counts the outbounds that the given window affects and describes it. A
// window of 0 or less means the engine's default is in force, so there is nothing to report.
std::vector<std::string> xrayXHTTPStreamWindowNote(const ConfigNode& cfg, int32_t window) {
  if (window <= 0) return {};
  const ConfigNode* obs = xrayOutbounds(cfg);
  if (!obs) return {};
  int n = 0;
  for (const auto& ob : obs->AsList()) {
    const ConfigNode* ss = ob.IsMap() ? xrayMap(ob, "streamSettings") : nullptr;
    if (!ss || !isXHTTPNet(xrayText(*ss, "network"))) continue;
    const ConfigNode* alpn = xrayPath(*ss, {"tlsSettings", "alpn"});
    // A leg that offers only h3 over TLS does not use HTTP/2, so its streams have no such window
    // and it is not counted.
    if (alpn && isH3ALPNOnly(*alpn) && xrayEqualFoldASCII(xrayText(*ss, "security"), "tls")) continue;
    ++n;
  }
  if (n == 0) return {};
  // Whole-number division: 262144 / 1024 gives 256, and a window that is not a multiple of 1024 is
  // shown rounded down.
  return {fmt::format("XHTTP on {} outbound(s) runs with a {} KiB HTTP/2 stream receive window (the engine's default "
                      "is 4 MiB): iOS NE memory budget; the connection window is unchanged",
                      n, window / 1024)};
}

}  // namespace config
