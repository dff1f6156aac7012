/*
 * Turns a node into xray JSON text and answers questions about the outbounds of a decoded
 * configuration. A "config" text is taken as JSON with comments or as YAML; without one, the
 * inline sections are gathered into an object. The decoding helpers read the first JSON value of a
 * text. On top of them, xrayFirstHop finds the start outbound and follows the tags it dials
 * through until it reaches the server contacted first. Nothing here keeps state between calls, and
 * returned node pointers point into the configuration passed in.
 */
#include "core/config/xray/intake.h"

#include <unordered_map>

#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"
#include "platform/base/errors.h"

namespace config {

namespace {

// The sections an inline node may carry in place of a "config" text.
constexpr std::string_view kInlineSections[] = {"log",       "dns",         "routing",         "policy",
                                               "outbounds", "observatory", "burstObservatory"};

// The protocols whose "settings" may hold the server address itself.
bool serverProtocol(std::string_view p) {
  static constexpr std::string_view kProtocols[] = {"vless", "vmess", "trojan", "shadowsocks", "socks", "http",
                                                    "hysteria"};
  // Compares exactly, so the caller must pass the name trimmed and in lower case, as
  // xrayServerEntry does.
  for (auto k : kProtocols) {
    if (p == k) return true;
  }
  return false;
}

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// End of the JSON value starting at s[i] (after white space), or npos when
// the text ends first.  Only the structure is followed; the decoder judges
// the content.
size_t endOfValue(std::string_view s, size_t i) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && ws(s[i])) ++i;
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, so a mismatched pair such as "[}" still ends the
    // value here and is left for the decoder to refuse.
    int depth = 0;
    bool inStr = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (inStr) {
        // Steps over the escaped character, so that an escaped quote does not end the string and
        // brackets after it are not counted.
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          inStr = false;
        }
        continue;
      }
      if (ch == '"') {
        inStr = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A literal or a number runs to the next delimiter.
  while (i < s.size() && !ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != '{' && s[i] != '[' &&
         s[i] != '"') {
    ++i;
  }
  // For "12,3" this is 2, the index of the comma; a literal may also end with the text, unlike the
  // open objects and strings above.
  return i;
}

}  // namespace

base::Result<std::string> xrayEncode(const ConfigNode& cfg) { return configyaml::WriteJSON(cfg); }

base::Result<std::string> xrayStripJSONComments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    char c = in[i];
    if (c == '"' || c == '\'') {
      // A string is copied as it is, escapes included.
      char q = c;
      out += c;
      ++i;
      while (i < n) {
        char d = in[i];
        out += d;
        ++i;
        // The character after a backslash is copied along with it, so an escaped quote does not
        // close the string.
        if (d == '\\' && i < n) {
          out += in[i];
          ++i;
        } else if (d == q) {
          break;
        }
      }
    } else if (c == '\\') {
      out += c;
      ++i;
      if (i < n) out += in[i++];
    } else if (c == '#' || (c == '/' && i + 1 < n && in[i + 1] == '/')) {
      while (i < n && in[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && in[i + 1] == '*') {
      i += 2;
      while (i < n && !(in[i] == '*' && i + 1 < n && in[i + 1] == '/')) {
        // Line breaks inside a block comment survive, as does the one ending a line comment, so
        // later lines keep their numbers for parser messages.
        if (in[i] == '\n') out += '\n';
        ++i;
      }
      if (i < n) i += 2;
    } else if (c == '/') {
      out += c;
      ++i;
      if (i < n) out += in[i++];
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Prefers a non-empty "config" text and otherwise falls back to the inline sections, including
// when "config" is not a text. JSON text is returned with its comments stripped but not parsed, so
// its errors surface at the decoder; YAML is parsed here and written out as JSON.
base::Result<std::string> xrayConfigToJSON(const ConfigNode& node) {
  const ConfigNode* cfg = node.IsMap() ? node.Find("config") : nullptr;
  if (cfg && cfg->IsString()) {
    std::string text = xrayTrim(cfg->AsString());
    if (!text.empty()) {
      // A comment mark can open JSON as well as YAML, so the text is stripped first and judged by
      // what follows. "# note" above a "{" is JSON, while "# note" above "log: {}" goes on to the
      // YAML parser in its original form.
      if (startsWith(text, "{") || startsWith(text, "//") || startsWith(text, "/*") || startsWith(text, "#")) {
        auto stripped = xrayStripJSONComments(text);
        if (stripped.ok()) {
          std::string t = xrayTrim(*stripped);
          if (!t.empty() && t[0] == '{') return *stripped;
        }
        // Text that opens with a brace never falls through to YAML; a failed strip is reported as
        // a JSON error.
        if (text[0] == '{') {
          if (!stripped.ok()) return base::Wrap("read xray JSON", stripped.error());
          return *stripped;
        }
      }
      auto value = configyaml::ParseConfigYAML(text);
      if (!value.ok()) return base::Wrap("parse xray YAML string", value.error());
      return configyaml::WriteJSON(*value);
    }
  }
  // Keys must match a section name exactly, and all others are dropped. A node that is not a map
  // yields an empty object.
  ConfigNode inl = ConfigNode::Map();
  if (node.IsMap()) {
    for (const auto& e : node.AsMap()) {
      for (auto k : kInlineSections) {
        if (e.first == k) inl.Set(e.first, e.second);
      }
    }
  }
  return configyaml::WriteJSON(inl);
}

// Decodes the first value and hands back the text after it: for {"a":1} {"b":2} the rest is the
// second object with its leading space. The rest is a view into the caller's bytes, which must
// outlive it, and it is not written when decoding fails.
base::Result<ConfigNode> xrayDecodeFirstJSON(std::string_view bytes, std::string_view* rest) {
  size_t end = endOfValue(bytes, 0);
  // A value that never closes is passed on whole, so that the decoder reports the error.
  std::string_view first = end == std::string_view::npos ? bytes : bytes.substr(0, end);
  auto v = configyaml::ParseJSON(first);
  if (!v.ok()) return v.error();
  if (rest) *rest = end == std::string_view::npos ? std::string_view() : bytes.substr(end);
  return v;
}

// Gives nothing both for unreadable text and for a first value that is not an object; text after
// that value is ignored.
std::optional<ConfigNode> xrayDecodeObject(std::string_view bytes) {
  auto v = xrayDecodeFirstJSON(bytes);
  if (!v.ok() || !v->IsMap()) return std::nullopt;
  return std::move(*v);
}

// Finds the object holding the server address. An address directly in "settings" wins for the
// listed protocols; otherwise the first entry of "vnext", then of "servers", is used. The pointer
// refers into the outbound and is null when nothing fits.
const ConfigNode* xrayServerEntry(const ConfigNode& outbound) {
  const ConfigNode* settings = xrayMap(outbound, "settings");
  if (!settings) return nullptr;
  std::string proto = xrayLower(xrayTrim(xrayText(outbound, "protocol")));
  if (serverProtocol(proto) && !xrayText(*settings, "address").empty()) return settings;
  for (auto key : {"vnext", "servers"}) {
    const ConfigNode* l = xrayList(*settings, key);
    if (l && l->size() > 0 && l->AsList()[0].IsMap()) return &l->AsList()[0];
  }
  return nullptr;
}

ConfigNode* xrayServerEntry(ConfigNode& outbound) {
  // Casting const away is sound because the outbound came in as non-const.
  return const_cast<ConfigNode*>(xrayServerEntry(static_cast<const ConfigNode&>(outbound)));
}

std::string xrayServerHostPort(const ConfigNode& outbound) {
  if (!outbound.IsMap()) return "";
  // This protocol keeps its address as a ready endpoint text in the first peer, which is returned
  // trimmed and otherwise unchanged.
  if (xrayEqualFoldASCII(xrayTrim(xrayText(outbound, "protocol")), "awg")) {
    const ConfigNode* peers = xrayPath(outbound, {"settings", "peers"});
    if (!peers || !peers->IsList() || peers->size() == 0) return "";
    const ConfigNode& p0 = peers->AsList()[0];
    return p0.IsMap() ? xrayTrim(xrayText(p0, "endpoint")) : "";
  }
  const ConfigNode* entry = xrayServerEntry(outbound);
  if (!entry) return "";
  const std::string& addr = xrayText(*entry, "address");
  if (addr.empty()) return "";
  std::string port;
  if (const ConfigNode* p = entry->Find("port")) {
    if (p->IsInt()) {
      port = std::to_string(p->AsInt());
    } else if (p->IsFloat()) {
      // A decimal port loses its fraction, so 443.0 becomes "443".
      port = std::to_string(static_cast<int64_t>(p->AsFloat()));
    } else if (p->IsString()) {
      port = p->AsString();
    }
  }
  if (port.empty()) return addr;
  // A colon in the address means IPv6, which needs brackets to keep the port apart: ::1 with port
  // 443 becomes [::1]:443.
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + port;
  return addr + ":" + port;
}

bool xrayChainViaDialerProxy(const ConfigNode& outbound) {
  if (!xrayPathText(outbound, {"streamSettings", "sockopt", "dialerProxy"}).empty()) return true;
  const ConfigNode* tl = xrayPath(outbound, {"proxySettings", "transportLayer"});
  // A proxySettings tag counts only together with transportLayer set to true; a dialerProxy name
  // is enough by itself.
  return !xrayPathText(outbound, {"proxySettings", "tag"}).empty() && tl && tl->IsBool() && tl->AsBool();
}

bool xraySockoptHasDomainStrategy(const ConfigNode& outbound) {
  const std::string& ds = xrayPathText(outbound, {"streamSettings", "sockopt", "domainStrategy"});
  // AsIs, in any letter case, is treated like no strategy at all.
  return !ds.empty() && !xrayEqualFoldASCII(ds, "AsIs");
}

namespace {

// The next hop an outbound names, or empty.
const std::string& nextHopOf(const ConfigNode& ob) {
  // dialerProxy takes precedence when both are named. Unlike xrayChainViaDialerProxy, this follows
  // a proxySettings tag whatever transportLayer says.
  const std::string& dp = xrayPathText(ob, {"streamSettings", "sockopt", "dialerProxy"});
  if (!dp.empty()) return dp;
  return xrayPathText(ob, {"proxySettings", "tag"});
}

}  // namespace

const ConfigNode* xrayFirstHopStart(const ConfigNode& outbounds) {
  if (!outbounds.IsList() || outbounds.size() == 0) return nullptr;
  const auto& list = outbounds.AsList();
  const ConfigNode& first = list[0];
  // The first outbound is preferred even without a server of its own, as long as it names a next
  // hop. Later outbounds qualify only by a server address.
  if (first.IsMap() && (!xrayServerHostPort(first).empty() || !nextHopOf(first).empty())) return &first;
  for (const auto& ob : list) {
    if (ob.IsMap() && !xrayServerHostPort(ob).empty()) return &ob;
  }
  return nullptr;
}

// Returns the host and port dialled first on the wire, which belong to the last outbound of the
// chain: if A dials through B and B names no further hop, the result is B's server. Empty when the
// text is unreadable, nothing qualifies as a start, or the chain loops.
std::string xrayFirstHop(std::string_view json) {
  auto cfg = xrayDecodeObject(json);
  if (!cfg) return "";
  const ConfigNode* obs = xrayOutbounds(*cfg);
  if (!obs || obs->size() == 0) return "";
  const auto& list = obs->AsList();
  std::unordered_map<std::string, const ConfigNode*> byTag;
  for (const auto& ob : list) {
    // With duplicate tags the last outbound wins. The pointers stay valid because cfg lives until
    // the function returns.
    if (ob.IsMap() && !xrayText(ob, "tag").empty()) byTag[xrayText(ob, "tag")] = &ob;
  }
  const ConfigNode* cur = xrayFirstHopStart(*obs);
  if (!cur) return "";
  std::unordered_map<std::string, bool> seen;
  for (int step = 0; step < 64; ++step) {
    const std::string& tag = xrayText(*cur, "tag");
    if (!tag.empty()) {
      // A tag met twice means the chain loops and has no first hop. The limit of 64 steps gives up
      // on overlong chains in the same way.
      if (seen[tag]) return "";
      seen[tag] = true;
    }
    const std::string& next = nextHopOf(*cur);
    auto it = next.empty() ? byTag.end() : byTag.find(next);
    // A next hop whose tag is unknown ends the chain just like none at all; the current outbound's
    // own address is returned, which may be empty.
    if (it == byTag.end()) return xrayServerHostPort(*cur);
    cur = it->second;
  }
  return "";
}

}  // namespace config
