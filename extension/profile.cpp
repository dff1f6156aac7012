/*
 * Turns a JSON profile into checked settings, hands them to the parts that use them, and makes
 * configuration texts fit to print. LoadProfile reads the file through ReadTrustedFile, has
 * ParseProfile check the text against one table of keys and kinds, then pulls a separate transport
 * file into the same document. DescribeSettings and the two Apply functions read values with typed
 * getters that throw on a wrong type, so they count on a document that has passed ParseProfile.
 * MaskSecrets and MaskSecretsInText call each other, which lets them mask JSON that sits inside a
 * string of another document.
 */
#include "extension/profile.h"

#include "core/config/awg/awg_config.h"
#include "core/config/controlplane/doh.h"
#include "core/config/legsvc/prober.h"
#include "core/config/legsvc/udp_probe.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/xray/policy.h"
#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"
#include "core/connectivity/connectivity.h"
#include "platform/singbox/groups.h"
#include "extension/bridge.h"
#include "extension/provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/base/netaddr.h"

namespace extension {

namespace {

// 4 << 20 is 4194304 bytes. Both checks against it use ">", so a file of exactly that size still
// passes.
constexpr size_t kMaxFileBytes = 4 << 20;

// A new kind needs a case in both expected() and fits(). Without one, fits() falls through to
// false, which refuses every value of that kind, and expected() leaves the end of the message
// empty.
enum class Kind { Text, Bool, Object, AddressList, TextList, ResolverList };

struct Key {
  const char* name;
  Kind kind;
};

// ParseProfile refuses a key that has no entry here, and the names are compared exactly, letter
// case included. An entry only lets the key through: something else, such as ApplyPublicAddresses,
// must read it for it to have an effect.
constexpr Key kKeys[] = {
    {"id", Kind::Text},
    {"transport", Kind::Text},
    {"transportFile", Kind::Text},
    {"includeAllNetworks", Kind::Bool},
    {"excludeLocalNetworks", Kind::Bool},
    {"startOptions", Kind::Object},
    {"dnsServers", Kind::AddressList},
    {"connectivityTestURLs", Kind::TextList},
    {"udpCheckResolver", Kind::Text},
    {"livenessCheckHost", Kind::Text},
    {"engineCheckURL", Kind::Text},
    {"mirrorDoHResolvers", Kind::ResolverList},
    {"mirrorDNSServers", Kind::AddressList},
    {"reconnectPolicy", Kind::Object},
    {"legLightTargets", Kind::TextList},
    {"legDNSResolver", Kind::Text},
    {"legSTUNServer", Kind::Text},
    {"legQUICHost", Kind::Text},
    {"urlTestURL", Kind::Text},
};

// The words that finish the sentence "<key> must be ..." in ParseProfile's error.
const char* expected(Kind k) {
  switch (k) {
    case Kind::Text: return "a text";
    case Kind::Bool: return "true or false";
    case Kind::Object: return "an object";
    case Kind::AddressList: return "a list of IP addresses";
    case Kind::TextList: return "a list of texts";
    case Kind::ResolverList: return "a list of {\"address\": IP address, \"host\": name} objects";
  }
  return "";
}

// Checks a value's type and, for lists, every element. An empty list passes, since there is no
// element to fail. The getters in ApplyPublicAddresses rely on these checks.
bool fits(const nlohmann::json& v, Kind k) {
  switch (k) {
    case Kind::Text: return v.is_string();
    case Kind::Bool: return v.is_boolean();
    case Kind::Object: return v.is_object();
    case Kind::AddressList:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string() || !base::IPAddr::Parse(e.get<std::string>())) return false;
      }
      return true;
    case Kind::TextList:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
    case Kind::ResolverList:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        // A size of 2 with both names present means exactly these two keys, so an extra "port" is
        // refused as firmly as a missing "host". The type tests come before the get calls, which
        // would throw on a value that is not a string.
        if (!e.is_object() || e.size() != 2 || !e.contains("address") || !e.contains("host") ||
            !e["address"].is_string() || !e["host"].is_string() ||
            !base::IPAddr::Parse(e["address"].get<std::string>()) || e["host"].get<std::string>().empty()) {
          return false;
        }
      }
      return true;
  }
  return false;
}

// The reason of a parse error without what was read (the text may hold a
// password).
std::string parseReason(const std::string& what) {
  // The JSON library's message has a bracketed exception name and its own position before the
  // first ": ", and a "; last read" part that quotes the input. Both are cut, which leaves text
  // such as "syntax error while parsing ...".
  std::string r = what;
  if (auto at = r.find(": "); at != std::string::npos) r = r.substr(at + 2);
  if (auto last = r.find("; last read"); last != std::string::npos) r = r.substr(0, last);
  return r;
}

}  // namespace

// Opens first and asks questions afterwards: every check runs on the open descriptor, and reading
// starts only when all have passed. Symbolic links are followed, so owner and mode are those of
// the file the link points to. Each way out after a successful open closes the descriptor.
base::Result<std::string> ReadTrustedFile(const std::string& path, std::string_view what,
                                          std::vector<std::string>* warnings) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
  struct stat st{};
  // fstat on the descriptor, not stat on the path, so the answers belong to the very file read
  // below even if the path is pointed elsewhere in between.
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so it is kept for the message.
    const int e = errno;
    ::close(fd);
    return base::Errorf("{} {}: {}", what, path, std::strerror(e));
  }
  // Closes the descriptor as well as building the error, so its result must be returned at once
  // and fd not used again.
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    return base::Errorf("{} {}: {}", what, path, why);
  };
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return refuse(fmt::format("owned by user {}, not by root or this service's user", st.st_uid));
  }
  // 022 is the write bit of group and others: mode 0620 leaves 020 and mode 0602 leaves 002, and
  // either is refused.
  if (st.st_mode & 022) return refuse("other users may change it (chmod go-w)");
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) return refuse("larger than 4 MiB");
  // Being readable by others is only a warning. 0644 & 044 is 044 and adds one, 0600 leaves 0 and
  // adds none. A caller that passes no list gets no warning.
  if (warnings && (st.st_mode & 044)) {
    warnings->push_back(fmt::format("{} {} holds the tunnel's credentials and is readable by other users (chmod 600 it)",
                                    what, path));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return base::Errorf("{} {}: {}", what, path, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file may have grown since fstat gave its size.
    if (out.size() > kMaxFileBytes) return refuse("larger than 4 MiB");
  }
  ::close(fd);
  return out;
}

// Checks only what can be judged from the text: syntax, repeated and unknown keys, types, and keys
// that exclude each other. Required keys are left to LoadProfile, so a text holding a single valid
// key passes here.
base::Result<nlohmann::json> ParseProfile(std::string_view text, std::string_view source) {
  nlohmann::json doc;
  // A key given twice would silently take its last value (a kill switch
  // turned off further down): refused.
  std::vector<std::vector<std::string>> keysAt;
  // keysAt is a stack with one list of seen keys for each object still open. The same key in two
  // different objects is therefore no repeat, while {"startOptions":{"a":1,"a":2}} is caught at
  // the inner level.
  std::string repeated;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start) keysAt.emplace_back();
    if (event == nlohmann::json::parse_event_t::object_end && !keysAt.empty()) keysAt.pop_back();
    if (event == nlohmann::json::parse_event_t::key && !keysAt.empty()) {
      auto& seen = keysAt.back();
      const std::string& k = parsed.get_ref<const std::string&>();
      // Only the first repeat is kept for the message. Parsing goes on, so a syntax error further
      // down is reported in its place.
      if (std::find(seen.begin(), seen.end(), k) != seen.end() && repeated.empty()) repeated = k;
      seen.push_back(k);
    }
    // True keeps the parsed value; false would drop it from the document.
    return true;
  };
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::parse_error& e) {
    // Line and column of the byte where reading stopped.
    const size_t upTo = std::min(text.size(), e.byte > 0 ? e.byte - 1 : 0);
    // e.byte counts from 1, hence the step back above. For the 10 characters {"id": "a" reading
    // stops at byte 11, so ten characters are walked and column 11 is reported. Columns count
    // bytes, so a character of several bytes moves the column by more than one.
    size_t line = 1, column = 1;
    for (size_t i = 0; i < upTo; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return base::Errorf("{}: line {}, column {}: {}", source, line, column, parseReason(e.what()));
  }
  if (!doc.is_object()) return base::Errorf("{}: not a JSON object", source);
  if (!repeated.empty()) return base::Errorf("{}: key {:?} given more than once", source, repeated);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Key* key = nullptr;
    for (const Key& k : kKeys) {
      if (it.key() == k.name) key = &k;
    }
    if (!key) return base::Errorf("{}: unknown key {:?}", source, it.key());
    if (!fits(it.value(), key->kind)) {
      return base::Errorf("{}: {:?} must be {}", source, it.key(), expected(key->kind));
    }
  }
  if (doc.contains("transport") && doc.contains("transportFile")) {
    return base::Errorf("{}: give \"transport\" or \"transportFile\", not both", source);
  }
  if (auto it = doc.find("reconnectPolicy"); it != doc.end()) {
    // Read here as the core will read it, so a document it would refuse
    // stops the start.
    if (base::Error e = config::CheckReconnectPolicy(it->dump())) {
      return base::Errorf("{}: \"reconnectPolicy\": {}", source, e.Text());
    }
  }
  return doc;
}

// Warnings of both files gather in one list, so a profile and a transport file that others can
// read give two entries.
base::Result<LoadedProfile> LoadProfile(const std::string& path) {
  LoadedProfile out;
  auto text = ReadTrustedFile(path, "the profile", &out.warnings);
  if (!text) return text.error();
  auto doc = ParseProfile(*text, "the profile " + path);
  if (!doc) return doc.error();
  out.doc = std::move(*doc);
  // The required keys are checked before the transport file is opened, so a profile without an
  // "id" fails without touching a second file.
  if (!out.doc.contains("id")) return base::Errorf("the profile {}: no \"id\" (the tunnel id) given", path);
  if (!out.doc.contains("transport") && !out.doc.contains("transportFile")) {
    return base::Errorf("the profile {}: no \"transport\" or \"transportFile\" given", path);
  }
  if (auto it = out.doc.find("transportFile"); it != out.doc.end()) {
    auto t = ReadTrustedFile(it->get<std::string>(), "the transport file", &out.warnings);
    if (!t) return t.error();
    // "transportFile" stays in the document beside the new "transport". Later code can read
    // "transport" in both cases, but a dump of this document would not pass ParseProfile again,
    // which refuses the two together.
    out.doc["transport"] = std::move(*t);
  }
  return out;
}

// Nothing of "transport" goes into the line, as that is where the credentials are. The DNS servers
// come as an argument because the profile may leave them out; ApplyPublicAddresses answers the
// list in use.
std::string DescribeSettings(const nlohmann::json& profile, std::string_view firstHop, std::string_view tunName,
                             const std::vector<std::string>& dnsServers) {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
    return s.empty() ? std::string("(none)") : s;
  };
  const bool all = profile.value("includeAllNetworks", false);
  const bool local = profile.value("excludeLocalNetworks", false);
  std::vector<std::string> urls = profile.value("connectivityTestURLs", std::vector<std::string>{});
  // "excludeLocalNetworks" shows only while the kill switch is on; with "includeAllNetworks" false
  // the line says "off" whatever the other key holds.
  std::string line = fmt::format("server {}, TUN {}, DNS {}, kill switch {}", firstHop.empty() ? "(unknown)" : firstHop,
                                 tunName, join(dnsServers), all ? (local ? "on (local networks allowed)" : "on") : "off");
  if (!urls.empty()) line += ", check URLs " + join(urls);
  if (auto it = profile.find("udpCheckResolver"); it != profile.end()) {
    line += ", UDP check resolver " + it->get<std::string>();
  }
  if (auto it = profile.find("livenessCheckHost"); it != profile.end()) {
    line += ", liveness probe host " + it->get<std::string>();
  }
  return line;
}

namespace {

constexpr const char* kMasked = "****";

// Takes a copy to lower its letters, then compares whole names: "PrivateKey" matches "privatekey",
// but "publicKey" does not match "key" and stays readable. Entries in the list must be in lower
// case to match at all.
bool holdsSecret(std::string key) {
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kSecretKeys[] = {"password", "pass", "secret", "privatekey", "presharedkey", "psk",
                                            "key", "id", "uuid", "token", "auth", "auth_str", "shortid", "seed"};
  return std::find_if(std::begin(kSecretKeys), std::end(kSecretKeys), [&](const char* k) { return key == k; }) !=
         std::end(kSecretKeys);
}

}  // namespace

// Both headers must be present in exactly this letter case; their order does not matter.
bool IsWgQuickConfig(std::string_view text) {
  // Its section headers, wherever the text carries them (a file of its own,
  // or a "config" text, escaped or not).
  return text.find("[Interface]") != std::string_view::npos && text.find("[Peer]") != std::string_view::npos;
}

namespace {

// The keys the engine reads of each security layer's settings (its
// security_tls.cpp and security_reality.cpp); xray's other keys there have
// no effect in this engine.
const std::map<std::string_view, std::set<std::string_view>>& engineSecurityKeys() {
  // Built on the first call and never freed, so the reference handed out stays valid even while
  // the process shuts down. The views point at string literals, which live as long.
  static const auto* keys = new std::map<std::string_view, std::set<std::string_view>>{
      {"tlsSettings",
       {"serverName", "alpn", "allowInsecure", "pinnedPeerCertificateChainSha256", "certificates", "fingerprint"}},
      {"realitySettings", {"serverName", "publicKey", "shortId", "fingerprint", "spiderX", "show"}},
  };
  return *keys;
}

// Appends to `out` the path of each key in an outbound's security settings that the table above
// does not list. Parts that are absent or of another shape are passed over without an entry.
void unreadXrayKeys(const configyaml::ConfigNode& node, std::vector<std::string>& out) {
  const configyaml::ConfigNode* obs = node.Find("outbounds");
  if (!obs || !obs->IsList()) return;
  size_t i = 0;
  for (const auto& ob : obs->AsList()) {
    const configyaml::ConfigNode* stream = ob.IsMap() ? ob.Find("streamSettings") : nullptr;
    for (const auto& [block, known] : engineSecurityKeys()) {
      const configyaml::ConfigNode* settings = stream && stream->IsMap() ? stream->Find(std::string(block)) : nullptr;
      if (!settings || !settings->IsMap()) continue;
      for (const auto& [k, v] : settings->AsMap()) {
        // The normaliser takes a key in any letter case.  (clang 14 lets no
        // lambda capture a structured binding: `key` stands in for it.)
        const auto& key = k;
        // The form of std::equal with both ends also compares lengths, so "ALPN" matches "alpn"
        // but "serverNme" does not match "serverName".
        const bool read = std::any_of(known.begin(), known.end(), [&](std::string_view name) {
          return std::equal(name.begin(), name.end(), key.begin(), key.end(),
                            [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
        });
        if (!read) out.push_back(fmt::format("transport.outbounds[{}].streamSettings.{}.{}", i, block, k));
      }
    }
    // Counts every outbound, also those without streamSettings, so the index in the path is the
    // position in the user's own list.
    ++i;
  }
}

}  // namespace

// Only a "transport" map with "$type" of "awg" or "xray" is looked into. A plain link is a string
// rather than a map, so it gives an empty list, as does a text that does not parse.
std::vector<std::string> UnreadTransportKeys(std::string_view text) {
  std::vector<std::string> out;
  auto doc = configyaml::ParseConfigYAML(text);
  if (!doc || !doc->IsMap()) return out;
  const configyaml::ConfigNode* node = doc->Find("transport");
  if (!node || !node->IsMap()) return out;
  const configyaml::ConfigNode* type = node->Find("$type");
  const std::string kind = type && type->IsString() ? type->AsString() : "";
  if (kind == "awg") {
    for (const auto& k : config::awgUnknownKeys(*node)) {
      // A peer's key in another letter case is read all the same.
      const size_t dot = k.find("].");
      // For "peers[0].PublicKey" the "]." is at 7, so the part from 9 on, "PublicKey", is what
      // awgPeerKeyRead is asked about.
      if (k.starts_with("peers[") && dot != std::string::npos && config::awgPeerKeyRead(k.substr(dot + 2))) continue;
      out.push_back("transport." + k);
    }
  } else if (kind == "xray") {
    // Its keys inline, or an engine configuration as a "config" text.
    const configyaml::ConfigNode* config = node->Find("config");
    // Keys found inside a "config" text are reported as "transport.outbounds[...]" too, without
    // "config" in the path.
    if (config && config->IsString()) {
      if (auto inner = configyaml::ParseConfigYAML(config->AsString()); inner && inner->IsMap()) {
        unreadXrayKeys(*inner, out);
      }
    } else {
      unreadXrayKeys(*node, out);
    }
  }
  return out;
}

// The result is an object or a list for a document and a string for anything else. A link parses
// as a single YAML value, neither map nor list, so it takes the text path at the end.
nlohmann::json MaskTransport(std::string_view text) {
  // A document (YAML or JSON): masked key by key.
  if (auto node = configyaml::ParseConfigYAML(text); node && (node->IsMap() || node->IsList())) {
    if (auto json = configyaml::WriteJSON(*node)) {
      // With false as the third argument a parse failure gives a discarded value instead of an
      // exception, and the text path below takes over.
      auto doc = nlohmann::json::parse(*json, nullptr, false);
      if (!doc.is_discarded()) return MaskSecrets(doc);
    }
  }
  return MaskSecretsInText(text);
}

std::string MaskSecretsInText(std::string_view text) {
  // A whole JSON document: masked key by key.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  // Only objects and lists count as a document here. A bare number or quoted word is valid JSON as
  // well, but it goes through the line rules below. The masked result is dumped anew, so the
  // spacing of the input is lost.
  if (!doc.is_discarded() && doc.is_structured()) return MaskSecrets(doc).dump();
  // Links and YAML lines: the user part of "scheme://user@", and the value
  // of "key: value" lines whose key holds a secret.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    std::string line(text.substr(i, eol - i));
    for (size_t at = line.find("://"); at != std::string::npos; at = line.find("://", at + 3)) {
      const size_t user = at + 3;
      const size_t end = line.find_first_of("@/ \"'", user);
      if (end != std::string::npos && line[end] == '@') line.replace(user, end - user, kMasked);
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos && (colon + 1 == line.size() || line[colon + 1] == ' ')) {
      std::string key = line.substr(0, colon);
      key.erase(0, key.find_first_not_of(" -\t"));
      while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.erase(0, 1);
      while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.pop_back();
      // For "- password: abc" the key is stripped to "password", and all up to the space after the
      // colon is kept, giving "- password: ****". With nothing after that space there is no value
      // to mask.
      if (holdsSecret(key) && colon + 2 < line.size()) line = line.substr(0, colon + 2) + kMasked;
    }
    out += line;
    // Adds a line break only where the input had one, so a text without a final newline does not
    // gain one.
    if (eol < text.size()) out += '\n';
    i = eol + 1;
  }
  return out;
}

// Builds a masked copy and leaves `doc` as it was. Recursion ends at numbers, booleans and nulls,
// which are returned unchanged.
nlohmann::json MaskSecrets(const nlohmann::json& doc) {
  if (doc.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // A number under such a key is masked too and turns into a string, while null is kept, so
      // the echo still shows that no value was given.
      if (holdsSecret(it.key()) && !it.value().is_structured() && !it.value().is_null()) {
        out[it.key()] = kMasked;
      } else {
        out[it.key()] = MaskSecrets(it.value());
      }
    }
    return out;
  }
  if (doc.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : doc) out.push_back(MaskSecrets(e));
    return out;
  }
  if (doc.is_string()) return MaskSecretsInText(doc.get<std::string>());
  return doc;
}

base::Error ApplyReconnectPolicy(const nlohmann::json& profile) {
  auto it = profile.find("reconnectPolicy");
  if (it == profile.end()) return {};
  // The core gets the policy first. If it refuses, the function returns here and nothing is
  // written to the store.
  if (base::Error e = config::SetReconnectPolicy(it->dump())) return e;
  auto stored = StoreReconnectPolicy(it->dump());
  return stored ? base::Error() : stored.error();
}

// Each setter is called only when its key is present, which is what leaves the others at their
// defaults. The bridge settings are read, changed in one field and written back, so their other
// fields survive.
std::vector<std::string> ApplyPublicAddresses(const nlohmann::json& profile) {
  BridgeSettings bs = GetBridgeSettings();
  // An empty list counts as given and replaces the default servers with none.
  if (auto it = profile.find("dnsServers"); it != profile.end()) bs.dnsServers = it->get<std::vector<std::string>>();
  SetBridgeSettings(bs);
  if (auto it = profile.find("connectivityTestURLs"); it != profile.end()) {
    connectivity::SetConnectivityTestURLs(it->get<std::vector<std::string>>());
  }
  if (auto it = profile.find("udpCheckResolver"); it != profile.end()) {
    connectivity::SetUDPCheckResolver(it->get<std::string>());
  }
  if (auto it = profile.find("livenessCheckHost"); it != profile.end()) {
    config::setLivenessCheckHost(it->get<std::string>());
  }
  if (auto it = profile.find("engineCheckURL"); it != profile.end()) config::setXrayCheckURL(it->get<std::string>());
  if (auto it = profile.find("mirrorDoHResolvers"); it != profile.end()) {
    std::vector<config::dohResolver> resolvers;
    // Indexing a const object by a key it lacks is undefined in the JSON library. ParseProfile has
    // made sure that both keys are there and are strings.
    for (const auto& r : *it) resolvers.push_back({r["address"].get<std::string>(), r["host"].get<std::string>()});
    config::setDoHResolvers(std::move(resolvers));
  }
  if (auto it = profile.find("mirrorDNSServers"); it != profile.end()) {
    config::setPlainDNSServers(it->get<std::vector<std::string>>());
  }
  // What the leg selector's probes reach through each leg of an engine pool.
  if (auto it = profile.find("legLightTargets"); it != profile.end()) {
    config::setLegLightTargets(it->get<std::vector<std::string>>());
  }
  if (auto it = profile.find("legDNSResolver"); it != profile.end()) config::setLegProbeResolver(it->get<std::string>());
  if (auto it = profile.find("legSTUNServer"); it != profile.end()) config::setLegProbeSTUN(it->get<std::string>());
  if (auto it = profile.find("legQUICHost"); it != profile.end()) config::setLegProbeQUIC(it->get<std::string>());
  // What a "singbox" URL-test group without its own "url" tests its members against.
  if (auto it = profile.find("urlTestURL"); it != profile.end()) singbox::SetDefaultURLTestURL(it->get<std::string>());
  // Either the profile's list or, without the key, the one the bridge settings already held.
  return bs.dnsServers;
}

}  // namespace extension
