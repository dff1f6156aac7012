/*
 * Turns the JSON stream settings of an XHTTP carrier into a checked Settings value and picks the
 * mode the connection runs in. ParseSettings first merges the block into one flat object, then
 * reads, defaults and validates field by field, returning the first failure with the path of the
 * key at fault. ParseRange normalises numbers and "from-to" texts into ordered ranges, which lets
 * later checks test just the lower end, and Draw takes a random value from such a range.
 * EffectiveMode works on the finished Settings, because it resolves "auto" from whether download
 * settings were stored.
 */
#include "platform/engine/xhttp/settings.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "platform/base/text.h"
#include "platform/engine/json_read.h"
#include "platform/engine/random.h"

namespace engine::xhttp {

using nlohmann::json;
namespace jr = jsonread;

// Both ends are included: {600, 900} gives a span of 301, so the remainder runs from 0 to 300. The
// arithmetic is 64-bit because the full int32 range has 2^32 values, which would overflow 32 bits.
// A single-value or inverted range returns `from` and draws no random number.
int32_t Range::Draw() const {
  if (to <= from) return from;
  uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(to) - from) + 1;
  return static_cast<int32_t>(from + static_cast<int64_t>(RandomUint64() % span));
}

namespace {

// Accepts a text only when the number fills it whole: "12x", " 12" and "+12" all give nullopt.
// Parsing goes through 64 bits so that values outside int32 are refused, not truncated.
std::optional<int32_t> parseInt32(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// An empty text means the path placement. On an unknown word the returned kPath is just a filler,
// so callers must test `ok` before relying on the result.
Placement parsePlacement(const std::string& s, bool* ok) {
  *ok = true;
  if (s.empty() || s == "path") return Placement::kPath;
  if (s == "query") return Placement::kQuery;
  if (s == "header") return Placement::kHeader;
  if (s == "cookie") return Placement::kCookie;
  *ok = false;
  return Placement::kPath;
}

}  // namespace

std::optional<Range> ParseRange(const json& v) {
  if (v.is_null()) return Range{};
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Unsigned values above INT64_MAX are clamped first; a plain cast could wrap them to a small
    // negative number that passes the int32 check below.
    int64_t n = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                       : v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return Range{static_cast<int32_t>(n), static_cast<int32_t>(n)};
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d)) || d < INT32_MIN || d > INT32_MAX) return std::nullopt;
    return Range{static_cast<int32_t>(d), static_cast<int32_t>(d)};
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  if (s.empty()) return Range{};
  // The plain number is tried before the range form, so "-5" is the single value -5 and not a
  // range with an empty start.
  if (auto n = parseInt32(s)) return Range{*n, *n};
  // "a-b", where a may be negative.
  size_t dash = s.find('-', s[0] == '-' ? 1 : 0);
  if (dash == std::string::npos) return std::nullopt;
  // The search for the dash skips a leading minus: "-5-10" splits at index 2 into -5 and 10, and
  // "5--3" into 5 and -3. A missing side, as in "5-", fails in parseInt32.
  auto a = parseInt32(std::string_view(s).substr(0, dash));
  auto b = parseInt32(std::string_view(s).substr(dash + 1));
  if (!a || !b) return std::nullopt;
  // Reversed ends are swapped, so "10-5" becomes {5, 10} and `from` never exceeds `to`.
  return Range{std::min(*a, *b), std::max(*a, *b)};
}

std::string EffectiveMode(const Settings& s, bool reality) {
  // An explicit mode wins. The empty test matters for a Settings that did not come from
  // ParseSettings, which stores "auto" in place of an empty mode.
  if (s.mode != "auto" && !s.mode.empty()) return s.mode;
  if (!reality) return "packet-up";
  return s.downloadSettings ? "stream-up" : "stream-one";
}

base::Result<Settings> ParseSettings(const BuildScope& scope, const json& stream) {
  // xhttpSettings takes precedence over splithttpSettings, and `path` follows the choice so that
  // errors name the block that was read.
  const json* block = jr::Member(stream, "xhttpSettings");
  std::string path = "streamSettings.xhttpSettings";
  if (!block) {
    block = jr::Member(stream, "splithttpSettings");
    path = "streamSettings.splithttpSettings";
  }
  json merged = json::object();
  if (block) {
    if (!block->is_object()) return scope.Fail(path, "must be an object");
    merged = *block;
    if (const json* extra = jr::Member(*block, "extra")) {
      if (!extra->is_object()) return scope.Fail(jr::Join(path, "extra"), "must be an object");
      // Keys in "extra" override those beside it, so mode "auto" with an extra mode "packet-up"
      // yields "packet-up". The merge is shallow: an xmux object in "extra" replaces the outer one
      // whole. Writing to `merged` is fine during the loop since it is a copy of the block being
      // iterated.
      for (const auto& [k, v] : extra->items()) merged[k] = v;
    }
    merged.erase("extra");
  }
  Settings out;
  auto str = [&](const char* key, std::string& into) -> base::Error {
    auto v = jr::String(scope, merged, key, path, into);
    if (!v) return v.error();
    into = *v;
    return {};
  };
  // An absent key or a zero range leaves the default already in `into`, so zero cannot be used
  // here to switch a default off.
  auto range = [&](const char* key, Range& into) -> base::Error {
    const json* v = jr::Member(merged, key);
    if (!v) return {};
    auto r = ParseRange(*v);
    if (!r) return scope.Fail(jr::Join(path, key), "must be a number or a range \"from-to\"");
    if (!r->Zero()) into = *r;
    return {};
  };
  for (auto [key, into] : {std::pair{"host", &out.host}, std::pair{"mode", &out.mode},
                           std::pair{"uplinkHTTPMethod", &out.uplinkHTTPMethod}, std::pair{"sessionKey", &out.sessionKey},
                           std::pair{"seqKey", &out.seqKey}}) {
    if (base::Error e = str(key, *into)) return e;
  }
  if (out.mode.empty()) out.mode = "auto";
  if (out.mode != "auto" && out.mode != "packet-up" && out.mode != "stream-up" && out.mode != "stream-one") {
    return scope.Fail(jr::Join(path, "mode"), "must be \"auto\", \"packet-up\", \"stream-up\" or \"stream-one\"");
  }
  if (out.uplinkHTTPMethod.empty()) out.uplinkHTTPMethod = "POST";
  if (!http::ValidToken(out.uplinkHTTPMethod)) return scope.Fail(jr::Join(path, "uplinkHTTPMethod"), "is not a method");
  // Compared without regard to case, so "Get" is refused too; the accepted method keeps its
  // spelling.
  if (base::LowerASCII(out.uplinkHTTPMethod) == "get") {
    return scope.Fail(jr::Join(path, "uplinkHTTPMethod"), "GET carries no body; uplink data goes in the body");
  }
  std::string rawPath = "/";
  if (base::Error e = str("path", rawPath)) return e;
  // The query is split off before the slashes are added, so "api?ed=1" gives the path "/api/" and
  // the query "ed=1".
  if (auto q = rawPath.find('?'); q != std::string::npos) {
    out.query = rawPath.substr(q + 1);
    rawPath.resize(q);
  }
  if (rawPath.empty() || rawPath[0] != '/') rawPath = "/" + rawPath;
  if (rawPath.back() != '/') rawPath += "/";
  out.path = rawPath;
  for (char ch : out.path + out.query) {
    // The unsigned cast keeps bytes above 0x7f from turning negative where char is signed, which
    // would reject them as control characters.
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f || ch == '#') {
      return scope.Fail(jr::Join(path, "path"), "holds characters a request target cannot carry");
    }
  }
  if (!http::ValidHeaderValue(out.host) || out.host.find_first_of(" \t/") != std::string::npos) {
    return scope.Fail(jr::Join(path, "host"), "is not a host name");
  }
  if (const json* h = jr::Member(merged, "headers")) {
    if (!h->is_object()) return scope.Fail(jr::Join(path, "headers"), "must be an object");
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return scope.Fail(jr::Join(path, "headers"), "values must be texts");
      if (!http::ValidToken(k) || !http::ValidHeaderValue(v.get<std::string>())) {
        return scope.Fail(jr::Join(path, "headers"), "holds a header that cannot be sent safely");
      }
      out.headers.Set(k, v.get<std::string>());
    }
  }
  auto noGRPC = jr::Bool(scope, merged, "noGRPCHeader", path, false);
  if (!noGRPC) return noGRPC.error();
  out.noGRPCHeader = *noGRPC;
  for (auto [key, into] : {std::pair{"xPaddingBytes", &out.xPaddingBytes},
                           std::pair{"scMaxEachPostBytes", &out.scMaxEachPostBytes},
                           std::pair{"scMinPostsIntervalMs", &out.scMinPostsIntervalMs}}) {
    if (base::Error e = range(key, *into)) return e;
  }
  // Testing the lower end is enough because ranges are ordered: "0-100" fails, as a draw from it
  // could be 0.
  if (out.scMaxEachPostBytes.from <= 0) {
    return scope.Fail(jr::Join(path, "scMaxEachPostBytes"), "must be above 0");
  }
  if (out.xPaddingBytes.from < 0) return scope.Fail(jr::Join(path, "xPaddingBytes"), "must not be negative");
  bool ok = true;
  std::string sp, qp;
  if (base::Error e = str("sessionPlacement", sp)) return e;
  out.sessionPlacement = parsePlacement(sp, &ok);
  if (!ok) return scope.Fail(jr::Join(path, "sessionPlacement"), "must be path, query, header or cookie");
  if (base::Error e = str("seqPlacement", qp)) return e;
  out.seqPlacement = parsePlacement(qp, &ok);
  if (!ok) return scope.Fail(jr::Join(path, "seqPlacement"), "must be path, query, header or cookie");
  const bool headerish = out.sessionPlacement == Placement::kHeader;
  // Default key names depend on the placement, so this must come after the placements are parsed.
  // A configured name is kept as it is.
  if (out.sessionKey.empty()) out.sessionKey = headerish ? "X-Session" : "x_session";
  if (out.seqKey.empty()) out.seqKey = out.seqPlacement == Placement::kHeader ? "X-Seq" : "x_seq";
  for (const std::string* k : {&out.sessionKey, &out.seqKey}) {
    if (!http::ValidToken(*k)) return scope.Fail(path, "sessionKey and seqKey must be tokens");
  }
  std::string dataPlacement;
  if (base::Error e = str("uplinkDataPlacement", dataPlacement)) return e;
  // The accepted values are not stored, since they all lead to the same behaviour: uplink data in
  // the body.
  if (!dataPlacement.empty() && dataPlacement != "body" && dataPlacement != "auto") {
    return scope.Fail(jr::Join(path, "uplinkDataPlacement"), "only \"body\" is supported");
  }
  if (const json* x = jr::Member(merged, "xmux")) {
    if (!x->is_object()) return scope.Fail(jr::Join(path, "xmux"), "must be an object");
    std::string xp = jr::Join(path, "xmux");
    for (auto [key, into] : {std::pair{"maxConcurrency", &out.xmux.maxConcurrency},
                             std::pair{"maxConnections", &out.xmux.maxConnections},
                             std::pair{"cMaxReuseTimes", &out.xmux.cMaxReuseTimes},
                             std::pair{"hMaxRequestTimes", &out.xmux.hMaxRequestTimes},
                             std::pair{"hMaxReusableSecs", &out.xmux.hMaxReusableSecs}}) {
      if (const json* v = jr::Member(*x, key)) {
        auto r = ParseRange(*v);
        if (!r) return scope.Fail(jr::Join(xp, key), "must be a number or a range \"from-to\"");
        *into = *r;
      }
    }
    auto ka = jr::Int(scope, *x, "hKeepAlivePeriod", xp, 0, INT32_MIN, INT32_MAX);
    if (!ka) return ka.error();
    out.xmux.hKeepAlivePeriod = *ka;
  }
  const XmuxConfig& m = out.xmux;
  // One non-zero field is enough to make the whole xmux block count as configured. With just
  // maxConcurrency 8, none of the fallback limits below are filled in; even a hKeepAlivePeriod of
  // -1 has this effect.
  out.xmuxServed = !(m.maxConcurrency.Zero() && m.maxConnections.Zero() && m.cMaxReuseTimes.Zero() &&
                     m.hMaxRequestTimes.Zero() && m.hMaxReusableSecs.Zero() && m.hKeepAlivePeriod == 0);
  if (!out.xmuxServed) {
    out.xmux.maxConnections = {3, 3};
    out.xmux.hMaxRequestTimes = {600, 900};
    out.xmux.hMaxReusableSecs = {1800, 3000};
  }
  if (const json* d = jr::Member(merged, "downloadSettings")) {
    std::string dp = jr::Join(path, "downloadSettings");
    if (!d->is_object()) return scope.Fail(dp, "must be an object");
    auto addr = jr::String(scope, *d, "address", dp);
    if (!addr) return addr.error();
    if (base::TrimASCIISpace(*addr).empty()) return scope.Fail(jr::Join(dp, "address"), "is missing");
    // The bounds 1 to 65535 are what make the later narrowing to uint16_t lossless.
    auto port = jr::Int(scope, *d, "port", dp, 443, 1, 65535);
    if (!port) return port.error();
    auto net = jr::String(scope, *d, "network", dp);
    if (!net) return net.error();
    std::string n = base::LowerASCII(*net);
    if (n != "xhttp" && n != "splithttp") return scope.Fail(jr::Join(dp, "network"), "must be xhttp");
    out.downloadAddress = std::string(base::TrimASCIISpace(*addr));
    out.downloadPort = static_cast<uint16_t>(*port);
    // The block is copied because `d` points into `merged`, which dies on return. Only address,
    // port and network are checked here; the other keys are carried along unexamined. A non-null
    // pointer is also what makes EffectiveMode choose "stream-up" over "stream-one".
    out.downloadSettings = std::make_shared<const json>(*d);
  }
  return out;
}

}  // namespace engine::xhttp
