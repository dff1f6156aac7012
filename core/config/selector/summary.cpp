// The per-leg summary lines of a lost race and of a failover that found no
// leg: how each probe of each leg ended and when.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/config/legsvc/leg_text.h"
#include "core/config/liveness/waits.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/race_settings.h"
#include "platform/base/task.h"

namespace config {

namespace {
constexpr size_t kStageTagMax = 40;
constexpr size_t kStageListMax = 12;
constexpr size_t kStageListBytes = 1500;

// Byte offset of the n-th code point (or the size when there are fewer).
size_t utf8Offset(std::string_view s, size_t n) {
  // Counts lead bytes and skips the continuation bytes (10xxxxxx) behind each, so the offset falls
  // between characters of valid UTF-8. For "éa" and n = 1 it is 2, not 1.
  size_t i = 0, cps = 0;
  while (i < s.size() && cps < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++cps;
  }
  return i;
}

// Counts the bytes that are not continuation bytes, which for valid UTF-8 is the number of code
// points.
size_t utf8Count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Seconds with one decimal. A negative span, as when a probe is stamped before the start it is
// measured from, prints as 0.0.
std::string selSecs(base::Duration d) {
  double s = std::chrono::duration<double>(d).count();
  return fmt::format("{:.1f}", std::max(0.0, s));
}
}  // namespace

std::string legStageTag(std::string_view tag) {
  std::string t = legOneLine(tag);
  // legStageList joins its entries with "; ", so a semicolon inside a tag would read as the end of
  // an entry.
  std::replace(t.begin(), t.end(), ';', ',');
  if (t.empty()) return "?";
  // The ellipsis counts as a character: a tag of 41 characters keeps 39 and gains "…", 40 in all.
  if (utf8Count(t) > kStageTagMax) return t.substr(0, utf8Offset(t, kStageTagMax - 1)) + "…";
  return t;
}

// Joins the entries behind a header that counts towards the byte limit. The marks for what was cut
// or left out come on top of the limit, so the result can be slightly longer than it. No entries
// give an empty string, without the header.
std::string legStageList(const std::vector<std::string>& entries) {
  if (entries.empty()) return "";
  std::string out = " — legs: ";
  size_t shown = 0;
  for (const auto& e : entries) {
    if (shown >= kStageListMax) break;
    // The first entry is shown whatever its size, cut if need be, so a list with entries never
    // comes out as a bare header.
    if (shown == 0) {
      if (out.size() + e.size() > kStageListBytes) {
        out = legCutUTF8(out + e, kStageListBytes) + "…";
      } else {
        out += e;
      }
      ++shown;
      continue;
    }
    // The list stops at the first entry that does not fit, even if a later one is short enough.
    // What is shown is thus an unbroken head of the list, and the count below is exactly the rest.
    if (out.size() + 2 + e.size() > kStageListBytes) break;
    out += "; " + e;
    ++shown;
  }
  if (shown < entries.size()) out += fmt::format("; … {} more", entries.size() - shown);
  return out;
}

// Returns the text to show and a key for it. The key leaves out the probe count and the times, so
// two runs that ended in the same ways at different moments give the same key.
std::pair<std::string, std::string> xrayLegSel::legStageEntry(const std::string& tag, const std::string& word,
                                                              const std::vector<selProbePtr>& ps, base::TimePoint st0,
                                                              base::TimePoint end) const {
  auto l = leg(tag);
  std::string kind = l && !l->kind().empty() ? l->kind() : "?";
  std::string head = legStageTag(tag) + " " + kind + " " + word;
  if (ps.empty()) return {head, head};
  base::TimePoint first = ps.front()->started, last = ps.front()->started;
  std::vector<std::string> texts;
  for (const auto& p : ps) {
    first = std::min(first, p->started);
    // A zero endAt means the probe has not ended; the caller's end stands in for it, so the span
    // covers a probe that is still running.
    last = std::max(last, p->endAt == base::TimePoint{} ? end : p->endAt);
    std::string t = !p->stage.empty() ? p->stage : !p->outcome.empty() ? p->outcome : "no result";
    // Keeps distinct ends in the order they first appear. Silent, hard, silent therefore gives
    // "silent then hard", although the last probe was silent.
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
  }
  std::string key = head + " ";
  for (size_t i = 0; i < texts.size(); ++i) key += (i ? " | " : "") + texts[i];
  std::string entry = head + fmt::format(" x{} {}-{}s {}", ps.size(), selSecs(first - st0), selSecs(last - st0),
                                         texts.front());
  if (texts.size() > 1) entry += " then " + texts.back();
  // Only the first and last distinct ends are written out, so four of them leave (+2); the key
  // still lists all four.
  if (texts.size() > 2) entry += fmt::format(" (+{})", texts.size() - 2);
  return {entry, key};
}

// Describes the started legs from the race's record of each and the probes sent to it, then adds
// the queued legs. A leg's own flags outrank its probes' outcomes, and "cancelled" is left when
// nothing else applies.
std::string xrayLegSel::raceLegsSuffix(selEnv& env, const selRacePtr& r) {
  try {
    std::vector<std::string> entries;
    for (const auto& tag : r->started) {
      auto it = r->legs.find(tag);
      if (it == r->legs.end()) continue;
      const auto& rl = it->second;
      std::vector<selProbePtr> ps;
      for (const auto& p : r->probes)
        if (p->tag == tag) ps.push_back(p);
      std::string word;
      if (rl.hard && rl.silent)
        word = "hard after silence";
      else if (rl.hard)
        word = "hard";
      else if (rl.silent)
        word = "silent";
      else if (std::any_of(ps.begin(), ps.end(), [](const selProbePtr& p) { return p->outcome == "local"; }))
        word = "local";
      else if (std::any_of(ps.begin(), ps.end(), [](const selProbePtr& p) { return p->cut; }))
        word = "cut";
      else
        word = "cancelled";
      entries.push_back(legStageEntry(tag, word, ps, r->t0, env.now).first);
    }
    // Without one described leg there is no line at all, even if legs are still queued.
    if (entries.empty()) return "";
    for (const auto& tag : r->queue) {
      auto l = leg(tag);
      entries.push_back(legStageTag(tag) + " " + (l && !l->kind().empty() ? l->kind() : "?") + " not started");
    }
    return legStageList(entries);
  } catch (...) {
    // The line is only a report: an exception here is logged and costs the text, not the caller's
    // own step.
    logContainedPanic("race legs line", base::currentExceptionText());
    return "";
  }
}

std::pair<std::string, std::string> xrayLegSel::failoverLegsLine(selEnv& env, const selSwitch& s) {
  try {
    std::vector<std::string> order;
    std::map<std::string, std::vector<selProbePtr>> by;
    // Groups the probes by leg. The map sorts by tag, so `order` keeps the sequence in which the
    // legs were first asked.
    for (const auto& p : s.probes) {
      if (!p) continue;
      if (!by.count(p->tag)) order.push_back(p->tag);
      by[p->tag].push_back(p);
    }
    if (order.empty()) return {"", ""};
    // A higher rank wins whatever the order of the probes: ok (0) followed by hard (5) names the
    // leg "hard". Outcomes not listed here cannot name a leg.
    static const std::map<std::string, int> rank = {{"hard", 5}, {"silent", 4}, {"local", 3},
                                                    {"cut", 2},  {"cancelled", 1}, {"ok", 0}};
    std::vector<std::string> entries, keys;
    for (const auto& tag : order) {
      std::string word;
      int best = -1;
      for (const auto& p : by[tag]) {
        auto it = rank.find(p->outcome);
        if (it != rank.end() && it->second > best) {
          best = it->second;
          word = p->outcome;
        }
      }
      if (word.empty()) word = "cancelled";
      auto [entry, key] = legStageEntry(tag, word, by[tag], s.t0, env.now);
      entries.push_back(entry);
      keys.push_back(key);
    }
    // The number asked counts legs, not probes: three probes over two legs print "2 asked".
    std::string line = fmt::format("failover: no candidate answered ({} asked, {}s){}", order.size(),
                                   selSecs(env.now - s.t0), legStageList(entries));
    // Names the leg left and how each candidate ended, without times, so a repeat of the same
    // failure has the same key.
    std::string key = "failover-legs|" + s.from + "|";
    for (size_t i = 0; i < keys.size(); ++i) key += (i ? "; " : "") + keys[i];
    return {line, key};
  } catch (...) {
    logContainedPanic("failover legs line", base::currentExceptionText());
    return {"", ""};
  }
}

}  // namespace config
