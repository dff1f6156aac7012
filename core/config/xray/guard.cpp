/*
 * Gives guards a view of an object that covers every spelling of a key, and reads numbers and
 * ranges strictly. The object helpers go through xrayGuardKeys, so the exact name takes precedence
 * and the other spellings follow in byte order. The memory ceiling is the one piece of shared
 * state: a replaceable hook behind a mutex, asked anew on each call.
 */
#include "core/config/xray/guard.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/config/xray/fold.h"

namespace config {

std::vector<std::string> xrayGuardKeys(const ConfigNode& obj, std::string_view name) {
  return xrayKeyVariants(obj, name);
}

std::vector<ConfigNode*> xrayGuardMaps(ConfigNode& obj, std::string_view name) {
  std::vector<ConfigNode*> out;
  for (const auto& k : xrayGuardKeys(obj, name)) {
    ConfigNode* v = obj.Find(k);
    if (v && v->IsMap()) out.push_back(v);
  }
  return out;
}

std::string xrayGuardString(const ConfigNode& obj, std::string_view name) {
  for (const auto& k : xrayGuardKeys(obj, name)) {
    const ConfigNode* v = obj.Find(k);
    // A spelling that holds another type is skipped, so a number under the exact name does not
    // hide a string under a variant.
    if (v && v->IsString()) return v->AsString();
  }
  return "";
}

xrayGuardObj xrayGuardObject(ConfigNode& obj, std::string_view name) {
  xrayGuardObj r;
  for (const auto& k : xrayGuardKeys(obj, name)) {
    ConfigNode* v = obj.Find(k);
    if (v->IsNull()) continue;
    // Two objects are ambiguous, so neither is returned. When only nulls or no spellings exist,
    // the result is a null obj with ok still true.
    if (!v->IsMap() || r.obj) return {nullptr, false};
    r.obj = v;
  }
  return r;
}

void xrayGuardPutObject(ConfigNode& obj, std::string_view name, ConfigNode value) {
  for (const auto& k : xrayGuardKeys(obj, name)) {
    const ConfigNode* v = obj.Find(k);
    // Null variants go first so that none remains beside the new value; variants holding anything
    // else are left alone.
    if (v && v->IsNull()) obj.Erase(k);
  }
  obj.Set(std::string(name), std::move(value));
}

std::optional<double> xrayGuardNumber(const ConfigNode& v) { return xrayNumber(v); }

std::optional<int64_t> xrayGuardWhole(const ConfigNode& v) {
  auto d = xrayGuardNumber(v);
  // NaN fails the trunc comparison and infinity the bound. Below 2^53 a double holds each whole
  // number exactly, so the cast loses nothing.
  if (!d || std::trunc(*d) != *d || std::fabs(*d) >= 9007199254740992.0) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::string xrayGuardTag(const ConfigNode& ob, size_t index) {
  std::string t = xrayGuardString(ob, "tag");
  return t.empty() ? fmt::format("#{} (untagged)", index) : t;
}

void xrayGuardTags::add(const std::string& l) {
  for (const auto& x : labels) {
    if (x == l) return;
  }
  labels.push_back(l);
}

std::string xrayGuardTags::text() const {
  if (labels.size() <= 6) return xrayJoin(labels, ", ");
  std::vector<std::string> first(labels.begin(), labels.begin() + 6);
  return fmt::format("{}, … ({} in all)", xrayJoin(first, ", "), labels.size());
}

namespace {

std::optional<int64_t> int32Text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars does not accept a leading plus, so it is skipped by hand. The check against e below
  // rejects trailing text such as "5x".
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

}  // namespace

xrayRange xrayInt32Range(const ConfigNode* v) {
  if (!v || v->IsNull()) return {0, 0, true};
  if (v->IsNumber()) {
    auto w = xrayWhole(*v, INT32_MIN, INT32_MAX);
    if (!w) return {};
    return {*w, *w, true};
  }
  if (!v->IsString()) return {};
  const std::string& s = v->AsString();
  if (s.empty()) return {0, 0, true};
  if (auto n = int32Text(s)) return {*n, *n, true};
  std::optional<int64_t> a, b;
  // A leading minus belongs to the first number, so the separator is the second dash. "-5--2"
  // splits into "", "5", "", "2"; rest starts at index 3 and is "-2", giving -5 to -2. Without a
  // leading minus, "10-5" is accepted and reordered to 5 to 10.
  if (s[0] == '-') {
    auto parts = xraySplit(s, '-');
    // "-a-b": split into at most three parts.
    if (parts.size() < 3) return {};
    std::string rest = s.substr(1 + parts[1].size() + 1);
    if (parts[0] != "") return {};
    a = int32Text("-" + parts[1]);
    b = int32Text(rest);
  } else {
    size_t dash = s.find('-');
    if (dash == std::string::npos) return {};
    a = int32Text(s.substr(0, dash));
    b = int32Text(s.substr(dash + 1));
  }
  if (!a || !b) return {};
  return {std::min(*a, *b), std::max(*a, *b), true};
}

namespace {

std::mutex& ceilMu() {
  static std::mutex mu;
  return mu;
}
std::function<int64_t()>& ceilFn() {
  static std::function<int64_t()> fn;
  return fn;
}

}  // namespace

void setXrayMemCeilingFn(std::function<int64_t()> fn) {
  std::lock_guard lk(ceilMu());
  ceilFn() = std::move(fn);
}

int64_t xrayMemCeiling() {
  std::function<int64_t()> fn;
  {
    // The hook is copied under the lock but called after its release, so it may itself call
    // setXrayMemCeilingFn without deadlock.
    std::lock_guard lk(ceilMu());
    fn = ceilFn();
  }
  return fn ? fn() : 0;
}

bool xrayLowMemory() {
  int64_t c = xrayMemCeiling();
  return c > 0 && c <= 40LL * 1024 * 1024;
}

}  // namespace config
